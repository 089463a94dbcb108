// The lease of one stream partition, as one stager sees it: the entry's text form, and the state machine
// that decides when this stager may create, take over or renew the entry and until when it may act as
// the partition's owner. It knows nothing of the server: the intake feeds it what it read and what its
// writes answered, with the monotonic time of each, and does what it says. The timing keeps a stager
// that was cut off (paused, or unable to reach the cluster) from taking a record or shipping after
// another may have taken the lease over.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

// The lease timing in nanoseconds of the monotonic clock. A holder renews every renewNanos and acts as
// owner until validNanos after the start of its last renewal that succeeded; a watcher takes an entry
// over once it has seen it unchanged for expiryNanos. Invariant: renewNanos < validNanos < expiryNanos,
// so that a holder stops (expiryNanos - validNanos) before anyone may take its lease, even when its
// renewal reached the server at once and the watcher saw it at once.
struct suts_NatsLeaseTiming {
  int64_t expiryNanos;
  int64_t validNanos;
  int64_t renewNanos;
};

// The default timing. The validity has to outlast the time the lease bucket's stream goes without a
// leader when the server leading it dies, or killing one server fences every owner: 4 to 6 s on a
// quiet machine, 6.7 s seen on a loaded one, so sixteen seconds of validity. Renewal every second
// leaves a holder fifteen tries before it stops; the four seconds between validity and expiry cover
// the drift between the two stagers' clocks and a write still in flight when the holder stops. The
// price is the take-over: a standby reads on twenty seconds after an owner died.
constexpr int64_t kLeaseNanosPerMilli = 1000000;
constexpr suts_NatsLeaseTiming kNatsLeaseTiming = {20000 * kLeaseNanosPerMilli, 16000 * kLeaseNanosPerMilli,
                                                   1000 * kLeaseNanosPerMilli};

// One entry's value, the lines "owner=ID\nquery=HOST:QPORT1:QPORT2\nfloor=SEQ\nrenewed=COUNT\n" (the
// field names are uts_partition.h's, the format is in docs/protocols.md).
struct suts_NatsLeaseValue {
  std::string owner;     // the holder's stager id: no control characters, not empty
  std::string query;     // where the holder answers queries, HOST:QPORT1:QPORT2
  uint64_t floor = 0;    // every record of the partition up to this stream sequence is confirmed
  uint64_t renewed = 0;  // the holder's count of its writes of the entry, from 1
};

// The value's text, in the order above.
std::string suts_FormatNatsLease(const suts_NatsLeaseValue& value);
// Reads a value's text: exactly the four lines, in order, each ended by '\n', owner and query not empty
// and without control characters, floor and renewed whole decimal numbers. False on anything else.
[[nodiscard]] bool suts_ParseNatsLease(const char* text, size_t length, suts_NatsLeaseValue& value);

// Where a stager stands with one partition.
enum class suts_NatsLeaseRole {
  kWatching,  // another holds it, or nobody: the stager reads the entry and waits for its turn
  kHeld,      // this stager holds it and may take and ship its records while it is valid
  kLost,      // this stager held it and no longer may; final
};

// What the intake should do next for the partition.
enum class suts_NatsLeaseStep {
  kNothing,   // wait for the next read or renewal time
  kRead,      // read the entry (watching: every renewNanos)
  kCreate,    // create the absent entry (a create fails when the entry exists)
  kTakeOver,  // write the entry over Revision() by compare-and-set
  kRenew,     // write the held entry over Revision() by compare-and-set
};

// The main thread's, as the intake's is; every member is that thread's.
// Invariants:
//   1. role == kHeld implies revision != 0 (a held entry has the revision this stager wrote).
//   2. validUntil is 0 unless role == kHeld.
//   3. floor never decreases.
class suts_NatsLease {
 public:
  // wantsIt: whether the stager tries to take the partition (its own partitions, or any for a standby);
  // without it the lease is never taken, only read.
  suts_NatsLease(int partition, const suts_NatsLeaseTiming& timing, bool wantsIt);

  // The next step at now. A held lease that is past its validity turns kLost here.
  [[nodiscard]] suts_NatsLeaseStep Next(int64_t now);
  // A read found no entry (never written, or deleted) at now.
  void SawAbsent(int64_t now);
  // A read found the entry at revision with value (a watcher's read; a holder does not read).
  void SawEntry(uint64_t entryRevision, const suts_NatsLeaseValue& value, int64_t now);
  // This stager's create or compare-and-set, started at startedAt, wrote revision: it holds the lease,
  // valid until startedAt + validNanos.
  void Wrote(uint64_t entryRevision, int64_t startedAt);
  // The server refused the create or compare-and-set: the entry is not what this stager saw. A holder
  // has lost the lease; a watcher reads again.
  void Refused(int64_t now);
  // The write had no answer in time (the cluster unreachable, a leader being elected): a holder stays
  // valid until its validity ends and tries again at the next renewal time.
  void Unanswered(int64_t now);

  // Whether this stager may take and ship the partition's records at now.
  [[nodiscard]] bool ValidAt(int64_t now) const { return role == suts_NatsLeaseRole::kHeld && now < validUntil; }
  suts_NatsLeaseRole Role() const { return role; }
  // Whether the stager tries to take the partition.
  bool Wanted() const { return wantsIt; }
  int Partition() const { return partition; }
  // The revision to write over (0 when the entry was absent).
  uint64_t Revision() const { return revision; }
  // The confirmed floor: what the entry held when taken, raised by RaiseFloor.
  uint64_t Floor() const { return floor; }
  // Raises the floor to confirmed when that is higher (the intake's confirmations).
  void RaiseFloor(uint64_t confirmed) {
    if (confirmed > floor) floor = confirmed;
  }
  // The monotonic time until which the holder is valid (0 unless held).
  int64_t ValidUntil() const { return validUntil; }

 private:
  void CheckInvariants() const;

  const int partition;
  const suts_NatsLeaseTiming timing;
  const bool wantsIt;
  suts_NatsLeaseRole role = suts_NatsLeaseRole::kWatching;
  bool seen = false;          // whether any read has answered yet
  bool absent = false;        // the last read found no entry
  uint64_t revision = 0;      // the entry's revision as last read or written
  int64_t revisionSince = 0;  // when this stager first saw the entry at revision (watching)
  int64_t nextActionAt = 0;   // when the next read or renewal is due
  int64_t validUntil = 0;     // held: the end of the validity
  uint64_t floor = 0;
};
