// Tests of the internal-error report: the exact two lines on standard error and the end by SIGINT,
// also in a process that inherited SIGINT ignored.
#include "utl_assert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

namespace {

std::string Report(const char* message, int line) {
  return std::string("\n\n >>>>>> Internal Error (Assert Failure): ") + message + " \n" + "     At file:" + __FILE__ +
         " line " + std::to_string(line) + " <<<<<<<\n\n";
}

constexpr int kReportLine = __LINE__ + 1;
[[noreturn]] void ReportError() { SUTL_INTERNAL_ERROR("queue ran dry"); }

constexpr int kAssertLine = __LINE__ + 1;
void CheckSum(int sum) { SUTL_ASSERT(sum == 2, "arithmetic"); }

TEST(InternalErrorDeathTest, ReportsMessageAndPlaceThenDiesBySigint) {
  EXPECT_EXIT(ReportError(), testing::KilledBySignal(SIGINT), testing::Eq(Report("queue ran dry", kReportLine)));
}

TEST(InternalErrorDeathTest, FailedAssertReportsAndPassingAssertDoesNot) {
  CheckSum(2);
  EXPECT_EXIT(CheckSum(3), testing::KilledBySignal(SIGINT), testing::Eq(Report("arithmetic", kAssertLine)));
}

TEST(InternalErrorDeathTest, DiesBySigintEvenWhenSigintWasIgnored) {
  EXPECT_EXIT(
      {
        signal(SIGINT, SIG_IGN);
        ReportError();
      },
      testing::KilledBySignal(SIGINT), testing::Eq(Report("queue ran dry", kReportLine)));
}

}  // namespace
