// The shipper thread's pass: keys message, records messages (kShipKeyGroupsPerMessage key groups at most),
// termination message. A record is confirmed once its message was sent, with no lock held. The first send
// that fails loses the link: the pass ends there, and later passes send nothing, so the records of the
// failed message and every later one stay unconfirmed in the recovery files.
// With acknowledged passes the records of the whole pass go to the acknowledgement reader instead, before
// the termination message, and a pass starts only when few enough passes wait for acknowledgements.
#include "uts_shippass.h"

#include <stdio.h>

#include <vector>

#include "utl_bytefield.h"
#include "utl_clock.h"
#include "utl_log.h"
#include "utl_tcpframe.h"
#include "uts_shipfield.h"
#include "uts_stgbucket.h"
#include "uts_stgkeyindex.h"
#include "uts_stgmetrics.h"
#include "uts_stgresources.h"
#include "uts_stgshipper.h"
#include "uts_wire.h"

namespace {

// Records whose references the confirmation buffer holds before it first has to grow.
constexpr size_t kInitialConfirmCapacity = 4096;

// Whose value bytes the entries a pass collects are: those of a bucket stay with it, those of a pending
// segment (which the bucket has given up) are freed with the ship queue node once encoded.
enum class ValueBytes { kBucketOwned, kQueueOwned };

// Everything the shipper thread owns (no other thread touches it); reused from pass to pass so that a
// pass allocates only one ship queue node per record, plus the byte field's word blocks and the
// confirmation buffer while they grow.
class ShipPass {
 public:
  // The shipper's parts that a pass uses: its link state (LinkLost, LoseLink), the record
  // specification, the recovery writer to confirm to, ship connection 1 and the acknowledgement reader
  // (null without acknowledged passes).
  ShipPass(suts_StgShipper& owner, const suts_tsspec& recordSpec, suts_StgRecovery& recoveryWriter, int ship1,
           suts_StgShipAcks* ackReader)
      : shipper(owner),
        spec(recordSpec),
        recovery(recoveryWriter),
        shipSock(ship1),
        acks(ackReader),
        request(),
        batch() {
    unconfirmed.reserve(kInitialConfirmCapacity);
  }

  // One whole pass for request.
  void Run(const suts_StgShipRequest& request);

 private:
  // Builds and sends the keys message; returns whether the records pass has a key to start at, and
  // sets start to it. Returns false when the send failed.
  bool SendKeysMessage(sutl_list_base_iter& start);
  // Gathers the next batch from start under *request.orgLock; returns the batch size and sets last when the
  // batch ends the records pass.
  int GatherBatch(sutl_list_base_iter& start, bool& last);
  // Returns whether the message was sent (and its records confirmed).
  bool SendRecordsMessage(int batchSize);
  // Appends one key group; requires no lock held (takes the key's bucket set lock for reading).
  void AppendKeyGroup(const suts_StgKeyReference& keyRef);
  // Appends ship queue nodes for the entries from head down to stop (exclusive).
  void Collect(uintptr_t head, uintptr_t stop, ValueBytes values);
  // Sorts the ship queue, appends its count and records, records each reference for confirmation and
  // frees the nodes (with the value bytes they own).
  void EncodeShipQueue();
  // Sends the byte field on ship connection 1; returns whether the send succeeded. A failed send loses
  // the link.
  bool Send() {
    field.Flush();
    // Widened before the sum; the send reads the field, so the count is taken first.
    const uint64_t frameBytes = static_cast<uint64_t>(kFrameLengthBytes) + static_cast<uint64_t>(field.numBytes);
    if (sutl_TCPSockSendBF(shipSock, field) == 0) {
      suts_stgMetrics.ship.bytes.Add(frameBytes);
      return true;
    }
    suts_stgMetrics.ship.failures.Add();
    shipper.LoseLink();
    return false;
  }

  suts_StgShipper& shipper;
  const suts_tsspec& spec;
  suts_StgRecovery& recovery;
  const int shipSock;
  suts_StgShipAcks* const acks;
  suts_StgShipRequest request;   // the pass under way; set by Run
  sutl_NetorderByteField field;  // every outgoing message, reset per message
  // Key references of one records message, gathered under *request.orgLock; they stay valid after it is
  // released because nothing is ever removed from the key-reference list.
  const suts_StgKeyReference* batch[kShipKeyGroupsPerMessage];
  sutl_list_base shipQueue;  // one key group's records; empty between groups
  // Recovery file references of the records in the message being built, confirmed after it was sent.
  // Cleared per message; its capacity stays.
  std::vector<void*> unconfirmed;
  // With acknowledged passes: the references of every record sent in the pass under way.
  std::vector<void*> passRefs;
};

void ShipPass::Run(const suts_StgShipRequest& passRequest) {
  request = passRequest;
  if (shipper.LinkLost()) {
    sutl_Log(sutl_LogLevel::kError, "TShp", "TShp: ship link lost, pass skipped\n");
    return;
  }
  suts_StgUsageSample before;
  suts_StgUsageSample after;
  if (acks != nullptr && !acks->WaitForRoom()) {
    sutl_Log(sutl_LogLevel::kError, "TShp", "TShp: ship link lost, pass skipped\n");
    return;
  }
  sutl_Log(sutl_LogLevel::kInfo, "TShp", " TShp: Starting..\n");
  before.Take();
  passRefs.clear();
  const uint64_t startNanos = sutl_MonotonicNanos();

  sutl_list_base_iter start;
  bool more = SendKeysMessage(start);
  while (more) {
    bool last = false;
    const int batchSize = GatherBatch(start, last);
    more = SendRecordsMessage(batchSize) && !last;
  }
  if (shipper.LinkLost()) {
    sutl_Log(sutl_LogLevel::kError, "TShp", "TShp: ship link lost, pass ended\n");
    return;
  }

  after.Take();
  char head[kUsageHeadBytes];
  snprintf(head, sizeof head, "TShp: Ship done %llu ", static_cast<unsigned long long>(request.bucket));
  suts_StgPrintUsage("TShp", head, before, after);

  // Registered before the termination message goes out, which the ship host may acknowledge at once.
  if (acks != nullptr) acks->Add(passRefs);
  field.Reset();
  field.AddBE32(kShipTerminationMessage);
  Send();
  sutl_Log(sutl_LogLevel::kInfo, "TShp", "TShp: termination sent\n");
  suts_stgMetrics.ship.lastPassNanos.Set(static_cast<int64_t>(sutl_MonotonicNanos() - startNanos));
  suts_stgMetrics.ship.passes.Add();
}

bool ShipPass::SendKeysMessage(sutl_list_base_iter& start) {
  suts_StgKeyRefList& keyRefs = *request.keyRefs;
  sutl_list_base_iter& keysSent = *request.keysSent;
  field.Reset();
  field.AddBE32(kShipKeysMessage);

  bool haveKeys = false;
  {
    sutl_ReadLock hold(*request.orgLock);
    sutl_list_base_iter it = keysSent;
    if (it.AtEnd()) {
      it = keyRefs.First();
    } else {
      it.Forward();
    }
    bool announced = false;
    for (; !it.AtEnd(); it.Forward()) {
      int position = 0;
      suts_ShpThrdAddBfToShpField(field, suts_StgKeyRefList::ValueOf(it).key, spec, 0, position);
      announced = true;
    }
    if (announced) keysSent = keyRefs.Last();
    start = keyRefs.First();
    haveKeys = !start.AtEnd();
  }

  if (!Send()) return false;
  sutl_Log(sutl_LogLevel::kInfo, "TShp", "TShp: Keys sent:\n");
  return haveKeys;
}

int ShipPass::GatherBatch(sutl_list_base_iter& start, bool& last) {
  int n = 0;
  sutl_ReadLock hold(*request.orgLock);
  const sutl_list_base_iter keysSent = *request.keysSent;
  bool reachedKeysSent = false;
  while (n < kShipKeyGroupsPerMessage && !start.AtEnd() && !reachedKeysSent) {
    batch[n++] = &suts_StgKeyRefList::ValueOf(start);
    reachedKeysSent = start == keysSent;
    start.Forward();
  }
  // Decided under the lock: the organizer may link a new key after start's element meanwhile.
  last = reachedKeysSent || start.AtEnd();
  return n;
}

bool ShipPass::SendRecordsMessage(int batchSize) {
  unconfirmed.clear();
  field.Reset();
  field.AddBE32(kShipRecordsMessage);
  for (int i = 0; i < batchSize; ++i) AppendKeyGroup(*batch[i]);
  if (!Send()) {
    sutl_Log(sutl_LogLevel::kError, "TShp", "TShp: records message lost, %zu records stay unconfirmed\n",
             unconfirmed.size());
    return false;
  }
  suts_stgMetrics.ship.records.Add(unconfirmed.size());
  if (acks != nullptr) {
    passRefs.insert(passRefs.end(), unconfirmed.begin(), unconfirmed.end());
    return true;
  }
  for (void* ref : unconfirmed) recovery.Mark(ref);
  return true;
}

void ShipPass::AppendKeyGroup(const suts_StgKeyReference& keyRef) {
  suts_StgKeyNode& node = *keyRef.node;
  suts_StgBucketSet& set = *node.value;
  sutl_ReadLock hold(set.lock);
  int position = 0;
  suts_ShpThrdAddBfToShpField(field, node.key, spec, 0, position);

  const uint64_t newest = request.bucket;
  if (newest >= static_cast<uint64_t>(kBucketsPerSet)) {
    for (uint64_t w = newest; w > newest - kBucketsPerSet; --w) {
      suts_StgBucket& bucket = set.buckets[w % kBucketsPerSet];
      // Loaded once: the organizer may append meanwhile, and what is collected is what becomes shipped.
      const uintptr_t head = bucket.head.load(std::memory_order_acquire);
      if (head == kNoChunk) continue;
      // The newest entry of an element at or past the bound ends the ring pass: this element holds the
      // current bucket (or was reused for a newer one), and older elements wait for the next pass.
      if (static_cast<uint64_t>(suts_StgTaggedEntry(head)->time) >= request.timeBound) break;
      Collect(head, bucket.shipped, ValueBytes::kBucketOwned);
      bucket.shipped = head;
    }
  }
  while (suts_StgPendingSegment* segment = suts_StgPopPendingSegment(set)) {
    Collect(segment->head, segment->shipped, ValueBytes::kQueueOwned);
    suts_StgFreePendingSegment(segment);  // the nodes keep the entries and own their values
  }

  EncodeShipQueue();
}

void ShipPass::Collect(uintptr_t head, uintptr_t stop, ValueBytes values) {
  const bool ownsValue = values == ValueBytes::kQueueOwned;
  for (suts_StgBucketWalk walk(head, stop); !walk.AtEnd(); walk.Next()) {
    shipQueue.RawAppend(&suts_StgShipQNodes::NewNode(suts_StgShipQEntry{walk.Entry(), ownsValue})->link);
  }
}

void ShipPass::EncodeShipQueue() {
  // A queue collected newest first is usually non-increasing in time already; read back to front it is
  // then in the order the sort gives (ascending, equal times in reverse of queue order).
  bool fromBack = true;
  uint64_t previous = UINT64_MAX;
  for (sutl_list_base_iter it = shipQueue.First(); !it.AtEnd(); it.Forward()) {
    uint64_t t = static_cast<uint64_t>(suts_StgShipQNodes::ValueOf(it).entry.time);
    if (t > previous) {
      fromBack = false;
      break;
    }
    previous = t;
  }
  if (!fromBack && !shipQueue.IsEmpty()) {
    suts_StgShipQComp comp;
    sutl_list_base_iter first = shipQueue.First();
    sutl_list_base_iter last = shipQueue.Last();
    shipQueue.Sort(first, last, &comp);
  }
  field.AddBE64(static_cast<uint64_t>(shipQueue.Size()));
  const int numFields = spec.numFields;
  while (!shipQueue.IsEmpty()) {
    sutl_list_link* link = shipQueue.RawRemove(fromBack ? shipQueue.Last() : shipQueue.First());
    suts_StgShipQEntry& record = suts_StgShipQNodes::ValueOf(sutl_list_base_iter{link});
    field.AddBE64(static_cast<uint64_t>(record.entry.time));
    int position = 0;
    for (int i = 1; i < numFields; ++i) {
      suts_ShpThrdAddBfToShpField(field, record.entry.value, spec, i, position);
    }
    unconfirmed.push_back(record.entry.ref);
    if (record.ownsValue) record.entry.value.Free();
    suts_StgShipQNodes::FreeNode(link);
  }
}

}  // namespace

void* suts_RunShipper(void* arg) {
  suts_StgShipper& shipper = *static_cast<suts_StgShipper*>(arg);
  ShipPass pass(shipper, shipper.spec, shipper.recovery, shipper.shipSock1, shipper.acks.get());
  for (;;) {
    int32_t state = kShipIdle;
    suts_StgShipRequest request{};
    {
      sutl_MutexLock hold(shipper.shipMutex);
      while ((shipper.shipState & 1) == 0) shipper.shipCond.Wait(shipper.shipMutex);
      state = shipper.shipState;
      request = shipper.request;
    }
    if (state == kShipStop) {
      sutl_Log(sutl_LogLevel::kInfo, "TShp", " TShp: Terminating..\n");
      return nullptr;
    }
    pass.Run(request);
    sutl_MutexLock hold(shipper.shipMutex);
    shipper.shipState = kShipDone;
    shipper.shipCond.Broadcast();
  }
}
