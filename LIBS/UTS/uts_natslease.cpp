// The lease entry's text and the lease state machine: reads every renewal interval while watching,
// a create or a take-over when the entry is absent or has stood still for the expiry, renewals while
// held, and the end of the validity that fences the holder.
#include "uts_natslease.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "utl_assert.h"
#include "uts_partition.h"

namespace {

// Writes and parses the lease text, and decides from reads, write results and times what to do
// next about a lease. The caller asks Next for a step, carries it out and reports the outcome
// through SawAbsent, SawEntry, Wrote, Refused or Unanswered; without a report a due step is simply
// returned again. The role goes from watching to held to lost and never back. These key strings
// serve both the formatter and the parser, so the two agree on the field names.
const std::string kOwnerKey = std::string(kLeaseOwnerField) + "=";
const std::string kQueryKey = std::string(kLeaseQueryField) + "=";
const std::string kFloorKey = std::string(kLeaseFloorField) + "=";
const std::string kRenewedKey = std::string(kLeaseRenewedField) + "=";

// After a write without an answer, the next try comes this much sooner than a renewal interval.
constexpr int64_t kRetryDivisor = 4;

// Reads the line "KEY...\n" at text[at..length): its value into out, at past the '\n'.
bool ReadLine(const char* text, size_t length, size_t& at, const std::string& key, std::string& out) {
  const size_t keyLength = key.size();
  // The length is tested first to keep memcmp inside the text. It relies on at never passing
  // length, so the subtraction cannot wrap.
  if (length - at < keyLength || memcmp(text + at, key.data(), keyLength) != 0) return false;
  const char* start = text + at + keyLength;
  const char* end = static_cast<const char*>(memchr(start, '\n', length - at - keyLength));
  if (end == nullptr) return false;
  out.assign(start, static_cast<size_t>(end - start));
  at = static_cast<size_t>(end - text) + 1;
  return true;
}

bool IsText(const std::string& value) {
  if (value.empty()) return false;
  // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8, would be negative and
  // be refused as control characters.
  for (const char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool ReadNumber(const std::string& text, uint64_t& out) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits. A larger 20-digit number passes
  // here and is caught by ERANGE below. The digit check refuses the signs and leading spaces that
  // strtoull would accept.
  if (text.empty() || text.size() > 20) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // strtoull sets errno on overflow but does not clear it on success.
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = strtoull(text.c_str(), &end, 10);
  if (errno == ERANGE || *end != '\0') return false;
  out = value;
  return true;
}

}  // namespace

std::string suts_FormatNatsLease(const suts_NatsLeaseValue& value) {
  return kOwnerKey + value.owner + "\n" + kQueryKey + value.query + "\n" + kFloorKey + std::to_string(value.floor) +
         "\n" + kRenewedKey + std::to_string(value.renewed) + "\n";
}

bool suts_ParseNatsLease(const char* text, size_t length, suts_NatsLeaseValue& value) {
  size_t at = 0;
  std::string owner;
  std::string query;
  std::string floor;
  std::string renewed;
  suts_NatsLeaseValue read;
  // The position at runs through the four reads, so the order of the lines is fixed, and at !=
  // length refuses anything after them. The caller's value is written only when every check has
  // passed.
  if (!ReadLine(text, length, at, kOwnerKey, owner) || !ReadLine(text, length, at, kQueryKey, query) ||
      !ReadLine(text, length, at, kFloorKey, floor) || !ReadLine(text, length, at, kRenewedKey, renewed) ||
      at != length || !IsText(owner) || !IsText(query) || !ReadNumber(floor, read.floor) ||
      !ReadNumber(renewed, read.renewed)) {
    return false;
  }
  read.owner = owner;
  read.query = query;
  value = read;
  return true;
}

suts_NatsLease::suts_NatsLease(int leasePartition, const suts_NatsLeaseTiming& leaseTiming, bool wanted)
    : partition(leasePartition), timing(leaseTiming), wantsIt(wanted) {
  SUTL_ASSERT(timing.renewNanos < timing.validNanos && timing.validNanos < timing.expiryNanos,
              "the lease timing must renew within its validity and end it before the expiry");
}

suts_NatsLeaseStep suts_NatsLease::Next(int64_t now) {
  switch (role) {
    case suts_NatsLeaseRole::kLost: return suts_NatsLeaseStep::kNothing;
    case suts_NatsLeaseRole::kHeld:
      // Tested before the renewal, so a holder that wakes too late gives up instead of renewing.
      // With the default timing a write started at 0 s is due for renewal at 1 s and lapses at 16
      // s.
      if (now >= validUntil) {
        role = suts_NatsLeaseRole::kLost;
        validUntil = 0;
        CheckInvariants();
        return suts_NatsLeaseStep::kNothing;
      }
      return now >= nextActionAt ? suts_NatsLeaseStep::kRenew : suts_NatsLeaseStep::kNothing;
    case suts_NatsLeaseRole::kWatching: break;
  }
  // Until a read has answered, nothing is known of the entry, so neither a create nor a take-over
  // is offered.
  if (!seen) return now >= nextActionAt ? suts_NatsLeaseStep::kRead : suts_NatsLeaseStep::kNothing;
  if (wantsIt && absent) return suts_NatsLeaseStep::kCreate;
  // Does not wait for nextActionAt. With the default timing, a revision first seen at 5 s and
  // still there at 25 s is taken over.
  if (wantsIt && now - revisionSince >= timing.expiryNanos) return suts_NatsLeaseStep::kTakeOver;
  return now >= nextActionAt ? suts_NatsLeaseStep::kRead : suts_NatsLeaseStep::kNothing;
}

void suts_NatsLease::SawAbsent(int64_t now) {
  if (role != suts_NatsLeaseRole::kWatching) return;
  seen = true;
  absent = true;
  // An entry that appears later then differs from this revision and starts a fresh expiry count.
  revision = 0;
  nextActionAt = now + timing.renewNanos;
}

void suts_NatsLease::SawEntry(uint64_t entryRevision, const suts_NatsLeaseValue& value, int64_t now) {
  if (role != suts_NatsLeaseRole::kWatching) return;
  // The expiry counts from the first read of this revision; a read that failed in between changes nothing.
  if (entryRevision != revision) revisionSince = now;
  seen = true;
  absent = false;
  revision = entryRevision;
  RaiseFloor(value.floor);
  nextActionAt = now + timing.renewNanos;
}

void suts_NatsLease::Wrote(uint64_t entryRevision, int64_t startedAt) {
  if (role == suts_NatsLeaseRole::kLost) return;
  role = suts_NatsLeaseRole::kHeld;
  revision = entryRevision;
  // Counted from the start of the write, not its answer: the server may have stored it at any
  // moment in between, and a watcher's expiry count may already be running.
  validUntil = startedAt + timing.validNanos;
  nextActionAt = startedAt + timing.renewNanos;
  CheckInvariants();
}

void suts_NatsLease::Refused(int64_t now) {
  if (role == suts_NatsLeaseRole::kHeld) {
    role = suts_NatsLeaseRole::kLost;
    validUntil = 0;
  } else if (role == suts_NatsLeaseRole::kWatching) {
    // Forces an immediate read before another create or take-over. revisionSince is kept, so the
    // expiry count goes on if the revision proves unchanged.
    seen = false;
    nextActionAt = now;
  }
  CheckInvariants();
}

void suts_NatsLease::Unanswered(int64_t now) {
  // With a renewal interval of 1000 ms the retry comes after 250 ms. A watcher cannot tell whether
  // its write was stored, so it reads first; a holder keeps its validUntil.
  const int64_t retryAt = now + timing.renewNanos / kRetryDivisor;
  if (role == suts_NatsLeaseRole::kWatching) seen = false;
  nextActionAt = retryAt;
}

void suts_NatsLease::CheckInvariants() const {
  SUTL_ASSERT(role != suts_NatsLeaseRole::kHeld || revision != 0, "a held lease has the revision it wrote");
  SUTL_ASSERT(role == suts_NatsLeaseRole::kHeld || validUntil == 0, "only a held lease has a validity");
}
