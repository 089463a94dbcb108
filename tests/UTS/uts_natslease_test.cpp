// The lease entry's text and the lease state machine, without a server: the clock is a number the test
// moves, and the server's answers are the calls the intake would make.
#include "uts_natslease.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr int64_t kSecond = 1000 * kLeaseNanosPerMilli;
const suts_NatsLeaseTiming kTiming = kNatsLeaseTiming;

suts_NatsLeaseValue Value(const std::string& owner, uint64_t floor, uint64_t renewed) {
  suts_NatsLeaseValue value;
  value.owner = owner;
  value.query = "127.0.0.1:7001:7002";
  value.floor = floor;
  value.renewed = renewed;
  return value;
}

TEST(NatsLeaseText, FormatsTheFourLinesAndReadsThemBack) {
  const suts_NatsLeaseValue value = Value("host-a:4711", 18446744073709551615ULL, 3);
  const std::string text = suts_FormatNatsLease(value);
  EXPECT_EQ(text, "owner=host-a:4711\nquery=127.0.0.1:7001:7002\nfloor=18446744073709551615\nrenewed=3\n");
  suts_NatsLeaseValue read;
  ASSERT_TRUE(suts_ParseNatsLease(text.data(), text.size(), read));
  EXPECT_EQ(read.owner, value.owner);
  EXPECT_EQ(read.query, value.query);
  EXPECT_EQ(read.floor, value.floor);
  EXPECT_EQ(read.renewed, value.renewed);
}

TEST(NatsLeaseText, RefusesEveryOtherShape) {
  const char* const refused[] = {
      "",
      "owner=a\nquery=h:1:2\nfloor=1\n",                                // a line missing
      "owner=a\nquery=h:1:2\nfloor=1\nrenewed=2",                       // no final newline
      "owner=a\nquery=h:1:2\nfloor=1\nrenewed=2\nextra=1\n",            // a line too many
      "query=h:1:2\nowner=a\nfloor=1\nrenewed=2\n",                     // out of order
      "owner=\nquery=h:1:2\nfloor=1\nrenewed=2\n",                      // empty owner
      "owner=a\tb\nquery=h:1:2\nfloor=1\nrenewed=2\n",                  // control character
      "owner=a\nquery=h:1:2\nfloor=-1\nrenewed=2\n",                    // not a whole number
      "owner=a\nquery=h:1:2\nfloor=18446744073709551616\nrenewed=2\n",  // past 64 bits
      "owner=a\nquery=h:1:2\nfloor=1 \nrenewed=2\n",                    // trailing space
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    suts_NatsLeaseValue value = Value("kept", 7, 7);
    EXPECT_FALSE(suts_ParseNatsLease(text, strlen(text), value));
    EXPECT_EQ(value.owner, "kept");  // untouched
  }
}

// Drives a lease's reads with the same entry until its next step is neither a read nor nothing.
suts_NatsLeaseStep WatchUntilAction(suts_NatsLease& lease, uint64_t revision, int64_t& now, int64_t until) {
  for (; now < until; now += kTiming.renewNanos / 10) {
    const suts_NatsLeaseStep step = lease.Next(now);
    if (step == suts_NatsLeaseStep::kRead) {
      lease.SawEntry(revision, Value("other", 5, 1), now);
    } else if (step != suts_NatsLeaseStep::kNothing) {
      return step;
    }
  }
  return suts_NatsLeaseStep::kNothing;
}

TEST(NatsLease, AnAbsentEntryIsCreatedAndThenRenewed) {
  suts_NatsLease lease(2, kTiming, true);
  ASSERT_EQ(lease.Next(0), suts_NatsLeaseStep::kRead);
  lease.SawAbsent(0);
  ASSERT_EQ(lease.Next(0), suts_NatsLeaseStep::kCreate);
  lease.Wrote(11, 0);
  EXPECT_EQ(lease.Role(), suts_NatsLeaseRole::kHeld);
  EXPECT_TRUE(lease.ValidAt(kTiming.validNanos - 1));
  EXPECT_EQ(lease.Next(kTiming.renewNanos - 1), suts_NatsLeaseStep::kNothing);
  EXPECT_EQ(lease.Next(kTiming.renewNanos), suts_NatsLeaseStep::kRenew);
  EXPECT_EQ(lease.Revision(), 11u);
}

TEST(NatsLease, AWatcherTakesOverOnlyOnceTheEntryStoodStillForTheExpiry) {
  suts_NatsLease lease(0, kTiming, true);
  int64_t now = 0;
  // The holder renews every second for a while: the watcher never steps in.
  for (uint64_t revision = 1; revision <= 20; ++revision) {
    EXPECT_EQ(WatchUntilAction(lease, revision, now, now + kTiming.renewNanos), suts_NatsLeaseStep::kNothing);
  }
  // Then the entry stands still.
  const int64_t stillSince = now;
  ASSERT_EQ(WatchUntilAction(lease, 21, now, now + 3 * kTiming.expiryNanos), suts_NatsLeaseStep::kTakeOver);
  EXPECT_GE(now - stillSince, kTiming.expiryNanos);
  EXPECT_LT(now - stillSince, kTiming.expiryNanos + kTiming.renewNanos);
  EXPECT_EQ(lease.Revision(), 21u);
  EXPECT_EQ(lease.Floor(), 5u);  // taken from the entry, where the new holder starts reading after
}

// The safety rule: whenever the holder's last renewal reached the server and however soon a watcher saw
// it, the holder is no longer valid when the watcher may take over.
TEST(NatsLease, TheHolderStopsBeforeAWatcherMayTakeOver) {
  const int64_t delays[] = {0, 1, kTiming.renewNanos / 2, 3 * kSecond, 30 * kSecond};
  for (const int64_t seenAfter : delays) {
    SCOPED_TRACE(seenAfter);
    suts_NatsLease holder(1, kTiming, true);
    holder.Wrote(7, 0);  // the renewal started at 0; the server stored it at once
    suts_NatsLease watcher(1, kTiming, true);
    int64_t now = seenAfter;
    ASSERT_EQ(WatchUntilAction(watcher, 7, now, now + 3 * kTiming.expiryNanos), suts_NatsLeaseStep::kTakeOver);
    EXPECT_FALSE(holder.ValidAt(now));
    EXPECT_GE(now - holder.ValidUntil(), kTiming.expiryNanos - kTiming.validNanos);
    EXPECT_EQ(holder.Next(now), suts_NatsLeaseStep::kNothing);
    EXPECT_EQ(holder.Role(), suts_NatsLeaseRole::kLost);
  }
}

TEST(NatsLease, UnansweredRenewalsKeepTheLeaseOnlyUntilItsValidityEnds) {
  suts_NatsLease lease(3, kTiming, true);
  lease.Wrote(4, 0);
  int64_t now = kTiming.renewNanos;
  int renewals = 0;
  while (lease.Role() == suts_NatsLeaseRole::kHeld) {
    if (lease.Next(now) == suts_NatsLeaseStep::kRenew) {
      EXPECT_TRUE(lease.ValidAt(now));
      lease.Unanswered(now);
      ++renewals;
    }
    now += kLeaseNanosPerMilli;
  }
  EXPECT_EQ(lease.Role(), suts_NatsLeaseRole::kLost);
  EXPECT_GE(now, kTiming.validNanos);
  EXPECT_LE(now, kTiming.validNanos + kLeaseNanosPerMilli);
  EXPECT_GT(renewals, 4);  // several tries before the end, not one
  // Lost is final: a late answer does not bring it back.
  lease.Wrote(5, now);
  EXPECT_EQ(lease.Role(), suts_NatsLeaseRole::kLost);
  EXPECT_FALSE(lease.ValidAt(now));
}

TEST(NatsLease, ARefusedRenewalLosesTheLeaseAtOnceAndARefusedTakeOverReadsAgain) {
  suts_NatsLease holder(0, kTiming, true);
  holder.Wrote(9, 0);
  ASSERT_EQ(holder.Next(kTiming.renewNanos), suts_NatsLeaseStep::kRenew);
  holder.Refused(kTiming.renewNanos);
  EXPECT_EQ(holder.Role(), suts_NatsLeaseRole::kLost);
  EXPECT_FALSE(holder.ValidAt(kTiming.renewNanos));

  suts_NatsLease watcher(0, kTiming, true);
  watcher.SawAbsent(0);
  ASSERT_EQ(watcher.Next(0), suts_NatsLeaseStep::kCreate);
  watcher.Refused(0);  // another created it first
  EXPECT_EQ(watcher.Role(), suts_NatsLeaseRole::kWatching);
  EXPECT_EQ(watcher.Next(0), suts_NatsLeaseStep::kRead);
}

TEST(NatsLease, AStagerThatDoesNotWantThePartitionOnlyReadsIt) {
  suts_NatsLease lease(5, kTiming, false);
  int64_t now = 0;
  EXPECT_EQ(WatchUntilAction(lease, 3, now, 5 * kTiming.expiryNanos), suts_NatsLeaseStep::kNothing);
  lease.SawAbsent(now);
  EXPECT_NE(lease.Next(now), suts_NatsLeaseStep::kCreate);
}

TEST(NatsLease, TheFloorNeverGoesDown) {
  suts_NatsLease lease(0, kTiming, true);
  lease.SawEntry(1, Value("a", 100, 1), 0);
  lease.SawEntry(2, Value("a", 40, 2), 1);
  EXPECT_EQ(lease.Floor(), 100u);
  lease.RaiseFloor(90);
  EXPECT_EQ(lease.Floor(), 100u);
  lease.RaiseFloor(120);
  EXPECT_EQ(lease.Floor(), 120u);
}

TEST(NatsLeaseDeathTest, ATimingThatCannotFenceIsAnInternalError) {
  const suts_NatsLeaseTiming wrong = {kTiming.validNanos, kTiming.expiryNanos, kTiming.renewNanos};
  EXPECT_DEATH(suts_NatsLease(0, wrong, true), "renew within its validity");
}

}  // namespace
