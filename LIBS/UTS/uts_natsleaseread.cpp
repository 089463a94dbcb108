// Lease entries read from the leader of the bucket's stream: the last message of the key's subject.
#include "uts_natsleaseread.h"

#if STAGER_WITH_NATS

namespace {

// How a key-value bucket lies in its stream: the stream "KV_<bucket>", one subject "$KV.<bucket>.<key>"
// per key, and a delete or purge written as a message whose header says so.
constexpr char kBucketStreamPrefix[] = "KV_";
constexpr char kKeySubjectPrefix[] = "$KV.";
constexpr char kOperationHeader[] = "KV-Operation";

}  // namespace

suts_NatsLeaseEntry suts_NatsReadLeaseEntry(jsCtx* js, const std::string& bucket, const std::string& key,
                                            int64_t waitMillis) {
  jsOptions options;
  jsOptions_Init(&options);
  options.Wait = waitMillis;
  const std::string stream = kBucketStreamPrefix + bucket;
  const std::string subject = kKeySubjectPrefix + bucket + "." + key;
  natsMsg* message = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  suts_NatsLeaseEntry entry;
  entry.status = js_GetLastMsg(&message, js, stream.c_str(), subject.c_str(), &options, &code);
  if (entry.status != NATS_OK) return entry;
  const char* operation = nullptr;
  if (natsMsgHeader_Get(message, kOperationHeader, &operation) == NATS_OK && operation != nullptr) {
    // "DEL" or "PURGE": the key was removed.
    entry.status = NATS_NOT_FOUND;
  } else {
    entry.revision = natsMsg_GetSequence(message);
    const char* data = natsMsg_GetData(message);
    entry.value.assign(data != nullptr ? data : "", static_cast<size_t>(natsMsg_GetDataLength(message)));
  }
  natsMsg_Destroy(message);
  return entry;
}

#endif  // STAGER_WITH_NATS
