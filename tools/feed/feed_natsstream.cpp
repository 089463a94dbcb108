// Making or checking the partitioned stream and its lease bucket.
#include "feed_natsstream.h"

#if STAGER_WITH_NATS

#include <string>
#include <vector>

#include "feed_nats.h"
#include "uts_natsconnect.h"
#include "uts_partition.h"

namespace {

// Makes sure a JetStream stream and the key-value bucket for its leases exist with the wanted
// settings. The wanted stream configuration is built first, then the server is asked for a stream
// of that name: if there is none it is created, and if there is one it is compared setting by
// setting and left as it is. The bucket is handled after the stream in much the same way. Each
// step returns false with a text in error, and a mismatch lists every compared setting that
// differs, not just the first.
constexpr int64_t kNanosPerSecond = 1000 * 1000 * 1000;
// The servers' default message limit; a batch is far below it.
constexpr int32_t kStreamMaxMessageBytes = 1 << 20;
// A lease entry keeps only its latest value.
constexpr uint8_t kLeaseHistory = 1;

// The stream's settings as docs/protocols.md gives them. subjects and description must outlive config.
void StreamSettings(const std::string& stream, const char** subjects, const std::string& description, int replicas,
                    jsStreamConfig& config) {
  // Must come before the assignments, because it resets the whole structure to the library's
  // defaults. Afterwards config only borrows the caller's strings through c_str() and the subjects
  // array.
  jsStreamConfig_Init(&config);
  config.Name = stream.c_str();
  config.Description = description.c_str();
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  config.Retention = js_LimitsPolicy;
  // A stream that has reached a limit refuses new messages instead of dropping old ones to make
  // room.
  config.Discard = js_DiscardNew;
  config.Storage = js_FileStorage;
  config.Replicas = replicas;
  // The library counts this window in nanoseconds. Within it the server recognises a repeated
  // message id, so a batch sent again under the same id is not stored twice.
  config.Duplicates = kNatsDuplicateWindowSeconds * kNanosPerSecond;
  config.MaxMsgSize = kStreamMaxMessageBytes;
}

// Adds nothing when the two texts are equal. With has "1" and wanted "3" for "replicas" it adds
// "replicas 1 (wanted 3)".
void Differs(std::vector<std::string>& differences, const char* what, const std::string& has,
             const std::string& wanted) {
  if (has != wanted) differences.push_back(std::string(what) + " " + has + " (wanted " + wanted + ")");
}

std::string PolicyName(jsRetentionPolicy policy) {
  switch (policy) {
    case js_LimitsPolicy: return "limits";
    case js_InterestPolicy: return "interest";
    case js_WorkQueuePolicy: return "work queue";
  }
  return "unknown";
}

std::string DiscardName(jsDiscardPolicy policy) { return policy == js_DiscardNew ? "new" : "old"; }
std::string StorageName(jsStorageType storage) { return storage == js_FileStorage ? "file" : "memory"; }

// The settings of has that differ from wanted, each as "setting HAS (wanted WANTED)".
std::vector<std::string> Differences(const jsStreamConfig& has, const jsStreamConfig& wanted) {
  std::vector<std::string> out;
  std::string subjects;
  // Joins the existing subjects with commas, so a stream with an extra subject, as in "a.*,b.*",
  // differs from the single wanted one, and one without subjects compares as empty text.
  for (int i = 0; i < has.SubjectsLen; ++i) subjects += (i == 0 ? "" : ",") + std::string(has.Subjects[i]);
  Differs(out, "subjects", subjects, wanted.Subjects[0]);
  // A null description is read as empty, since a std::string must not be built from null. This is
  // the only compared setting that is made from the partition count, so a stream made for another
  // count can show up only here.
  Differs(out, "description", has.Description != nullptr ? has.Description : "", wanted.Description);
  Differs(out, "retention", PolicyName(has.Retention), PolicyName(wanted.Retention));
  Differs(out, "discard", DiscardName(has.Discard), DiscardName(wanted.Discard));
  Differs(out, "storage", StorageName(has.Storage), StorageName(wanted.Storage));
  Differs(out, "replicas", std::to_string(has.Replicas), std::to_string(wanted.Replicas));
  Differs(out, "duplicate window", std::to_string(has.Duplicates / kNanosPerSecond) + " s",
          std::to_string(wanted.Duplicates / kNanosPerSecond) + " s");
  Differs(out, "largest message", std::to_string(has.MaxMsgSize), std::to_string(wanted.MaxMsgSize));
  return out;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text;
}

bool EnsureStream(jsCtx* js, const std::string& stream, uint32_t partitions, int replicas, bool& created,
                  std::string& error) {
  const std::string subjects = suts_StreamSubjects(stream);
  const char* subjectList[] = {subjects.c_str()};
  const std::string description = suts_StreamDescription(partitions);
  jsStreamConfig wanted;
  StreamSettings(stream, subjectList, description, replicas, wanted);

  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = js_GetStreamInfo(&info, js, stream.c_str(), nullptr, &code);
  if (status == NATS_OK) {
    // The differences are strings of their own, so they stay valid after info, which owns Config,
    // is destroyed.
    const std::vector<std::string> differences = Differences(*info->Config, wanted);
    jsStreamInfo_Destroy(info);
    created = false;
    if (differences.empty()) return true;
    error = "the stream " + stream + " exists with other settings: " + Joined(differences) +
            "; a stream is never deleted to be made again: name another stream, or feed this one with its own "
            "settings";
    return false;
  }
  // Only the server's definite answer that there is no such stream leads on to creating one. A
  // time-out or a refused request ends here, because it says nothing about whether the stream
  // exists.
  if (code != JSStreamNotFoundErr) {
    error = "cannot read the stream " + stream + ": " + suts_NatsStatusText(status);
    return false;
  }
  status = js_AddStream(&info, js, &wanted, nullptr, &code);
  // Only the status matters from here on, so the info is released on both outcomes; after a
  // failure it is still null, which the library accepts.
  jsStreamInfo_Destroy(info);
  if (status != NATS_OK) {
    error = "cannot create the stream " + stream + ": " + suts_NatsStatusText(status);
    return false;
  }
  // Set only once the outcome is known: when the stream could not be read or created, created
  // keeps the caller's value.
  created = true;
  return true;
}

bool EnsureLeaseBucket(jsCtx* js, const std::string& stream, int replicas, std::string& error) {
  const std::string bucket = suts_LeaseBucket(stream);
  kvStore* kv = nullptr;
  natsStatus status = js_KeyValue(&kv, js, bucket.c_str());
  if (status == NATS_OK) {
    kvStatus* state = nullptr;
    status = kvStore_Status(&state, kv);
    // The handle was needed only to fetch the status, so it is released before the check and
    // neither outcome leaks it.
    kvStore_Destroy(kv);
    if (status != NATS_OK) {
      error = "cannot read the lease bucket " + bucket + ": " + suts_NatsStatusText(status);
      return false;
    }
    std::vector<std::string> differences;
    Differs(differences, "history", std::to_string(kvStatus_History(state)), std::to_string(kLeaseHistory));
    Differs(differences, "replicas", std::to_string(kvStatus_Replicas(state)), std::to_string(replicas));
    kvStatus_Destroy(state);
    if (differences.empty()) return true;
    error = "the lease bucket " + bucket + " exists with other settings: " + Joined(differences) +
            "; it is never deleted to be made again";
    return false;
  }
  kvConfig config;
  kvConfig_Init(&config);
  config.Bucket = bucket.c_str();
  config.History = kLeaseHistory;
  config.Replicas = replicas;
  config.StorageType = js_FileStorage;
  status = js_CreateKeyValue(&kv, js, &config);
  kvStore_Destroy(kv);
  if (status != NATS_OK) {
    error = "cannot create the lease bucket " + bucket + ": " + suts_NatsStatusText(status);
    return false;
  }
  return true;
}

}  // namespace

bool FeedNatsCreateStream(jsCtx* js, const std::string& stream, uint32_t partitions, int replicas, bool& created,
                          std::string& error) {
  // The bucket is not touched when the stream fails. If the bucket fails after the stream was
  // made, the stream stays and created remains true; the next run finds the stream and goes on to
  // the bucket.
  return EnsureStream(js, stream, partitions, replicas, created, error) &&
         EnsureLeaseBucket(js, stream, replicas, error);
}

#endif  // STAGER_WITH_NATS
