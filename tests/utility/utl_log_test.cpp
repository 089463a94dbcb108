// Tests of the log function: the plain form's exact bytes, the JSON form's shape and escaping, the level
// filter and the parsers of the two settings.
#include "utl_log.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "json_log_line.h"
#include "stderr_capture.h"

namespace {

// Puts the defaults back after each test, as the settings are process-wide.
class LogTest : public testing::Test {
 protected:
  // GoogleTest calls this even when an ASSERT has ended the test body early, so a failed test
  // cannot pass its level or format on to the next one.
  void TearDown() override {
    sutl_SetLogLevel(sutl_LogLevel::kInfo);
    sutl_SetLogFormat(sutl_LogFormat::kPlain);
  }
};

// The tag is passed but must not show up in plain output: " TShp: Starting.." is logged under
// "TMain" and comes back unchanged. The text without a newline shows that none is added.
TEST_F(LogTest, PlainFormWritesTheTextByteForByte) {
  // Must outlive kCases, which keeps only the pointer from c_str(). With its newline the text is
  // 5001 bytes.
  const std::string longLine = std::string(5000, 'x') + "\n";
  const struct {
    const char* text;
  } kCases[] = {
      {"TMain: Ready: data 1 2\n"},
      {" TShp: Starting..\n"},
      {"\n\n >>>>>> Internal Error (Assert Failure): x \n     At file:f line 1 <<<<<<<\n\n"},
      {"no newline at the end"},
      {"quote \" backslash \\ tab \t\n"},
      {longLine.c_str()},  // past the stack buffer
  };
  for (const auto& c : kCases) {
    // A fresh capture for each case, so the comparison sees only that case's output.
    StderrCapture err;
    sutl_Log(sutl_LogLevel::kInfo, "TMain", "%s", c.text);
    EXPECT_EQ(err.Take(), c.text);
  }
}

TEST_F(LogTest, PlainFormFormatsLikePrintfAndKeepsErrno) {
  StderrCapture err;
  errno = EADDRINUSE;
  // strerror(errno) is evaluated before the call, so the message uses the value set above. The
  // check right after it shows that logging left errno alone. The doubled colon in the expected
  // text is one from the argument and one from the format.
  sutl_Log(sutl_LogLevel::kError, "TMain", "%s: %s\n", "Socket open failed:", strerror(errno));
  EXPECT_EQ(errno, EADDRINUSE);
  sutl_Log(sutl_LogLevel::kInfo, "TOrg", "TOrg: Total recs absorbed %lu delta %d  \n", 12UL, -3);
  EXPECT_EQ(err.Take(),
            "Socket open failed:: Address already in use\n"
            "TOrg: Total recs absorbed 12 delta -3  \n");
}

// The expected text comes from perror itself, so the test does not depend on the C library's
// wording. Prefixes that already end in a colon, space or newline must be kept as they are, before
// the separator that perror adds.
TEST_F(LogTest, ErrnoLineIsWhatPerrorWrites) {
  const char* const kWhats[] = {"Socket Receiver:", "sutl_FileWrite error: ", "\n ", "Query poll failed:"};
  for (const int error : {EADDRINUSE, EPIPE, 0}) {
    for (const char* what : kWhats) {
      std::string expected;
      {
        // The inner scope ends this capture before the second one starts.
        StderrCapture err;
        errno = error;
        perror(what);
        expected = err.Take();
      }
      StderrCapture err;
      // Set again after the capture is in place, because perror and the capture's own calls may
      // have changed errno.
      errno = error;
      sutl_LogErrno(sutl_LogLevel::kError, "TQry", what);
      EXPECT_EQ(errno, error);
      EXPECT_EQ(err.Take(), expected) << what;
    }
  }
}

TEST_F(LogTest, JsonFormWritesOneObjectPerLine) {
  sutl_SetLogFormat(sutl_LogFormat::kJson);
  const struct {
    sutl_LogLevel level;
    const char* tag;
    const char* text;
    const char* body;  // the line after the time field
  } kCases[] = {
      {sutl_LogLevel::kInfo, "TMain", "TMain: Ready\n", R"("level":"info","thread":"TMain","message":"TMain: Ready"})"},
      {sutl_LogLevel::kError, "TRcv", "no newline", R"("level":"error","thread":"TRcv","message":"no newline"})"},
      {sutl_LogLevel::kWarning, "TShp", "a \"b\" c\\d\n",
       R"("level":"warning","thread":"TShp","message":"a \"b\" c\\d"})"},
      {sutl_LogLevel::kDebug, "TOrg", "tab\there\x01\x1f\nnext\n\n",
       R"("level":"debug","thread":"TOrg","message":"tab\u0009here\u0001\u001f\u000anext"})"},
      {sutl_LogLevel::kError, "", "\n\n >>>>>> x \n",
       R"("level":"error","thread":"","message":"\u000a\u000a >>>>>> x "})"},
      {sutl_LogLevel::kInfo, "TQry", "caf\xc3\xa9 \x7f\n",
       "\"level\":\"info\",\"thread\":\"TQry\",\"message\":\"caf\xc3\xa9 \x7f\"}"},
  };
  // At the default level, info, the kDebug case would write nothing.
  sutl_SetLogLevel(sutl_LogLevel::kDebug);
  for (const auto& c : kCases) {
    StderrCapture err;
    sutl_Log(c.level, c.tag, "%s", c.text);
    const std::string line = err.Take();
    // Stops here on empty output, since back() on an empty string is undefined.
    ASSERT_FALSE(line.empty()) << c.text;
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_EQ(AfterJsonTimeField(line), std::string(c.body) + "\n");
  }
}

TEST_F(LogTest, JsonFormCarriesALongMessageWhole) {
  sutl_SetLogFormat(sutl_LogFormat::kJson);
  const std::string quotes(3000, '"');  // each becomes two bytes: past the stack buffer twice over
  StderrCapture err;
  sutl_Log(sutl_LogLevel::kInfo, "TMain", "%s\n", quotes.c_str());
  std::string escaped;
  // Appends a backslash and a quote, so 3000 quotes become 6000 bytes.
  for (size_t i = 0; i < quotes.size(); ++i) escaped += "\\\"";
  EXPECT_EQ(AfterJsonTimeField(err.Take()), R"("level":"info","thread":"TMain","message":")" + escaped + "\"}\n");
}

TEST_F(LogTest, MessagesBelowTheSetLevelAreNotWritten) {
  const sutl_LogLevel kLevels[] = {sutl_LogLevel::kError, sutl_LogLevel::kWarning, sutl_LogLevel::kInfo,
                                   sutl_LogLevel::kDebug};
  const struct {
    sutl_LogLevel set;
    const char* written;
  } kCases[] = {
      {sutl_LogLevel::kError, "E"},
      {sutl_LogLevel::kWarning, "EW"},
      {sutl_LogLevel::kInfo, "EWI"},
      {sutl_LogLevel::kDebug, "EWID"},
  };
  const char kLetters[] = "EWID";
  for (const auto& c : kCases) {
    sutl_SetLogLevel(c.set);
    StderrCapture err;
    // kLevels and kLetters run in parallel, most severe first, so the output is a prefix of
    // "EWID": with kWarning set, 'E' and 'W' pass and 'I' and 'D' are dropped, giving "EW".
    for (int i = 0; i < 4; ++i) sutl_Log(kLevels[i], "TMain", "%c", kLetters[i]);
    EXPECT_EQ(err.Take(), c.written);
  }
}

// Names must match in full and in lower case: "INFO", "warn" and "info " with its trailing space
// are all refused.
TEST_F(LogTest, ParsersTakeTheNamesAndRefuseTheRest) {
  const struct {
    const char* text;
    bool ok;
    sutl_LogLevel level;
  } kLevelCases[] = {
      {"error", true, sutl_LogLevel::kError}, {"warning", true, sutl_LogLevel::kWarning},
      {"info", true, sutl_LogLevel::kInfo},   {"debug", true, sutl_LogLevel::kDebug},
      {"INFO", false, sutl_LogLevel::kDebug}, {"warn", false, sutl_LogLevel::kDebug},
      {"", false, sutl_LogLevel::kDebug},     {"info ", false, sutl_LogLevel::kDebug},
  };
  for (const auto& c : kLevelCases) {
    // The starting value is also what the refused cases expect, which shows that a failed parse
    // leaves the caller's variable untouched.
    sutl_LogLevel level = sutl_LogLevel::kDebug;
    EXPECT_EQ(sutl_ParseLogLevel(c.text, &level), c.ok) << c.text;
    EXPECT_EQ(level, c.level) << c.text;
  }
  const struct {
    const char* text;
    bool ok;
    sutl_LogFormat format;
  } kFormatCases[] = {
      {"plain", true, sutl_LogFormat::kPlain}, {"json", true, sutl_LogFormat::kJson},
      {"JSON", false, sutl_LogFormat::kJson},  {"text", false, sutl_LogFormat::kJson},
      {"", false, sutl_LogFormat::kJson},
  };
  for (const auto& c : kFormatCases) {
    // Same scheme as for the levels: refused names must leave kJson in place, and "plain" must
    // replace it.
    sutl_LogFormat format = sutl_LogFormat::kJson;
    EXPECT_EQ(sutl_ParseLogFormat(c.text, &format), c.ok) << c.text;
    EXPECT_EQ(format, c.format) << c.text;
  }
}

}  // namespace
