// The ship pass: what the organizer asks the shipper for, and the pass the shipper thread runs for each
// request. A record is confirmed once its message was sent (with acknowledged passes, once the pass is
// acknowledged); the first send that fails ends the pass, and later passes send nothing.
#pragma once

#include <stdint.h>

#include <vector>

#include "utl_bytefield.h"
#include "utl_listbase.h"
#include "utl_lock.h"
#include "utl_tcpframe.h"
#include "uts_shiplinkloss.h"
#include "uts_stgkeyindex.h"
#include "uts_stgrecovery.h"
#include "uts_stgshipacks.h"
#include "uts_tsspec.h"
#include "uts_wire.h"

// Which keys a records message carries a key group for.
enum class suts_StgShipGroups {
  kEveryKey,         // every announced key, N = 0 for a key with nothing new: the default wire form
  kKeysWithRecords,  // only keys with at least one record in the pass (the stager's --ship-sparse)
};

// One ship request. The pass visits, in each set *ordinals names, bucket elements bucket .. bucket - 4
// (none when bucket < 5) and stops at the first element whose newest entry lies at or after timeBound;
// it also ships the set's pending segments. A key whose set is not named has nothing to ship.
struct suts_StgShipRequest {
  sutl_RwLock* orgLock;  // the organizer's orgLock: guards *keyRefs and *keysSent
  // Every key in first-seen order; never shrinks.
  suts_StgKeyRefList* keyRefs SUTL_PT_GUARDED_BY(*orgLock);
  // Last key announced; moved only by the shipper thread, under *orgLock held for reading.
  sutl_list_base_iter* keysSent;
  // The ordinals (positions in *keyRefs) of the sets that may hold something to ship, in any order and
  // possibly repeated; read by the pass from the request until it is done.
  const std::vector<uint32_t>* ordinals;
  uint64_t timeBound;  // microseconds; elements whose newest entry is at or after it stay
  uint64_t bucket;     // newest bucket index the ring pass visits
};

// Everything one pass needs, reused from pass to pass so that a pass allocates only one ship queue node
// per record, plus the message buffer, the marks and the confirmation buffers while they grow. The
// shipper owns it; only the shipper thread uses it.
class suts_StgShipPass {
 public:
  // spec: the record specification for encoding; recovery: the writer to confirm to; shipSock: ship
  // connection 1; acks: the acknowledgement reader, null without acknowledged passes; linkLoss: marked
  // at the first send that fails. Each outlives the pass.
  // groups: which keys get a key group.
  suts_StgShipPass(const suts_tsspec& spec, suts_StgRecovery& recovery, int shipSock, suts_StgShipAcks* acks,
                   suts_ShipLinkLoss& linkLoss, suts_StgShipGroups groups);
  suts_StgShipPass(const suts_StgShipPass&) = delete;
  suts_StgShipPass& operator=(const suts_StgShipPass&) = delete;

  // One whole pass for request: keys message, records messages (kShipKeyGroupsPerMessage key groups at
  // most), termination message. Skipped, with a line, once the link is lost (and with acknowledged
  // passes while too many passes wait and the link is lost meanwhile).
  void Run(const suts_StgShipRequest& request);

 private:
  // Marks the request's ordinals in marks; UnmarkSets clears them again.
  void MarkSets();
  void UnmarkSets();
  bool IsMarked(uint32_t ordinal) const {
    const size_t word = ordinal / kMarkBits;
    return word < marks.size() && (marks[word] >> (ordinal % kMarkBits) & 1) != 0;
  }
  // Sends the pass's messages; false when a send failed or the link was lost meanwhile, and the pass
  // ended there.
  [[nodiscard]] bool SendMessages();
  // Builds and sends the keys message; returns whether the records pass has a key to start at, and
  // sets start to it. Returns false when the send failed.
  [[nodiscard]] bool SendKeysMessage(sutl_list_base_iter& start);
  // What a key group without records becomes.
  enum class EmptyGroup { kSent, kLeftOut };

  // Gathers the next batch from start (whose ordinal is ordinal; both move on) under *request.orgLock:
  // with kEveryKey the next kShipKeyGroupsPerMessage keys, with kKeysWithRecords the marked ones among
  // the next kSparseWalk keys. Returns the batch size and sets last when the batch ends the records pass.
  int GatherBatch(sutl_list_base_iter& start, uint32_t& ordinal, bool& last);
  // The records messages, batch by batch from start: a group for every announced key (kEveryKey) or for
  // each marked key with records (kKeysWithRecords), kShipKeyGroupsPerMessage to a message. The first
  // send that fails (and loses the link) ends them.
  void SendKeyGroups(sutl_list_base_iter& start);
  // Starts a records message in the field.
  void StartRecordsMessage();
  // Sends the records message built in the field; returns whether it was sent (and its records
  // confirmed).
  [[nodiscard]] bool SendRecordsMessage();
  // Appends the key group of set, whose key is key, unless it has no records and empty is kLeftOut;
  // returns whether a group was appended. Requires no lock held (takes the set's lock for reading).
  bool AppendKeyGroup(suts_StgBucketSet& set, const sutl_RawBytefield& key, EmptyGroup empty);
  // Appends the group of a key that has nothing to ship: its key and N = 0. Takes no lock.
  void AppendEmptyKeyGroup(const sutl_RawBytefield& key);
  // Appends ship queue nodes for the entries from head down to stop (exclusive).
  void Collect(uintptr_t head, uintptr_t stop);
  // Sorts the ship queue, appends its count and records, records each reference for confirmation and
  // frees the nodes.
  void EncodeShipQueue();
  // Sends the message buffer on ship connection 1 as one frame in one send; returns whether the send
  // succeeded. A failed send loses the link.
  [[nodiscard]] bool Send();

  const suts_tsspec& spec;
  suts_StgRecovery& recovery;
  const int shipSock;
  suts_StgShipAcks* const acks;
  suts_ShipLinkLoss& linkLoss;
  const suts_StgShipGroups groups;
  suts_StgShipRequest request;  // the pass under way; set by Run
  // Every outgoing message with room for its length in front, encoded straight into one contiguous
  // buffer that is handed to the kernel as it is; reset per message, its storage reused.
  sutl_FrameBuffer field;
  // Key references of one records message, gathered under *request.orgLock; they stay valid after it is
  // released because nothing is ever removed from the key-reference list.
  const suts_StgKeyReference* batch[kShipKeyGroupsPerMessage];
  bool batchMarked[kShipKeyGroupsPerMessage];  // whether batch[i]'s set is named by the request
  // One bit per ordinal, set for the ordinals of the pass under way, so that a key's set is visited only
  // when the request names it; zero between passes. Grows with the ordinals, never shrinks.
  static constexpr uint32_t kMarkBits = 64;
  std::vector<uint64_t> marks;
  sutl_list_base shipQueue;  // one key group's records; empty between groups
  // Recovery file references of the records in the message being built, confirmed after it was sent.
  // Cleared per message; its capacity stays.
  std::vector<void*> unconfirmed;
  // With acknowledged passes: the references of every record sent in the pass under way.
  std::vector<void*> passRefs;
};
