// The NATS intake: the lease steps, the pull consumers of the partitions held, the decoding of each
// message through the ingest path, the floors written with the renewals and the purges below them.
#include "stg_natsintake.h"

#if STAGER_WITH_NATS

#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "stg_framedecoder.h"
#include "utl_clock.h"
#include "utl_log.h"
#include "utl_tcpframe.h"
#include "uts_partition.h"
#include "uts_shipfence.h"
#include "uts_stgingest.h"
#include "uts_stgmetrics.h"

namespace {

constexpr char kTag[] = "TNats";
// How long one request to the cluster (an entry read or write, a purge, a consumer check) may take:
// short against a lease's validity, so that while the cluster stalls (4-6 s when a leader dies) the
// requests of one round, a renewal among them, leave time for several tries of the next renewal.
constexpr int64_t kRequestWaitMillis = 1000;
// Messages and bytes one fetch asks for: a few hundred KiB to a few MiB of records per hand-off round,
// below MaxAckPending, so that a fetch never waits for acknowledgements it has not sent.
constexpr int kFetchBatch = 64;
constexpr int64_t kMaxAckPending = 4 * kFetchBatch;
// How long the intake waits when a round over the held partitions took nothing, before the next.
constexpr int kIdleRoundWaitMillis = 100;
// How long a fetch waits for the server's answer. Every fetch asks for what the consumer holds at once
// (no wait on the server), so that no request outlives the fetch: libnats 3.4.1 overruns its message
// array when a fetch finds more than half its batch already delivered by an earlier request the
// server held past that request's own time-out.
constexpr int64_t kFetchAnswerWaitMillis = 1000;
// How long the server keeps a pull consumer that nobody fetches from (a stager gone): then it is removed.
constexpr int64_t kConsumerInactiveNanos = 30 * 1000 * kLeaseNanosPerMilli;
// How long a partition's fetches may come back empty before the intake asks whether its consumer still
// answers: a few renewal intervals, far below the lease validity.
constexpr int64_t kConsumerCheckNanos = 3000 * kLeaseNanosPerMilli;
// How often a stager holding a lease purges the stream below the lowest floor of all partitions.
constexpr int64_t kPurgeEveryNanos = 5000 * kLeaseNanosPerMilli;
// How often the orderly end tries to write a floor whose write had no answer.
constexpr int kFinalFloorTries = 5;
// How long after a consumer was made (or could not be) the next one may be made for the partition.
constexpr int64_t kResubscribeNanos = 1000 * kLeaseNanosPerMilli;
// How long the intake waits for the stop when it holds no partition, between lease steps.
constexpr int kIdleWaitMillis = 200;

int64_t Now() { return static_cast<int64_t>(sutl_MonotonicNanos()); }

// A write the server may still have stored: nobody answered in time, or the connection was down.
bool MayHaveLanded(natsStatus status) {
  return status == NATS_TIMEOUT || status == NATS_NO_RESPONDERS || status == NATS_CONNECTION_CLOSED ||
         status == NATS_CONNECTION_DISCONNECTED || status == NATS_STALE_CONNECTION || status == NATS_IO_ERROR;
}

std::string DefaultStagerId() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) strcpy(host, "stager");
  return std::string(host) + "-" + std::to_string(static_cast<long>(getpid()));
}

}  // namespace

// What Run builds for taking records: the ingest path and the frame decoder feeding it.
struct suts_StgNatsIntake::Taking {
  Taking(const suts_tsspec& spec, suts_StgRecovery& recoveryWriter, suts_StgHandOff& handOff)
      : recovery(recoveryWriter),
        ingest(recoveryWriter, handOff, suts_stgMetrics.feed.recordsReceived),
        decoder(spec, ingest) {}
  suts_StgRecovery& recovery;
  suts_StgIngest ingest;
  suts_StgFrameDecoder decoder;
  sutl_FrameBytes frame;  // one message's records, reused
};

suts_StgNatsIntake::suts_StgNatsIntake(const suts_StgNatsParams& intakeParams, std::string query)
    : params(intakeParams),
      stagerId(intakeParams.stagerId.empty() ? DefaultStagerId() : intakeParams.stagerId),
      queryAddress(std::move(query)),
      bucket(suts_LeaseBucket(intakeParams.stream)),
      floors(intakeParams.partitions) {
  partitions.reserve(static_cast<size_t>(params.partitions));
  for (int p = 0; p < params.partitions; ++p) {
    const bool wanted = params.standby || std::find(params.own.begin(), params.own.end(), p) != params.own.end();
    partitions.push_back(Partition{suts_NatsLease(p, kNatsLeaseTiming, wanted)});
  }
}

suts_StgNatsIntake::~suts_StgNatsIntake() {
  for (Partition& partition : partitions) Unsubscribe(partition);
  kvStore_Destroy(kv);
  jsCtx_Destroy(js);
  if (connection != nullptr) natsConnection_Destroy(connection);
}

std::string suts_StgNatsIntake::Key(int partition) const { return suts_LeaseKey(static_cast<uint32_t>(partition)); }

std::string suts_StgNatsIntake::Subject(int partition) const {
  return suts_PartitionSubject(params.stream, static_cast<uint32_t>(partition));
}

bool suts_StgNatsIntake::Open() {
  std::string error;
  connection = suts_NatsConnect(params.connection, stagerId.c_str(), error);
  if (connection == nullptr) {
    sutl_Log(sutl_LogLevel::kError, "TMain",
             "TMain: Cannot start: %s; check the URLs and the credentials, then run the same command again\n",
             error.c_str());
    return false;
  }
  jsOptions options;
  jsOptions_Init(&options);
  options.Wait = kRequestWaitMillis;
  natsStatus status = natsConnection_JetStream(&js, connection, &options);
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (status == NATS_OK) status = js_GetStreamInfo(&info, js, params.stream.c_str(), nullptr, &code);
  if (status != NATS_OK) {
    sutl_Log(sutl_LogLevel::kError, "TMain",
             "TMain: Cannot start: NATS stream %s cannot be read at %s (%s); create it (stager-feed "
             "--create-stream) or name another, then run the same command again\n",
             params.stream.c_str(), params.connection.urls.c_str(), suts_NatsStatusText(status).c_str());
    return false;
  }
  const int replicas = info->Config->Replicas > 0 ? static_cast<int>(info->Config->Replicas) : 1;
  uint32_t recorded = 0;
  const bool counted =
      info->Config->Description != nullptr && suts_StreamPartitions(info->Config->Description, recorded);
  jsStreamInfo_Destroy(info);
  // A stream made by the producer records its partition count; a stager on another count would read
  // partitions that hold other keys.
  if (counted && recorded != static_cast<uint32_t>(params.partitions)) {
    sutl_Log(sutl_LogLevel::kError, "TMain",
             "TMain: Cannot start: NATS stream %s has %u partitions, not --partitions %d; give its count, then "
             "run the same command again\n",
             params.stream.c_str(), recorded, params.partitions);
    return false;
  }
  status = js_KeyValue(&kv, js, bucket.c_str());
  if (status == NATS_NOT_FOUND) {
    kvConfig config;
    kvConfig_Init(&config);
    config.Bucket = bucket.c_str();
    config.History = 1;
    config.Replicas = replicas;
    status = js_CreateKeyValue(&kv, js, &config);
    // Another stager may have created it first, with the same settings or not.
    if (status != NATS_OK) status = js_KeyValue(&kv, js, bucket.c_str());
  }
  if (status != NATS_OK) {
    sutl_Log(sutl_LogLevel::kError, "TMain",
             "TMain: Cannot start: NATS lease bucket %s cannot be opened or created (%s); run the same command "
             "again once the cluster answers\n",
             bucket.c_str(), suts_NatsStatusText(status).c_str());
    return false;
  }
  return true;
}

suts_StgIntakeEnd suts_StgNatsIntake::Run(const suts_tsspec& recordSpec, suts_StgRecovery& recovery,
                                          suts_StgHandOff& handOff, const sutl_StopNotice& stop) {
  Taking built(recordSpec, recovery, handOff);
  taking = &built;
  suts_stgMetrics.nats.partitions.store(params.partitions, std::memory_order_relaxed);
  suts_stgMetrics.nats.enabled.store(true, std::memory_order_relaxed);
  suts_StgIntakeEnd end = kIntakeStopped;
  while (end == kIntakeStopped && !stop.IsRaised()) {
    if (!StepLeases()) {
      end = kIntakeFenced;
      break;
    }
    int held = 0;
    int taken = 0;
    int behind = 0;
    for (Partition& partition : partitions) {
      if (partition.lease.Role() != suts_NatsLeaseRole::kHeld) continue;
      if (partition.subscription == nullptr) {
        ++behind;
        continue;
      }
      ++held;
      const int count = KeepLeases() ? TakeBatch(partition) : -1;
      if (count < 0) {
        end = kIntakeFenced;
        break;
      }
      taken += count;
      behind += partition.caughtUp ? 0 : 1;
      if (stop.IsRaised()) break;
    }
    suts_stgMetrics.nats.partitionsBehind.Set(behind);
    if (end != kIntakeStopped) break;
    // The feed paused: every record taken reaches the recovery file before the intake waits.
    if (taken == 0) recovery.WriteOutBuffer();
    if (held == 0 || taken == 0) {
      pollfd watched = {stop.Fd(), POLLIN, 0};
      static_cast<void>(poll(&watched, 1, held == 0 ? kIdleWaitMillis : kIdleRoundWaitMillis));
    }
  }
  built.ingest.Flush();
  // A stop caused by the fence (the shipper found it closed) is a lost lease too.
  if (end == kIntakeStopped && AnyLost()) end = kIntakeFenced;
  if (end == kIntakeStopped) {
    // A fresh validity for the final ship pass.
    ConfirmFloors(recovery);
    for (Partition& partition : partitions) {
      if (partition.lease.Role() == suts_NatsLeaseRole::kHeld) Write(partition, suts_NatsLeaseStep::kRenew, Now());
    }
    if (AnyLost()) end = kIntakeFenced;
    MoveFence();
  }
  taking = nullptr;
  return end;
}

void suts_StgNatsIntake::FinishShipped(suts_StgRecovery& recovery) {
  ConfirmFloors(recovery);
  // Even past the validity (a long final pass): the floor is confirmed, and the compare-and-set leaves
  // an entry that another has taken as it is.
  for (Partition& partition : partitions) {
    if (partition.lease.Role() != suts_NatsLeaseRole::kHeld) continue;
    // A write with no answer is tried again a few times: the cluster may be electing a leader.
    for (int attempt = 0; attempt < kFinalFloorTries && partition.lease.Role() == suts_NatsLeaseRole::kHeld;
         ++attempt) {
      Write(partition, suts_NatsLeaseStep::kRenew, Now());
      if (partition.unansweredCount == 0) break;
    }
    if (partition.lease.Role() != suts_NatsLeaseRole::kHeld || partition.unansweredCount != 0) {
      sutl_Log(sutl_LogLevel::kWarning, kTag,
               "TNats: the confirmed floor %llu of partition %d could not be written to its lease entry (%s); its "
               "next holder takes the partition's records after the floor last written again\n",
               static_cast<unsigned long long>(partition.lease.Floor()), partition.lease.Partition(),
               partition.lease.Role() == suts_NatsLeaseRole::kHeld ? "no answer" : "another stager holds it");
    }
  }
  nextPurgeAt = 0;
  Purge();
}

bool suts_StgNatsIntake::AnyLost() {
  for (Partition& partition : partitions) {
    const bool wasHeld = partition.lease.Role() == suts_NatsLeaseRole::kHeld;
    if (wasHeld && !partition.lease.ValidAt(Now())) static_cast<void>(partition.lease.Next(Now()));
    if (partition.lease.Role() == suts_NatsLeaseRole::kLost) {
      Lost(partition,
           wasHeld ? "its validity ended before a renewal was answered" : "another stager took its entry over");
      return true;
    }
  }
  return false;
}

bool suts_StgNatsIntake::KeepLeases() {
  bool floorsConfirmed = false;
  for (Partition& partition : partitions) {
    if (partition.lease.Role() != suts_NatsLeaseRole::kHeld) continue;
    const int64_t now = Now();
    const suts_NatsLeaseStep step = partition.lease.Next(now);
    if (step == suts_NatsLeaseStep::kRenew) {
      if (!floorsConfirmed) {
        ConfirmFloors(taking->recovery);
        floorsConfirmed = true;
      }
      Write(partition, step, now);
    }
    if (partition.lease.Role() == suts_NatsLeaseRole::kLost) {
      Lost(partition, step == suts_NatsLeaseStep::kRenew ? "another stager took its entry over"
                                                         : "its validity ended before a renewal was answered");
      return false;
    }
  }
  MoveFence();
  return true;
}

bool suts_StgNatsIntake::StepLeases() {
  if (!KeepLeases()) return false;
  for (Partition& partition : partitions) {
    if (!partition.lease.Wanted() || partition.lease.Role() != suts_NatsLeaseRole::kWatching) continue;
    const int64_t now = Now();
    const suts_NatsLeaseStep step = partition.lease.Next(now);
    switch (step) {
      case suts_NatsLeaseStep::kNothing:
      case suts_NatsLeaseStep::kRenew: break;
      case suts_NatsLeaseStep::kRead: Read(partition, now); break;
      case suts_NatsLeaseStep::kCreate:
      case suts_NatsLeaseStep::kTakeOver:
        Write(partition, step, now);
        if (partition.lease.Role() == suts_NatsLeaseRole::kHeld) Took(partition);
        break;
    }
    if (!KeepLeases()) return false;
  }
  for (Partition& partition : partitions) {
    // A consumer that could not be made when the lease was taken, or made anew after a failed read.
    if (partition.lease.Role() == suts_NatsLeaseRole::kHeld && partition.subscription == nullptr &&
        Now() >= partition.subscribeAfter) {
      static_cast<void>(Subscribe(partition));
      if (!KeepLeases()) return false;
    }
  }
  if (suts_stgMetrics.nats.leasesHeld.Get() > 0) Purge();
  return KeepLeases();
}

void suts_StgNatsIntake::Read(Partition& partition, int64_t now) {
  const suts_NatsLeaseEntry entry = ReadEntry(partition.lease.Partition());
  if (entry.status == NATS_NOT_FOUND) {
    partition.lease.SawAbsent(now);
  } else if (entry.status == NATS_OK) {
    suts_NatsLeaseValue value;
    if (!suts_ParseNatsLease(entry.value.data(), entry.value.size(), value)) {
      // Its floor is unknown: a stager taking it over reads the partition from its start.
      sutl_Log(sutl_LogLevel::kWarning, kTag,
               "TNats: the lease entry %s of bucket %s is not a lease; read as floor 0\n",
               Key(partition.lease.Partition()).c_str(), bucket.c_str());
      value = suts_NatsLeaseValue{};
    }
    partition.lease.SawEntry(entry.revision, value, now);
  } else {
    partition.lease.Unanswered(now);
  }
}

suts_NatsLeaseEntry suts_StgNatsIntake::ReadEntry(int partition) const {
  return suts_NatsReadLeaseEntry(js, bucket, Key(partition), kRequestWaitMillis);
}

void suts_StgNatsIntake::Write(Partition& partition, suts_NatsLeaseStep step, int64_t startedAt) {
  suts_NatsLease& lease = partition.lease;
  suts_NatsLeaseValue value;
  value.owner = stagerId;
  value.query = queryAddress;
  value.floor = lease.Floor();
  value.renewed = ++writes;
  const std::string text = suts_FormatNatsLease(value);
  const std::string key = Key(lease.Partition());
  uint64_t revision = 0;
  const natsStatus status =
      step == suts_NatsLeaseStep::kCreate
          ? kvStore_Create(&revision, kv, key.c_str(), text.data(), static_cast<int>(text.size()))
          : kvStore_Update(&revision, kv, key.c_str(), text.data(), static_cast<int>(text.size()), lease.Revision());
  if (status == NATS_OK) {
    partition.unansweredCount = 0;
    lease.Wrote(revision, startedAt);
    return;
  }
  if (partition.unansweredCount != 0 && LandedAfterAll(partition, revision)) {
    lease.Wrote(revision, partition.unansweredStart);
    partition.unansweredCount = 0;
    return;
  }
  if (MayHaveLanded(status)) {
    partition.unansweredCount = value.renewed;
    partition.unansweredStart = startedAt;
    lease.Unanswered(Now());
    return;
  }
  lease.Refused(Now());
}

bool suts_StgNatsIntake::LandedAfterAll(Partition& partition, uint64_t& revision) {
  const suts_NatsLeaseEntry entry = ReadEntry(partition.lease.Partition());
  suts_NatsLeaseValue value;
  const bool ours = entry.status == NATS_OK && suts_ParseNatsLease(entry.value.data(), entry.value.size(), value) &&
                    value.owner == stagerId && value.renewed == partition.unansweredCount;
  revision = entry.revision;
  return ours;
}

void suts_StgNatsIntake::Took(Partition& partition) {
  partition.lastSequence = partition.lease.Floor();
  partition.caughtUp = false;
  suts_stgMetrics.nats.takenSequence[partition.lease.Partition()].Set(static_cast<int64_t>(partition.lastSequence));
  suts_stgMetrics.nats.leasesHeld.Add(1);
  sutl_Log(sutl_LogLevel::kWarning, kTag, "TNats: Partition %d taken: stream %s from sequence %llu\n",
           partition.lease.Partition(), params.stream.c_str(),
           static_cast<unsigned long long>(partition.lastSequence) + 1);
  // When it cannot be made now, the next lease round tries again.
  static_cast<void>(Subscribe(partition));
}

void suts_StgNatsIntake::Lost(const Partition& partition, const char* why) {
  suts_shipFence.Close();
  suts_stgMetrics.nats.leasesLost.Add();
  suts_stgMetrics.nats.leasesHeld.Add(-1);
  sutl_Log(sutl_LogLevel::kError, kTag,
           "TNats: Lease lost: partition %d of stream %s (%s); this stager takes and ships nothing more and "
           "stops, its recovery files stay\n",
           partition.lease.Partition(), params.stream.c_str(), why);
}

void suts_StgNatsIntake::MoveFence() const {
  int64_t until = suts_ShipFence::kOpen;
  for (const Partition& partition : partitions) {
    if (partition.lease.Role() == suts_NatsLeaseRole::kHeld) until = std::min(until, partition.lease.ValidUntil());
  }
  suts_shipFence.Set(until);
}

void suts_StgNatsIntake::ConfirmFloors(suts_StgRecovery& recovery) {
  const suts_StgRecoveryStats stats = recovery.Snapshot();
  floors.Confirm(stats.oldestFile, stats.unconfirmed == 0);
  for (Partition& partition : partitions) {
    if (partition.lease.Role() == suts_NatsLeaseRole::kHeld) {
      partition.lease.RaiseFloor(floors.Floor(partition.lease.Partition()));
    }
  }
}

void suts_StgNatsIntake::Purge() {
  const int64_t now = Now();
  if (now < nextPurgeAt) return;
  nextPurgeAt = now + kPurgeEveryNanos;
  // The lowest floor written in any entry: every message below it is confirmed whatever its partition,
  // and every next holder reads on above its own floor. A partition without an entry keeps everything.
  uint64_t lowest = UINT64_MAX;
  for (int p = 0; p < params.partitions; ++p) {
    const suts_NatsLeaseEntry entry = ReadEntry(p);
    suts_NatsLeaseValue value;
    if (entry.status != NATS_OK || !suts_ParseNatsLease(entry.value.data(), entry.value.size(), value)) return;
    lowest = std::min(lowest, value.floor);
  }
  if (lowest == 0 || lowest + 1 <= purgedBelow) return;
  jsOptions options;
  jsOptions_Init(&options);
  options.Wait = kRequestWaitMillis;
  options.Stream.Purge.Sequence = lowest + 1;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = js_PurgeStream(js, params.stream.c_str(), &options, &code);
  if (status == NATS_OK) {
    purgedBelow = lowest + 1;
  } else {
    // The next round tries again; nothing is lost meanwhile, the stream only holds more.
    sutl_Log(sutl_LogLevel::kWarning, kTag,
             "TNats: purging stream %s below sequence %llu failed (%s); tried again later\n", params.stream.c_str(),
             static_cast<unsigned long long>(lowest) + 1, suts_NatsStatusText(status).c_str());
  }
}

bool suts_StgNatsIntake::Subscribe(Partition& partition) {
  const std::string subject = Subject(partition.lease.Partition());
  jsSubOptions options;
  jsSubOptions_Init(&options);
  options.Stream = params.stream.c_str();
  options.Config.AckPolicy = js_AckAll;
  options.Config.MaxAckPending = kMaxAckPending;
  options.Config.InactiveThreshold = kConsumerInactiveNanos;
  if (partition.lastSequence == 0) {
    options.Config.DeliverPolicy = js_DeliverAll;
  } else {
    options.Config.DeliverPolicy = js_DeliverByStartSequence;
    options.Config.OptStartSeq = partition.lastSequence + 1;
  }
  partition.lastDelivery = 0;
  partition.idleSince = 0;
  jsErrCode code = static_cast<jsErrCode>(0);
  partition.subscribeAfter = Now() + kResubscribeNanos;
  const natsStatus status =
      js_PullSubscribe(&partition.subscription, js, subject.c_str(), nullptr, nullptr, &options, &code);
  if (status != NATS_OK) {
    partition.subscription = nullptr;
    sutl_Log(sutl_LogLevel::kWarning, kTag, "TNats: reading %s from sequence %llu cannot start (%s); tried again\n",
             subject.c_str(), static_cast<unsigned long long>(partition.lastSequence) + 1,
             suts_NatsStatusText(status).c_str());
    return false;
  }
  return StartsWhereAsked(partition);
}

natsStatus suts_StgNatsIntake::ReadConsumer(const Partition& partition, uint64_t& delivered, uint64_t& pending) const {
  jsConsumerInfo* info = nullptr;
  jsOptions options;
  jsOptions_Init(&options);
  options.Wait = kRequestWaitMillis;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = natsSubscription_GetConsumerInfo(&info, partition.subscription, &options, &code);
  if (status == NATS_OK) {
    delivered = info->Delivered.Stream;
    pending = info->NumPending;
  }
  jsConsumerInfo_Destroy(info);
  return status;
}

bool suts_StgNatsIntake::StartsWhereAsked(Partition& partition) {
  // The sequence before the consumer's first: lastSequence when it starts where it was asked to.
  uint64_t before = 0;
  uint64_t pending = 0;
  const natsStatus status = ReadConsumer(partition, before, pending);
  if (status == NATS_OK && (partition.lastSequence == 0 || before <= partition.lastSequence)) return true;
  const std::string subject = Subject(partition.lease.Partition());
  if (status != NATS_OK) {
    sutl_Log(sutl_LogLevel::kWarning, kTag,
             "TNats: reading %s from sequence %llu cannot start: its consumer cannot be checked (%s); tried again\n",
             subject.c_str(), static_cast<unsigned long long>(partition.lastSequence) + 1,
             suts_NatsStatusText(status).c_str());
  } else {
    sutl_Log(sutl_LogLevel::kWarning, kTag,
             "TNats: reading %s from sequence %llu cannot start: its consumer begins after sequence %llu, on a copy "
             "of the stream that lacks the messages before (a server that came back without them, or a purge past "
             "the partition's floor); tried again on a new consumer\n",
             subject.c_str(), static_cast<unsigned long long>(partition.lastSequence) + 1,
             static_cast<unsigned long long>(before));
  }
  Unsubscribe(partition);
  return false;
}

void suts_StgNatsIntake::Unsubscribe(Partition& partition) {
  if (partition.subscription == nullptr) return;
  static_cast<void>(natsSubscription_Unsubscribe(partition.subscription));
  natsSubscription_Destroy(partition.subscription);
  partition.subscription = nullptr;
}

int suts_StgNatsIntake::TakeBatch(Partition& partition) {
  natsMsgList list = {nullptr, 0};
  jsFetchRequest request;
  jsFetchRequest_Init(&request);
  request.Batch = kFetchBatch;
  request.NoWait = true;
  request.Expires = kFetchAnswerWaitMillis * kLeaseNanosPerMilli;
  const natsStatus status = natsSubscription_FetchRequest(&list, partition.subscription, &request);
  // NATS_NOT_FOUND: the consumer holds nothing now; NATS_TIMEOUT: no answer yet. Both take nothing.
  if (status != NATS_OK && status != NATS_TIMEOUT && status != NATS_NOT_FOUND) {
    // The consumer is gone (its server died, or it was idle too long): read on from the last message.
    sutl_Log(sutl_LogLevel::kWarning, kTag, "TNats: reading %s failed (%s); reading on from sequence %llu\n",
             Subject(partition.lease.Partition()).c_str(), suts_NatsStatusText(status).c_str(),
             static_cast<unsigned long long>(partition.lastSequence) + 1);
    Unsubscribe(partition);
    return 0;
  }
  // A fetch that found nothing has read the partition to its end, as long as its consumer answers.
  if (list.Count == 0) {
    partition.caughtUp = true;
    const int64_t now = Now();
    if (partition.idleSince == 0) {
      partition.idleSince = now;
    } else if (now - partition.idleSince >= kConsumerCheckNanos) {
      partition.idleSince = now;
      if (!KeepLeases()) return -1;
      if (!ConsumerSound(partition)) {
        partition.caughtUp = false;
        Reread(partition, "its consumer does not deliver");
        return 0;
      }
    }
  } else {
    partition.idleSince = 0;
  }
  int taken = 0;
  for (int i = 0; i < list.Count; ++i) {
    natsMsg* message = list.Msgs[i];
    jsMsgMetaData* meta = nullptr;
    if (natsMsg_GetMetaData(&meta, message) != NATS_OK) {
      // A message without its place in the stream cannot be taken, nor passed over.
      Reread(partition, "a message without its stream sequence");
      break;
    }
    const uint64_t sequence = meta->Sequence.Stream;
    const uint64_t delivery = meta->Sequence.Consumer;
    partition.caughtUp = meta->NumPending == 0;
    jsMsgMetaData_Destroy(meta);
    const bool takenBefore = sequence <= partition.lastSequence;
    // The same delivery once more (the answer to an earlier fetch, come late): nothing new.
    if (takenBefore && delivery <= partition.lastDelivery) continue;
    // A consumer numbers its deliveries one by one. A number further on means messages delivered that
    // never arrived (lost with a server or a connection); a number already seen on a message not taken
    // means a consumer that counts anew (one that a server which came back restored from an older
    // state), whose numbers say nothing of what it passed over. With acknowledgements of all up to the
    // last, what was passed over would never come again, so the consumer is made anew from the last
    // message taken.
    if (delivery != partition.lastDelivery + 1) {
      Reread(partition, delivery > partition.lastDelivery ? "messages delivered and not received"
                                                          : "its consumer counts its deliveries anew");
      break;
    }
    partition.lastDelivery = delivery;
    // Delivered once more (not acknowledged in time, or after a consumer was made anew).
    if (takenBefore) continue;
    if (!partition.lease.ValidAt(Now())) {
      natsMsgList_Destroy(&list);
      Lost(partition, "its validity ended before a renewal was answered");
      return -1;
    }
    const int length = natsMsg_GetDataLength(message);
    taking->frame.Assign(reinterpret_cast<const unsigned char*>(natsMsg_GetData(message)), static_cast<size_t>(length));
    suts_stgMetrics.feed.bytes.Add(static_cast<uint64_t>(length));
    taking->decoder.Decode(taking->frame);
    partition.lastSequence = sequence;
    suts_stgMetrics.nats.takenSequence[partition.lease.Partition()].Set(static_cast<int64_t>(sequence));
    floors.Logged(taking->recovery.Snapshot().openFile, partition.lease.Partition(), sequence);
    suts_stgMetrics.nats.messages.Add();
    ++taken;
  }
  if (list.Count > 0 && partition.subscription != nullptr) {
    static_cast<void>(natsMsg_Ack(list.Msgs[list.Count - 1], nullptr));
  }
  natsMsgList_Destroy(&list);
  return taken;
}

bool suts_StgNatsIntake::ConsumerSound(Partition& partition) {
  uint64_t delivered = 0;
  uint64_t pending = 0;
  if (ReadConsumer(partition, delivered, pending) != NATS_OK || pending != 0) return false;
  // A consumer on a server whose copy of the stream lags (one that came back) sees nothing waiting
  // while the stream's leader holds more: the leader's last message of the subject says.
  jsOptions options;
  jsOptions_Init(&options);
  options.Wait = kRequestWaitMillis;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsMsg* last = nullptr;
  const std::string subject = Subject(partition.lease.Partition());
  const natsStatus status = js_GetLastMsg(&last, js, params.stream.c_str(), subject.c_str(), &options, &code);
  if (status == NATS_NOT_FOUND) return true;  // nothing left: purged, or never written
  if (status != NATS_OK) return false;
  const bool sound = natsMsg_GetSequence(last) <= partition.lastSequence;
  natsMsg_Destroy(last);
  return sound;
}

void suts_StgNatsIntake::Reread(Partition& partition, const char* why) {
  sutl_Log(sutl_LogLevel::kWarning, kTag, "TNats: reading %s again from sequence %llu (%s)\n",
           Subject(partition.lease.Partition()).c_str(), static_cast<unsigned long long>(partition.lastSequence) + 1,
           why);
  Unsubscribe(partition);
}

#endif  // STAGER_WITH_NATS
