// Reading a partitioned stream's partition count from its description.
#include "uts_natsstream.h"

#if STAGER_WITH_NATS

#include "uts_natsconnect.h"
#include "uts_partition.h"

// Asks the server for the stream's description and subjects, and accepts the stream only when both
// have the partitioned form.
bool suts_NatsStreamPartitions(jsCtx* js, const std::string& stream, uint32_t& partitions, std::string& error) {
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = js_GetStreamInfo(&info, js, stream.c_str(), nullptr, &code);
  if (status != NATS_OK) {
    error = code == JSStreamNotFoundErr ? "there is no stream " + stream + " (stager-feed --create-stream makes one)"
                                        : "cannot read the stream " + stream + ": " + suts_NatsStatusText(status);
    return false;
  }
  const jsStreamConfig& config = *info->Config;
  // The length test comes first, so Subjects[0] is read only when it exists.
  const bool subjectsRight = config.SubjectsLen == 1 && suts_StreamSubjects(stream) == config.Subjects[0];
  // A null description becomes an empty string, which lacks the prefix and is refused as not
  // counted.
  const std::string description = config.Description != nullptr ? config.Description : "";
  const bool counted = suts_StreamPartitions(description, partitions);
  // config refers into info, so everything needed from it is worked out or copied before this
  // call.
  jsStreamInfo_Destroy(info);
  if (!subjectsRight || !counted) {
    error = "the stream " + stream + " is not a partitioned stream (its subjects must be " +
            suts_StreamSubjects(stream) + " and its description partitions=P; stager-feed --create-stream makes one)";
    return false;
  }
  return true;
}

#endif  // STAGER_WITH_NATS
