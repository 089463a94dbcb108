// The NATS intake: in place of the data receiver, the stager takes its records from the partitions of a
// JetStream stream whose leases it holds. Each message's records go through the one ingest path (logged
// to the recovery files, then handed to the organizer), in stream order per partition. A lease is held
// by compare-and-set on its entry in the bucket <STREAM>_leases and renewed every second; the entry
// carries the partition's confirmed floor, below which the stream's messages are purged, and from which
// the next holder reads on. A stager that loses a lease stops at once: it takes nothing more, the ship
// fence keeps the shipper from sending, and the caller ends the process leaving the recovery files.
// Compiled only when STAGER_WITH_NATS is on.
#pragma once

#if STAGER_WITH_NATS

#include <nats/nats.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "utl_stopnotice.h"
#include "uts_natsconnect.h"
#include "uts_natsfloor.h"
#include "uts_natslease.h"
#include "uts_natsleaseread.h"
#include "uts_stghandoff.h"
#include "uts_stgrecovery.h"
#include "uts_tsspec.h"

// What the command line gives the intake. Plain data, filled once on the main thread.
struct suts_StgNatsParams {
  bool enabled = false;          // any NATS option given: the intake replaces the data receiver
  suts_NatsSettings connection;  // --nats and the connection settings
  std::string stream;            // --stream NAME
  int partitions = 0;            // --partitions P, 1 .. kMaxPartitions (uts_partition.h)
  std::vector<int> own;          // --own LIST: the partitions this stager takes when their leases are free
  bool standby = false;          // --standby: takes any partition whose lease is absent or expired
  std::string stagerId;          // --stager-id ID; the default is HOST-PID
};

// How the intake ended (suts_StgNatsIntake::Run).
enum suts_StgIntakeEnd {
  kIntakeStopped,  // the stop notice was raised (a stop signal or the lost ship link); the leases are held
  kIntakeFenced,   // a lease was lost: the ship fence is closed and the process must end at once
};

// Main thread only; every member is that thread's. The libnats connection runs threads of its own,
// which touch none of this: every call to the cluster is made and answered on the main thread.
class suts_StgNatsIntake {
 public:
  // queryAddress is where this stager answers queries, HOST:QPORT1:QPORT2, for the lease entries.
  suts_StgNatsIntake(const suts_StgNatsParams& params, std::string queryAddress);
  // Drops the subscriptions and the connection (the leases run out on their own).
  ~suts_StgNatsIntake();
  suts_StgNatsIntake(const suts_StgNatsIntake&) = delete;
  suts_StgNatsIntake& operator=(const suts_StgNatsIntake&) = delete;

  // Connects, reads the stream and opens (or creates, with the stream's replicas) the lease bucket:
  // false after one "Cannot start" line naming what failed. Writes nothing to the recovery directory.
  [[nodiscard]] bool Open();
  // Takes the leases and the records of the partitions held until stop is raised (kIntakeStopped) or a
  // lease is lost (kIntakeFenced, after a line naming the partition). Before it returns kIntakeStopped,
  // every lease held is renewed once more, so that the shipping that follows has its full validity.
  // Requires: Open succeeded; spec, recovery and handOff outlive the call.
  suts_StgIntakeEnd Run(const suts_tsspec& spec, suts_StgRecovery& recovery, suts_StgHandOff& handOff,
                        const sutl_StopNotice& stop);
  // After the orderly end has shipped everything: the floors of every lease held are written (by
  // compare-and-set, so an entry another took meanwhile stays as it is) and the stream is purged below
  // the lowest floor, so that the next holders start after them.
  void FinishShipped(suts_StgRecovery& recovery);

  // The stager id written into the entries.
  const std::string& StagerId() const { return stagerId; }

 private:
  // One partition as this stager sees it.
  struct Partition {
    suts_NatsLease lease;
    natsSubscription* subscription = nullptr;  // while held: the pull consumer from floor + 1
    uint64_t lastSequence = 0;                 // the last message taken (or the floor taken over)
    uint64_t lastDelivery = 0;                 // the consumer's delivery sequence of the last message taken
    bool caughtUp = false;                     // the last read found no message waiting after it
    int64_t idleSince = 0;                     // when the fetches began to come back empty; 0: not empty
    int64_t subscribeAfter = 0;                // no consumer is made for it before this time
    // A write that had no answer: its renewed count and start, in case it landed after all.
    uint64_t unansweredCount = 0;
    int64_t unansweredStart = 0;
  };

  // One pass over the leases: reads, creates, take-overs and renewals that are due, the consumers still
  // to make, and the purge. False once a lease held is lost (reported).
  bool StepLeases();
  // The renewals that are due, and nothing else: the one place where held leases are renewed. Called
  // before every request to the cluster that may wait (a fetch, a consumer check, a consumer made, a
  // purge), so that a cluster that answers slowly (a leader being elected) delays a renewal by one
  // request at most, never by a whole round. False once a lease held is lost (reported).
  [[nodiscard]] bool KeepLeases();
  void Read(Partition& partition, int64_t now);
  // The partition's entry as the bucket's leader holds it (uts_natsleaseread.h).
  [[nodiscard]] suts_NatsLeaseEntry ReadEntry(int partition) const;
  // Creates, takes over or renews the entry, as the lease's step says.
  void Write(Partition& partition, suts_NatsLeaseStep step, int64_t startedAt);
  // After a write the server refused or did not answer: whether the entry holds that write after all.
  bool LandedAfterAll(Partition& partition, uint64_t& revision);
  // The lease was just taken: reports it and subscribes from its floor.
  void Took(Partition& partition);
  // The lease is lost: reports it, closes the ship fence.
  void Lost(const Partition& partition, const char* why);
  // Moves the ship fence to the earliest validity of the leases held.
  void MoveFence() const;
  // Raises every held lease's floor to what the recovery writer has confirmed.
  void ConfirmFloors(suts_StgRecovery& recovery);
  // Every kPurgeEveryNanos (at once after nextPurgeAt is cleared): purges the stream below the lowest
  // floor of every partition's entry, when it rose since the last purge. One purge by sequence over
  // the whole stream, not one per subject: a purge filtered by subject was measured to remove messages
  // of other subjects once a server was killed and restarted (nats-server 2.9.10).
  void Purge();
  // Subscribes a pull consumer of the partition's subject from lastSequence + 1; false after a line.
  bool Subscribe(Partition& partition);
  // Whether the consumer just made begins where it was asked to. A consumer reads the copy of the
  // stream on its own server, and begins at that copy's first message when the one asked for is not in
  // it: a server that came back and lost its copy (nats-server 2.9.10 was seen to make such a server
  // the stream's leader before it had caught up) would pass over every message it lacks without a
  // sign. Such a consumer is dropped (after a line) and the next one is made a little later.
  [[nodiscard]] bool StartsWhereAsked(Partition& partition);
  // The consumer's state from its server: delivered, the stream sequence of its last delivery (the one
  // before its first when new), and pending, the messages waiting for it.
  [[nodiscard]] natsStatus ReadConsumer(const Partition& partition, uint64_t& delivered, uint64_t& pending) const;
  void Unsubscribe(Partition& partition);
  // After kConsumerCheckNanos of empty fetches: whether the consumer still answers, has nothing
  // waiting and the stream's leader holds nothing later of the partition (a consumer lost with its
  // server takes requests and never answers them; one on a server that came back may lag).
  [[nodiscard]] bool ConsumerSound(Partition& partition);
  // Drops the partition's consumer after a line saying why; the next lease round makes it anew from
  // the last message taken.
  void Reread(Partition& partition, const char* why);
  // Whether any lease this stager held is lost; the first found is reported.
  bool AnyLost();
  // Fetches and takes one batch of the partition's messages; the count taken, or -1 when a lease
  // ran out meanwhile (reported).
  int TakeBatch(Partition& partition);

  std::string Key(int partition) const;
  std::string Subject(int partition) const;

  const suts_StgNatsParams params;
  const std::string stagerId;
  const std::string queryAddress;
  const std::string bucket;  // <STREAM>_leases

  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  kvStore* kv = nullptr;

  std::vector<Partition> partitions;  // by partition number
  uint64_t writes = 0;                // this stager's entry writes, the renewed= of the next is one more
  uint64_t purgedBelow = 0;           // every message below this sequence was purged by this stager
  int64_t nextPurgeAt = 0;            // when Purge looks at the floors next
  suts_NatsFloors floors;
  // The ingest path and the decoder; set by Run for its duration.
  struct Taking;
  Taking* taking = nullptr;
};

#endif  // STAGER_WITH_NATS
