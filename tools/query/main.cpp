// stager-query: a query client of the stager. Connects to both query ports, sends range queries (one
// from the command line, or one per line of standard input) and prints the records of each reply as
// CSV in the order received.
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "peer_bytes.h"
#include "peer_csv.h"
#include "peer_exit.h"
#include "peer_frame.h"
#include "peer_number.h"
#include "peer_options.h"
#include "peer_query.h"
#include "peer_signals.h"
#include "peer_socket.h"
#include "peer_spec.h"
#include "peer_version.h"
#include "query_lines.h"
#include "query_nats.h"
#include "utl_log.h"

namespace {

constexpr size_t kReplyReadBytes = 1 << 20;
constexpr size_t kQueryColumns = 3;      // KEY,FROM,TO
constexpr size_t kArgsWithoutQuery = 4;  // SPECFILE HOST QPORT1 QPORT2
constexpr size_t kArgsWithQuery = 7;     // ... KEY FROM TO
constexpr size_t kArgsRouted = 4;        // SPECFILE KEY FROM TO, with --nats
constexpr long kMillisPerSecond = 1000;
// --timeout: the default, and the longest accepted (a day).
constexpr const char* kDefaultTimeoutText = "5";
constexpr double kMaxTimeoutSeconds = 86400;

const char kUsage[] =
    "Usage: stager-query SPECFILE HOST QPORT1 QPORT2 [KEY FROM TO]\n"
    "Asks the stager for the records of one key whose times lie from FROM to TO (inclusive, in\n"
    "microseconds), among those it still holds in its open time buckets. Connects to QPORT1 (requests)\n"
    "and QPORT2 (replies). Without KEY FROM TO it sends one query per line of standard input, written\n"
    "KEY,FROM,TO. Prints the records as CSV lines key,time,value1,... in the order received; a query\n"
    "that matches nothing prints nothing.\n"
    "Options:\n"
    "  --timeout SECONDS  give up when connecting, or the reply to a query, takes longer than SECONDS\n"
    "                     (default 5; fractions such as 0.5 allowed)\n"
    "  -h, --help         show this text\n"
    "  --version          show the version\n"
    "  (an option's value may also follow an equals sign: --name=VALUE)\n"
    "Exit status: 0 every query answered; 1 some input lines were bad and skipped (each is reported\n"
    "with its line number); 2 an error (arguments, spec file, connection, a broken reply, no reply\n"
    "within the time-out).\n";

// Arguments and input lines both go through this one parser, so they accept the same forms of a
// time. It reports nothing itself: ParseRange logs an error, AskFromInput a skipped line.
bool ParseTime(const char* text, size_t len, uint64_t& time) { return PeerParseUInt64(text, len, time); }

// The FROM and TO of a query given as arguments; false after the line that says they are not times.
bool ParseRange(const char* from, const char* to, uint64_t& fromTime, uint64_t& toTime) {
  if (ParseTime(from, strlen(from), fromTime) && ParseTime(to, strlen(to), toTime)) return true;
  sutl_Log(sutl_LogLevel::kError, kQueryTool,
           "stager-query: FROM and TO must be non-negative numbers of microseconds\n");
  return false;
}

// kBadQuery means nothing was sent, so the connections are still in step and the next query can
// follow. After kFailed a reply may be outstanding or half read, so no further query may use the
// link.
enum AskResult { kAnswered, kBadQuery, kFailed };

// The stager's query connections as this client uses them.
struct QueryLink {
  // The link owns nothing. Its pointers and the request socket belong to objects in Run or its
  // callers, which have to outlive it.
  const char* host;
  long replyPort;
  long timeoutMillis;  // each query's send and reply
  PeerSignals* signals;
  int requestSock;
  PeerFrameReader* replies;
};

// "stager-query: no reply from the stager at HOST:QPORT2 within S s (--timeout)".
void ReportTimeOut(const QueryLink& link, const PeerDeadline& deadline) {
  // Ask calls this for a send that timed out as well as for a missing reply, and the message names
  // the reply port in both cases.
  sutl_Log(sutl_LogLevel::kError, kQueryTool,
           "stager-query: no reply from the stager at %s:%ld within %s (--timeout)\n", link.host, link.replyPort,
           deadline.LengthText().c_str());
}

// Sends one range query and prints its reply. A query that cannot be encoded gives kBadQuery with the
// reason in error and sends nothing; a connection or reply error, or no reply within the time-out,
// gives kFailed (reported).
AskResult Ask(const suts_tsspec& spec, const QueryLink& link, const std::string& key, uint64_t fromTime,
              uint64_t toTime, std::string& error) {
  PeerBuffer frame;
  const size_t start = PeerBeginFrame(frame);
  // A return here drops the unfinished frame before any byte reaches the socket, which is what
  // lets the caller skip the query and go on.
  if (!PeerAppendQueryRequest(frame, spec, key, fromTime, toTime, error)) return kBadQuery;
  PeerEndFrame(frame, start);
  // One deadline covers both the send and the reply: with 5 s, a send that takes 2 s leaves 3 s
  // for the reply. Each query starts its own, so a long input is not limited as a whole.
  const PeerDeadline deadline = PeerDeadline::AfterMillis(link.timeoutMillis);
  const PeerWaitEnd sent = PeerSendWatched(link.requestSock, frame.Data(), frame.Size(), link.signals, deadline, error);
  if (sent == PeerWaitEnd::kTimedOut) {
    ReportTimeOut(link, deadline);
    return kFailed;
  }
  if (sent != PeerWaitEnd::kReady) {
    sutl_Log(sutl_LogLevel::kError, kQueryTool, "stager-query: sending the query failed: %s\n", error.c_str());
    return kFailed;
  }
  const unsigned char* payload = nullptr;
  uint32_t len = 0;
  int got = link.replies->Next(payload, len, error, deadline);
  if (got == kPeerFrameTimedOut) {
    ReportTimeOut(link, deadline);
    return kFailed;
  }
  // An orderly end of the connection has its own text; for other failures the reader's error is
  // printed.
  if (got != kPeerFrameArrived) {
    sutl_Log(sutl_LogLevel::kError, kQueryTool, "stager-query: no reply: %s\n",
             got == kPeerFrameEnd ? "the stager closed the reply connection" : error.c_str());
    return kFailed;
  }
  long records = 0;
  std::string csv;
  // The whole reply is decoded into csv before anything is printed, so a broken reply puts none of
  // its records on standard output.
  if (!PeerDecodeQueryReply(payload, len, spec, &csv, records, error)) {
    sutl_Log(sutl_LogLevel::kError, kQueryTool, "stager-query: %s\n", error.c_str());
    return kFailed;
  }
  // Flushing after each reply lets a program that reads the output through a pipe see one answer
  // before it sends the next query. It also brings out write errors here, among them EPIPE, since
  // SIGPIPE is ignored. A reply without records writes 0 of 0 bytes and passes.
  if (fwrite(csv.data(), 1, csv.size(), stdout) != csv.size() || fflush(stdout) != 0) {
    sutl_Log(sutl_LogLevel::kError, kQueryTool, "stager-query: writing the results failed: %s\n", strerror(errno));
    return kFailed;
  }
  return kAnswered;
}

// One query per line of standard input; a bad line is reported and skipped.
int AskFromInput(const suts_tsspec& spec, const QueryLink& link) {
  QueryLines lines(STDIN_FILENO, link.signals);
  std::string line;
  long lineNumber = 0;
  long badLines = 0;
  std::vector<std::string> fields;
  std::string error;
  AskResult result = kAnswered;
  int got = 0;
  // result is tested first, so no further line is read, or waited for, once a query has failed.
  // got then keeps the value of the last read: 0 at the end of the input, negative when reading
  // failed.
  while (result != kFailed && (got = lines.Next(line)) > 0) {
    ++lineNumber;
    const size_t len = line.size();
    if (len == 0) continue;
    size_t count = 0;
    uint64_t fromTime = 0;
    uint64_t toTime = 0;
    // Each line counts as bad until Ask says otherwise, so the two parse failures below only need
    // to set error.
    result = kBadQuery;
    // The column count is checked before the times are parsed, so fields[1] and fields[2] are read
    // only when three columns exist.
    if (PeerCsvSplit(line.data(), len, fields, count) != kPeerCsvOk || count != kQueryColumns) {
      error = "expected KEY,FROM,TO";
    } else if (!ParseTime(fields[1].data(), fields[1].size(), fromTime) ||
               !ParseTime(fields[2].data(), fields[2].size(), toTime)) {
      error = "FROM and TO must be non-negative numbers of microseconds";
    } else {
      result = Ask(spec, link, fields[0], fromTime, toTime, error);
    }
    if (result == kBadQuery) {
      sutl_Log(sutl_LogLevel::kWarning, kQueryTool, "stager-query: line %ld: %s; skipped\n", lineNumber, error.c_str());
      ++badLines;
    }
  }
  // A failed query or read outranks bad lines: the exit status is then kPeerExitError however many
  // lines were skipped before.
  if (result == kFailed || got < 0) return kPeerExitError;
  if (badLines > 0) {
    sutl_Log(sutl_LogLevel::kWarning, kQueryTool, "stager-query: %ld bad lines skipped\n", badLines);
    return kPeerExitBadLines;
  }
  return kPeerExitOk;
}

// The command line: the positional arguments and the options.
struct QueryArgs {
  std::vector<const char*> positional;
  // Stays 0 until main has put the --timeout text through ParseTimeout, which has to happen before
  // Run uses it.
  long timeoutMillis = 0;
#if STAGER_WITH_NATS
  QueryNatsOptions nats;
#endif
};

// Where the query goes, and the one query of the command line (key null: one per input line).
struct QueryTarget {
  // host and key are borrowed, from the command line or from RunRouted's owner, and must stay
  // valid until Run returns.
  const char* host;
  long port1;
  long port2;
  const char* key;
  uint64_t fromTime;
  uint64_t toTime;
};

int Run(const suts_tsspec& spec, const QueryArgs& args, const QueryTarget& target, PeerSignals& signals) {
  std::string error;
  PeerSocketPair connections;  // the first carries the requests, the second the replies
  const char* host = target.host;
  const long port2 = target.port2;
  // The deadline starts here and is shared by both connects, so the pair together gets one
  // time-out. The queries that follow each get a new one.
  if (!PeerConnectPair(host, target.port1, port2, connections, error,
                       PeerConnectWatch{&signals, PeerDeadline::AfterMillis(args.timeoutMillis)})) {
    sutl_Log(sutl_LogLevel::kError, kQueryTool, "stager-query: %s\n", error.c_str());
    return kPeerExitError;
  }
  PeerFrameReader replies(connections.second, kReplyReadBytes, &signals);
  const QueryLink link = {host, port2, args.timeoutMillis, &signals, connections.first, &replies};
  // connections, replies and link all live in this call, so both ways of asking have to finish
  // before it returns and the sockets close.
  if (target.key == nullptr) return AskFromInput(spec, link);
  AskResult result = Ask(spec, link, target.key, target.fromTime, target.toTime, error);
  // Ask has already reported a kFailed, but leaves a kBadQuery to its caller. With a single query
  // there is no line to skip, so this too ends as kPeerExitError and not as kPeerExitBadLines.
  if (result == kBadQuery) sutl_Log(sutl_LogLevel::kError, kQueryTool, "stager-query: %s\n", error.c_str());
  return result == kAnswered ? kPeerExitOk : kPeerExitError;
}

// Reads --timeout SECONDS into millis.
bool ParseTimeout(const char* text, long& millis) {
  double seconds = 0;
  // Written as !(seconds > 0) so that NaN is refused too, because every comparison with NaN is
  // false.
  if (!PeerParseFloat64(text, strlen(text), seconds) || !(seconds > 0) || seconds > kMaxTimeoutSeconds) {
    sutl_Log(sutl_LogLevel::kError, kQueryTool,
             "stager-query: --timeout needs a number of seconds above 0 and at most %g, not \"%s\"\n",
             kMaxTimeoutSeconds, text);
    return false;
  }
  // Rounding up keeps a tiny time-out from becoming 0: 0.0001 s is 0.1 ms and gives 1, while 0.25
  // s gives exactly 250. The largest value, 86400 s, gives 86400000, which fits even a 32-bit
  // long.
  millis = static_cast<long>(ceil(seconds * kMillisPerSecond));
  return true;
}

#if STAGER_WITH_NATS
// stager-query --nats: SPECFILE KEY FROM TO, asked of the stager that owns the key's partition.
int RunRouted(const QueryArgs& args, PeerSignals& signals) {
  const std::vector<const char*>& positional = args.positional;
  if (positional.size() != kArgsRouted) {
    sutl_Log(sutl_LogLevel::kError, kQueryTool,
             "stager-query: expected SPECFILE KEY FROM TO with --nats, got %zu arguments (see --help)\n",
             positional.size());
    return kPeerExitError;
  }
  uint64_t fromTime = 0;
  uint64_t toTime = 0;
  if (!ParseRange(positional[2], positional[3], fromTime, toTime)) return kPeerExitError;
  suts_tsspec spec{};
  if (!PeerLoadSpec(spec, positional[0], "stager-query")) return kPeerExitError;
  // A trial encoding that is never sent: a key that does not suit the spec is reported before the
  // owner is looked up or a connection made. Ask encodes the query again for sending.
  PeerBuffer check;
  std::string error;
  QueryOwner owner;
  // Stays an error unless Run is reached, which covers both a query that cannot be encoded and an
  // owner that is not found.
  int status = kPeerExitError;
  if (!PeerAppendQueryRequest(check, spec, positional[1], fromTime, toTime, error)) {
    sutl_Log(sutl_LogLevel::kError, kQueryTool, "stager-query: %s\n", error.c_str());
  } else if (QueryNatsFindOwner(args.nats, spec, positional[1], owner)) {
    // The target points into owner's strings, so owner is declared outside this branch and left
    // unchanged until Run is done.
    const QueryTarget target = {owner.host.c_str(), owner.port1, owner.port2, positional[1], fromTime, toTime};
    status = Run(spec, args, target, signals);
    // The user named no host in this mode, so a failure is followed by a line that tells which
    // stager was asked.
    if (status == kPeerExitError) {
      sutl_Log(sutl_LogLevel::kError, kQueryTool,
               "stager-query: the query went to %s, the owner of partition %u of stream %s, at %s:%ld:%ld\n",
               owner.owner.c_str(), owner.partition, args.nats.stream, owner.host.c_str(), owner.port1, owner.port2);
    }
  }
  spec.Clear();
  return status;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // A stop signal ends the query at the wait that sees it, as its default action would.
  PeerSignals signals("stager-query", PeerStopMode::kEndAtOnce);
  // Answered before the command line is parsed, so --version works even beside arguments that
  // would be refused.
  if (PeerVersionAsked("stager-query", argc, argv)) return kPeerExitOk;
  QueryArgs args;
  // The default is kept as text, so it takes the same path through ParseTimeout as a value given
  // by the user.
  const char* timeoutText = kDefaultTimeoutText;
  std::vector<PeerOptionSpec> options = {{"--timeout", PeerOptionValue::kRequired}};
  std::string usage = kUsage;
#if STAGER_WITH_NATS
  QueryNatsAddOptionSpecs(options);
  usage += std::string(kQueryNatsUsage) + kNatsOptionsHelp;
#endif
  switch (PeerParseCommandLine(
      kQueryTool, usage.c_str(), argc, argv, options,
      [&timeoutText, &args](const char* name, const char* value) {
#if STAGER_WITH_NATS
        // The NATS options get the first look at each name. Only kNotNats leaves the switch and
        // goes on to the tool's own option.
        switch (QueryNatsApplyOption(name, value, args.nats)) {
          case QueryNatsApplied::kApplied: return true;
          case QueryNatsApplied::kBadValue: return false;
          case QueryNatsApplied::kNotNats: break;
        }
#endif
        (void)name;
        // --timeout is the only option of the tool itself that takes a value, so the name is not
        // compared. Another such option would need a test of name here.
        timeoutText = value;
        return true;
      },
      args.positional)) {
    case PeerParsed::kHelpShown: return kPeerExitOk;
    case PeerParsed::kBadArguments: return kPeerExitError;
    case PeerParsed::kParsed: break;
  }
  if (!ParseTimeout(timeoutText, args.timeoutMillis)) return kPeerExitError;
  const std::vector<const char*>& positional = args.positional;
#if STAGER_WITH_NATS
  if (!QueryNatsCheckOptions(args.nats)) return kPeerExitError;
  // Has to come before the argument count is checked: four arguments are valid in both modes but
  // mean different things, SPECFILE KEY FROM TO here and SPECFILE HOST QPORT1 QPORT2 below.
  if (args.nats.enabled) return RunRouted(args, signals);
#endif
  // Four or seven arguments pass; five or six, an incomplete query, are refused.
  if (positional.size() != kArgsWithoutQuery && positional.size() != kArgsWithQuery) {
    sutl_Log(sutl_LogLevel::kError, kQueryTool,
             "stager-query: expected SPECFILE HOST QPORT1 QPORT2 [KEY FROM TO], got %zu arguments (see --help)\n",
             positional.size());
    return kPeerExitError;
  }
  long port1 = 0;
  long port2 = 0;
  // The lower bound is 1 because port 0 only has a meaning for a listener.
  if (!PeerLongArg(kQueryTool, "QPORT1", positional[2], 1, kPeerMaxPort, port1) ||
      !PeerLongArg(kQueryTool, "QPORT2", positional[3], 1, kPeerMaxPort, port2)) {
    return kPeerExitError;
  }
  uint64_t fromTime = 0;
  uint64_t toTime = 0;
  const bool oneQuery = positional.size() == kArgsWithQuery;
  // oneQuery is tested first because positional[4] to positional[6] exist only when seven
  // arguments were given.
  if (oneQuery && !ParseRange(positional[5], positional[6], fromTime, toTime)) return kPeerExitError;
  suts_tsspec spec{};
  if (!PeerLoadSpec(spec, positional[0], "stager-query")) return kPeerExitError;
  PeerBuffer check;
  std::string error;
  // As in the routed mode, a query that cannot be encoded ends the tool before it connects. From
  // here on spec is loaded, so each way out has to clear it.
  if (oneQuery && !PeerAppendQueryRequest(check, spec, positional[4], fromTime, toTime, error)) {
    sutl_Log(sutl_LogLevel::kError, kQueryTool, "stager-query: %s\n", error.c_str());
    spec.Clear();
    return kPeerExitError;
  }
  const QueryTarget target = {positional[1], port1, port2, oneQuery ? positional[4] : nullptr, fromTime, toTime};
  int status = Run(spec, args, target, signals);
  spec.Clear();
  return status;
}
