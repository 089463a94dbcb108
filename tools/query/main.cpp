// stager-query: a query client of the stager. Connects to both query ports, sends range queries (one
// from the command line, or one per line of standard input) and prints the records of each reply as
// CSV in the order received.
#include <errno.h>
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
#include "peer_query.h"
#include "peer_socket.h"
#include "peer_spec.h"
#include "peer_version.h"

namespace {

// Runs a strict exchange of request and reply over two sockets: Ask encodes a query, sends it on
// the first and waits for its reply on the second before it returns, so replies are paired with
// queries by order alone. main checks the arguments, the spec and a command-line query before Run
// connects. Run then calls Ask once, or leaves it to AskFromInput to call it for each well-formed
// input line. AskResult decides how things go on: a bad query costs one line, a failure ends the
// run.
constexpr const char* kTool = "stager-query";
constexpr size_t kReplyReadBytes = 1 << 20;
constexpr size_t kQueryColumns = 3;   // KEY,FROM,TO
constexpr int kArgsWithoutQuery = 5;  // program SPECFILE HOST QPORT1 QPORT2
constexpr int kArgsWithQuery = 8;     // ... KEY FROM TO

const char kUsage[] =
    "Usage: stager-query SPECFILE HOST QPORT1 QPORT2 [KEY FROM TO]\n"
    "Asks the stager for the records of one key whose times lie from FROM to TO (inclusive, in\n"
    "microseconds), among those it still holds in its open time buckets. Connects to QPORT1 (requests)\n"
    "and QPORT2 (replies). Without KEY FROM TO it sends one query per line of standard input, written\n"
    "KEY,FROM,TO. Prints the records as CSV lines key,time,value1,... in the order received; a query\n"
    "that matches nothing prints nothing.\n"
    "Options:\n"
    "  --help      show this text\n"
    "  --version   show the version\n"
    "Exit status: 0 every query answered; 1 some input lines were bad and skipped (each is reported\n"
    "with its line number); 2 an error (arguments, spec file, connection, a broken reply).\n";

// Shared by the command line and the input lines, so both accept the same times.
bool ParseTime(const char* text, size_t len, uint64_t& time) { return PeerParseUInt64(text, len, time); }

// kBadQuery means that nothing was sent, so the two connections are still in step and the next
// query can follow. After kFailed that is no longer known, and no further query is sent.
enum AskResult { kAnswered, kBadQuery, kFailed };

// Sends one range query and prints its reply. A query that cannot be encoded gives kBadQuery with the
// reason in error and sends nothing; a connection or reply error gives kFailed (reported).
AskResult Ask(const suts_tsspec& spec, int requestSock, PeerFrameReader& replies, const std::string& key,
              uint64_t fromTime, uint64_t toTime, std::string& error) {
  PeerBuffer frame;
  const size_t start = PeerBeginFrame(frame);
  if (!PeerAppendQueryRequest(frame, spec, key, fromTime, toTime, error)) return kBadQuery;
  PeerEndFrame(frame, start);
  if (!PeerSendAll(requestSock, frame.Data(), frame.Size(), error)) {
    fprintf(stderr, "stager-query: sending the query failed: %s\n", error.c_str());
    return kFailed;
  }
  const unsigned char* payload = nullptr;
  uint32_t len = 0;
  int got = replies.Next(payload, len, error);
  // 0 means that the connection was closed, for which a fixed text is printed; for a negative
  // result the reason is taken from error.
  if (got <= 0) {
    fprintf(stderr, "stager-query: no reply: %s\n",
            got == 0 ? "the stager closed the reply connection" : error.c_str());
    return kFailed;
  }
  long records = 0;
  std::string csv;
  if (!PeerDecodeQueryReply(payload, len, spec, &csv, records, error)) {
    fprintf(stderr, "stager-query: %s\n", error.c_str());
    return kFailed;
  }
  // Flushing after each reply shows the records before the next query is read, and brings out a
  // write error that fwrite alone could leave hidden in the buffer. An empty reply passes, as 0
  // bytes written equals size 0.
  if (fwrite(csv.data(), 1, csv.size(), stdout) != csv.size() || fflush(stdout) != 0) {
    fprintf(stderr, "stager-query: writing the results failed: %s\n", strerror(errno));
    return kFailed;
  }
  return kAnswered;
}

// One query per line of standard input; a bad line is reported and skipped.
int AskFromInput(const suts_tsspec& spec, int requestSock, PeerFrameReader& replies) {
  char* line = nullptr;
  size_t capacity = 0;
  long lineNumber = 0;
  long badLines = 0;
  std::vector<std::string> fields;
  std::string error;
  AskResult result = kAnswered;
  ssize_t got;
  // The result is tested before getline, so after a failure no further line is read.
  while (result != kFailed && (got = getline(&line, &capacity, stdin)) >= 0) {
    // Blank lines count too, so the reported numbers match the input.
    ++lineNumber;
    size_t len = static_cast<size_t>(got);
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) --len;
    if (len == 0) continue;
    size_t count = 0;
    uint64_t fromTime = 0;
    uint64_t toTime = 0;
    // Holds for the two refusals below; Ask replaces it when the line is well formed.
    result = kBadQuery;
    // fields is reused from line to line, so count and not fields.size() tells how many belong to
    // this one.
    if (PeerCsvSplit(line, len, fields, count) != kPeerCsvOk || count != kQueryColumns) {
      error = "expected KEY,FROM,TO";
    } else if (!ParseTime(fields[1].data(), fields[1].size(), fromTime) ||
               !ParseTime(fields[2].data(), fields[2].size(), toTime)) {
      error = "FROM and TO must be non-negative numbers of microseconds";
    } else {
      result = Ask(spec, requestSock, replies, fields[0], fromTime, toTime, error);
    }
    if (result == kBadQuery) {
      fprintf(stderr, "stager-query: line %ld: %s; skipped\n", lineNumber, error.c_str());
      ++badLines;
    }
  }
  free(line);
  if (result == kFailed) return kPeerExitError;
  if (badLines > 0) {
    fprintf(stderr, "stager-query: %ld bad lines skipped\n", badLines);
    return kPeerExitBadLines;
  }
  return kPeerExitOk;
}

int Run(const suts_tsspec& spec, int argc, char** argv, long port1, long port2, uint64_t fromTime, uint64_t toTime) {
  std::string error;
  PeerSocketPair connections;  // the first carries the requests, the second the replies
  if (!PeerConnectPair(argv[2], port1, port2, connections, error)) {
    fprintf(stderr, "stager-query: %s\n", error.c_str());
    return kPeerExitError;
  }
  PeerFrameReader replies(connections.second, kReplyReadBytes);
  if (argc != kArgsWithQuery) return AskFromInput(spec, connections.first, replies);
  AskResult result = Ask(spec, connections.first, replies, argv[5], fromTime, toTime, error);
  // Ask has already reported a kFailed itself; a bad query is left to its caller to report.
  if (result == kBadQuery) fprintf(stderr, "stager-query: %s\n", error.c_str());
  return result == kAnswered ? kPeerExitOk : kPeerExitError;
}

}  // namespace

int main(int argc, char** argv) {
  if (PeerVersionAsked("stager-query", argc, argv)) return kPeerExitOk;
  // Options are looked for before the arguments are counted, so --help works on its own.
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0) {
      fputs(kUsage, stdout);
      return kPeerExitOk;
    }
    if (strncmp(argv[i], "--", 2) == 0) {
      fprintf(stderr, "stager-query: unknown option: %s\n", argv[i]);
      return kPeerExitError;
    }
  }
  if (argc != kArgsWithoutQuery && argc != kArgsWithQuery) {
    fprintf(stderr, "stager-query: expected SPECFILE HOST QPORT1 QPORT2 [KEY FROM TO], got %d arguments (see --help)\n",
            argc - 1);
    return kPeerExitError;
  }
  long port1 = 0;
  long port2 = 0;
  if (!PeerLongArg(kTool, "QPORT1", argv[3], 1, kPeerMaxPort, port1) ||
      !PeerLongArg(kTool, "QPORT2", argv[4], 1, kPeerMaxPort, port2)) {
    return kPeerExitError;
  }
  uint64_t fromTime = 0;
  uint64_t toTime = 0;
  // argv[6] and argv[7] are there only in the form with a query, so argc is tested first.
  if (argc == kArgsWithQuery &&
      (!ParseTime(argv[6], strlen(argv[6]), fromTime) || !ParseTime(argv[7], strlen(argv[7]), toTime))) {
    fputs("stager-query: FROM and TO must be non-negative numbers of microseconds\n", stderr);
    return kPeerExitError;
  }
  // PeerLoadSpec needs a zero-initialised spec, hence the braces.
  suts_tsspec spec{};
  if (!PeerLoadSpec(spec, argv[1], "stager-query")) return kPeerExitError;
  // A trial encoding, thrown away afterwards: a query that cannot be encoded is refused here,
  // before any connection is opened. Ask encodes it again.
  PeerBuffer check;
  std::string error;
  if (argc == kArgsWithQuery && !PeerAppendQueryRequest(check, spec, argv[5], fromTime, toTime, error)) {
    fprintf(stderr, "stager-query: %s\n", error.c_str());
    spec.Clear();
    return kPeerExitError;
  }
  int status = Run(spec, argc, argv, port1, port2, fromTime, toTime);
  spec.Clear();
  return status;
}
