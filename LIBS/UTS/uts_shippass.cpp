// The shipper thread's pass: keys message, records messages, termination message. A record is confirmed
// once its message was sent, with no lock held. The first send that fails loses the link: the pass ends
// there, and later passes send nothing, so the records of the failed message and every later one stay
// unconfirmed in the recovery files.
// With acknowledged passes the records of the whole pass go to the acknowledgement reader instead, before
// the termination message, and a pass starts only when few enough passes wait for acknowledgements.
// A pass visits only the bucket sets its request names (by ordinal): every other announced key gets its
// empty group without its set being read, or no group at all when empty groups are left out.
#include "uts_shippass.h"

#include <stdio.h>

#include "utl_clock.h"
#include "utl_log.h"
#include "utl_tcpframe.h"
#include "uts_shipfence.h"
#include "uts_shipfield.h"
#include "uts_stgbucket.h"
#include "uts_stgmetrics.h"
#include "uts_stgresources.h"
#include "uts_stgwindow.h"

namespace {

// Records whose references the confirmation buffer holds before it first has to grow.
constexpr size_t kInitialConfirmCapacity = 4096;
// Keys a pass that leaves out empty groups walks per hold of orgLock, looking for the marked ones.
constexpr long kSparseWalk = 4096;

}  // namespace

suts_StgShipPass::suts_StgShipPass(const suts_tsspec& recordSpec, suts_StgRecovery& recoveryWriter, int ship1,
                                   suts_StgShipAcks* ackReader, suts_ShipLinkLoss& loss, suts_StgShipGroups keyGroups)
    : spec(recordSpec),
      recovery(recoveryWriter),
      shipSock(ship1),
      acks(ackReader),
      linkLoss(loss),
      groups(keyGroups),
      request(),
      batch() {
  unconfirmed.reserve(kInitialConfirmCapacity);
}

bool suts_StgShipPass::Send() {
  // A fenced stager sends nothing more: the link counts as lost, which stops the feed's intake too.
  if (!suts_shipFence.IsOpenAt(static_cast<int64_t>(sutl_MonotonicNanos()))) {
    linkLoss.Lose();
    return false;
  }
  const uint64_t frameBytes = static_cast<uint64_t>(kFrameLengthBytes) + field.ContentBytes();
  if (sutl_TCPSockSendFrame(shipSock, field) == 0) {
    suts_stgMetrics.ship.bytes.Add(frameBytes);
    return true;
  }
  suts_stgMetrics.ship.failures.Add();
  linkLoss.Lose();
  return false;
}

void suts_StgShipPass::Run(const suts_StgShipRequest& passRequest) {
  request = passRequest;
  // WaitForRoom fails only once the link is lost.
  if (linkLoss.IsLost() || (acks != nullptr && !acks->WaitForRoom())) {
    sutl_Log(sutl_LogLevel::kError, "TShp", "TShp: ship link lost, pass skipped\n");
    return;
  }
  sutl_Log(sutl_LogLevel::kInfo, "TShp", " TShp: Starting..\n");
  const uint64_t startNanos = sutl_MonotonicNanos();
  if (!SendMessages()) {
    sutl_Log(sutl_LogLevel::kError, "TShp", "TShp: ship link lost, pass ended\n");
    return;
  }
  sutl_Log(sutl_LogLevel::kInfo, "TShp", "TShp: termination sent\n");
  suts_stgMetrics.ship.lastPassNanos.Set(static_cast<int64_t>(sutl_MonotonicNanos() - startNanos));
  suts_stgMetrics.ship.passes.Add();
}

bool suts_StgShipPass::SendMessages() {
  suts_StgUsageSample before;
  suts_StgUsageSample after;
  before.Take();
  passRefs.clear();

  MarkSets();
  sutl_list_base_iter start;
  if (SendKeysMessage(start)) SendKeyGroups(start);
  UnmarkSets();
  // Lost by a failed send here, or by the acknowledgement reader meanwhile.
  if (linkLoss.IsLost()) return false;

  after.Take();
  char head[kUsageHeadBytes];
  snprintf(head, sizeof head, "TShp: Ship done %llu ", static_cast<unsigned long long>(request.bucket));
  suts_StgPrintUsage("TShp", head, before, after);

  // Registered before the termination message goes out, which the ship host may acknowledge at once.
  if (acks != nullptr) acks->Add(passRefs);
  field.Reset();
  field.AddBE32(kShipTerminationMessage);
  return Send();
}

void suts_StgShipPass::MarkSets() {
  for (uint32_t ordinal : *request.ordinals) {
    const size_t word = ordinal / kMarkBits;
    if (word >= marks.size()) marks.resize(word + 1, 0);
    marks[word] |= uint64_t{1} << (ordinal % kMarkBits);
  }
}

void suts_StgShipPass::UnmarkSets() {
  for (uint32_t ordinal : *request.ordinals) marks[ordinal / kMarkBits] = 0;
}

bool suts_StgShipPass::SendKeysMessage(sutl_list_base_iter& start) {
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

int suts_StgShipPass::GatherBatch(sutl_list_base_iter& start, uint32_t& ordinal, bool& last) {
  const bool everyKey = groups == suts_StgShipGroups::kEveryKey;
  int n = 0;
  long walked = 0;
  sutl_ReadLock hold(*request.orgLock);
  const sutl_list_base_iter keysSent = *request.keysSent;
  bool reachedKeysSent = false;
  while (n < kShipKeyGroupsPerMessage && (everyKey || walked < kSparseWalk) && !start.AtEnd() && !reachedKeysSent) {
    const bool marked = IsMarked(ordinal++);
    if (everyKey || marked) {
      batch[n] = &suts_StgKeyRefList::ValueOf(start);
      batchMarked[n++] = marked;
    }
    ++walked;
    reachedKeysSent = start == keysSent;
    start.Forward();
  }
  // Decided under the lock: the organizer may link a new key after start's element meanwhile.
  last = reachedKeysSent || start.AtEnd();
  return n;
}

void suts_StgShipPass::SendKeyGroups(sutl_list_base_iter& start) {
  const EmptyGroup empty = groups == suts_StgShipGroups::kEveryKey ? EmptyGroup::kSent : EmptyGroup::kLeftOut;
  uint32_t ordinal = 0;  // the position of start's key in first-seen order
  int groupsInMessage = 0;
  StartRecordsMessage();
  for (bool last = false; !last;) {
    const int batchSize = GatherBatch(start, ordinal, last);
    for (int i = 0; i < batchSize; ++i) {
      const suts_StgKeyReference& ref = *batch[i];
      if (!batchMarked[i]) {
        AppendEmptyKeyGroup(ref.key);
      } else if (!AppendKeyGroup(*ref.node->value, ref.key, empty)) {
        continue;
      }
      if (++groupsInMessage == kShipKeyGroupsPerMessage) {
        if (!SendRecordsMessage()) return;
        groupsInMessage = 0;
        StartRecordsMessage();
      }
    }
  }
  if (groupsInMessage > 0) static_cast<void>(SendRecordsMessage());
}

void suts_StgShipPass::StartRecordsMessage() {
  unconfirmed.clear();
  field.Reset();
  field.AddBE32(kShipRecordsMessage);
}

bool suts_StgShipPass::SendRecordsMessage() {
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

void suts_StgShipPass::AppendEmptyKeyGroup(const sutl_RawBytefield& key) {
  int position = 0;
  suts_ShpThrdAddBfToShpField(field, key, spec, 0, position);
  field.AddBE64(0);
}

bool suts_StgShipPass::AppendKeyGroup(suts_StgBucketSet& set, const sutl_RawBytefield& key, EmptyGroup empty) {
  sutl_ReadLock hold(suts_StgSetLock(set));
  const suts_StgBucketSpan span = suts_StgWindowGeometry::ReadSpan(request.bucket);
  for (uint64_t w = span.newest; w > span.end; --w) {
    suts_StgBucket& bucket = set.buckets[suts_StgWindowGeometry::ElementOf(w)];
    // Loaded once: the organizer may append meanwhile, and what is collected is what becomes shipped.
    const uintptr_t head = bucket.head.load(std::memory_order_acquire);
    if (head == kNoChunk) continue;
    // The newest entry of an element at or past the bound ends the ring pass: this element holds the
    // current bucket (or was reused for a newer one), and older elements wait for the next pass.
    if (static_cast<uint64_t>(suts_StgTaggedEntry(head)->time) >= request.timeBound) break;
    Collect(head, bucket.shipped);
    bucket.shipped = head;
  }
  // The segments popped stay unreleased until their values are encoded: a released segment's arena may
  // be freed at once.
  suts_StgPendingSegment* shipped = nullptr;
  while (suts_StgPendingSegment* segment = suts_StgPopPendingSegment(set)) {
    Collect(segment->head, segment->shipped);
    segment->next = shipped;
    shipped = segment;
  }
  const bool append = !shipQueue.IsEmpty() || empty == EmptyGroup::kSent;
  if (append) {
    int position = 0;
    suts_ShpThrdAddBfToShpField(field, key, spec, 0, position);
    EncodeShipQueue();
  }
  while (shipped != nullptr) {
    suts_StgPendingSegment* segment = shipped;
    shipped = segment->next;
    suts_StgReleasePendingSegment(segment);
  }
  return append;
}

void suts_StgShipPass::Collect(uintptr_t head, uintptr_t stop) {
  for (suts_StgBucketWalk walk(head, stop); !walk.AtEnd(); walk.Next()) {
    shipQueue.RawAppend(&suts_StgShipQNodes::NewNode(suts_StgShipQEntry{walk.Entry()})->link);
  }
}

void suts_StgShipPass::EncodeShipQueue() {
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
    suts_StgShipQNodes::FreeNode(link);
  }
}
