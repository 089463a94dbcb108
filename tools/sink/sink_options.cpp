// Parsing of stager-sink's command line.
#include "sink_options.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "peer_number.h"
#include "peer_options.h"
#include "peer_socket.h"
#include "utl_log.h"

namespace {

// The longest read or commit delay accepted: an hour.
constexpr long kMaxDelayMillis = 3600L * 1000;

// Shown by PeerParseCommandLine when help is asked for. An option lives in three places that must
// stay in step: this text, kOptions, which says whether it takes a value, and ApplyOption, which
// stores it. --help and --version appear only here: the parser reports help as kHelpShown, and
// main deals with the version before it parses anything.
const char kUsage[] =
    "Usage: stager-sink SPECFILE PORT1 PORT2 [options]\n"
    "The stager's ship host. Listens on PORT1 and PORT2 (0 picks a free port), accepts the stager's\n"
    "two ship connections, checks every message on the first and writes each shipped record as a\n"
    "CSV line key,time,value1,... (the form stager-feed reads), or stores it in a database table\n"
    "named after the spec, with the key, a time column of microseconds and the values. Start it\n"
    "before the stager, which connects to its ship host once, at start-up. When a stager closes its\n"
    "connections the sink waits for the next one, unless --exit-on-close.\n"
    "Options:\n"
    "  --output FILE       write the CSV to FILE (default: standard output)\n"
    "  --count-only        check and count only, store nothing\n"
    "  --sqlite FILE       store the records in the SQLite database FILE (created when absent),\n"
    "                      one transaction per ship pass; a record already stored is skipped\n"
    "  --postgres CONNINFO store the records in PostgreSQL (CONNINFO: a libpq connection string such\n"
    "                      as \"host=/run/postgresql dbname=ticks\"; keep passwords in ~/.pgpass),\n"
    "                      one transaction per ship pass; a record already stored is skipped\n"
    "  --ack               acknowledge each ship pass on the second ship connection once it is\n"
    "                      stored (flushed to the disk, or committed); for a stager run with\n"
    "                      --ship-acks, which then confirms records only when their pass is stored\n"
    "  --commit-delay-ms M wait M milliseconds before storing each pass (a slow database); says\n"
    "                      \"stager-sink: pass N received\" when the wait begins\n"
    "  --passes N          stop after N ship passes\n"
    "  --exit-on-close     stop when the stager closes the ship connection\n"
    "  --read-delay-ms M   wait M milliseconds before reading each message (a slow ship host)\n"
    "  --port-file FILE    write the bound ports as \"PORT1 PORT2\" to FILE once listening\n"
    "  --bind ADDR         listen on the IPv4 address ADDR (default 127.0.0.1)\n"
    "  -h, --help          show this text\n"
    "  --version           show the version\n"
    "  (an option's value may also follow an equals sign: --name=VALUE)\n"
    "Standard error: \"stager-sink: listening on ports PORT1 PORT2\" once listening, one line per ship\n"
    "pass (keys announced, key groups, records) and the totals at the end. The CSV is flushed at the\n"
    "end of every pass.\n"
    "With a database, each pass adds \"stager-sink: pass N stored: R new rows, P already present\".\n"
    "Exit status: 0 done; 1 the stager sent something the ship link does not allow (an unknown message\n"
    "type, a key group running past its message, records of a key group not in ascending time, ...);\n"
    "2 an error (arguments, spec file, sockets, output, database); 3 a ship connection ended inside a\n"
    "pass (with --ack: before its acknowledgement was sent).\n"
    "A first SIGINT, SIGTERM or SIGHUP stops the sink after the totals (a pass under way is flushed to\n"
    "the CSV and left out of a database, unacknowledged); a second one ends it at once.\n";

const std::vector<PeerOptionSpec> kOptions = {
    {"--output", PeerOptionValue::kRequired},
    {"--count-only", PeerOptionValue::kNone},
    {"--sqlite", PeerOptionValue::kRequired},
    {"--postgres", PeerOptionValue::kRequired},
    {"--ack", PeerOptionValue::kNone},
    {"--commit-delay-ms", PeerOptionValue::kRequired},
    {"--passes", PeerOptionValue::kRequired},
    {"--exit-on-close", PeerOptionValue::kNone},
    {"--read-delay-ms", PeerOptionValue::kRequired},
    {"--port-file", PeerOptionValue::kRequired},
    {"--bind", PeerOptionValue::kRequired},
};

// Stores one option in options and returns false only when a number is refused. Flags ignore text.
// Text options keep the pointer itself, not a copy, so the characters must outlive options. A
// later call with the same name overwrites the earlier value.
bool ApplyOption(const char* name, const char* text, SinkOptions& options) {
  if (strcmp(name, "--count-only") == 0) {
    options.countOnly = true;
  } else if (strcmp(name, "--exit-on-close") == 0) {
    options.exitOnClose = true;
  } else if (strcmp(name, "--ack") == 0) {
    options.ack = true;
  } else if (strcmp(name, "--output") == 0) {
    options.outputPath = text;
  } else if (strcmp(name, "--port-file") == 0) {
    options.portFile = text;
  } else if (strcmp(name, "--bind") == 0) {
    options.address = text;
  } else if (strcmp(name, "--sqlite") == 0) {
    options.sqlitePath = text;
  } else if (strcmp(name, "--postgres") == 0) {
    // Kept unparsed, since it may hold a password; PostgresStore::Open parses it, and its message
    // for a string it cannot parse leaves the string out.
    options.postgresConninfo = text;
  } else if (strcmp(name, "--passes") == 0) {
    // The range starts at 1 because 0 in SinkOptions::passes means no limit, which is what leaving
    // the option out gives.
    return PeerLongArg(kSinkTool, name, text, 1, LONG_MAX, options.passes);
  } else if (strcmp(name, "--commit-delay-ms") == 0) {
    return PeerLongArg(kSinkTool, name, text, 0, kMaxDelayMillis, options.commitDelayMillis);
  } else {
    // The last branch takes whatever name is left, which is --read-delay-ms as long as every other
    // entry of kOptions has its own branch above. An option added to kOptions alone would set the
    // read delay.
    return PeerLongArg(kSinkTool, name, text, 0, kMaxDelayMillis, options.readDelayMillis);
  }
  return true;
}

}  // namespace

// Works in two stages: the parser hands each option to ApplyOption and collects the other
// arguments in positional, then the checks that need the whole command line run. After any result
// but kSinkParsed, options may be partly filled, and main exits without using it.
SinkParseResult SinkParseOptions(int argc, char** argv, SinkOptions& options) {
  std::vector<const char*> positional;
  switch (PeerParseCommandLine(
      kSinkTool, kUsage, argc, argv, kOptions,
      [&options](const char* name, const char* value) { return ApplyOption(name, value, options); }, positional)) {
    case PeerParsed::kHelpShown: return kSinkHelpShown;
    case PeerParsed::kBadArguments: return kSinkBadArguments;
    case PeerParsed::kParsed: break;
  }
  // Must come before positional is indexed below. With "spec 7001" the size is 2, so the command
  // line is refused here and positional[2] is never read.
  if (positional.size() != 3) {
    sutl_Log(sutl_LogLevel::kError, kSinkTool,
             "stager-sink: expected SPECFILE PORT1 PORT2, got %zu arguments (see --help)\n", positional.size());
    return kSinkBadArguments;
  }
  // Only the path is kept; main loads the spec after parsing, so an unreadable file shows up
  // there.
  options.specPath = positional[0];
  // Port 0 is accepted and means any free port. A refused PORT1 ends the test before PORT2 is
  // looked at.
  if (!PeerLongArg(kSinkTool, "PORT1", positional[1], 0, kPeerMaxPort, options.port1) ||
      !PeerLongArg(kSinkTool, "PORT2", positional[2], 0, kPeerMaxPort, options.port2)) {
    return kSinkBadArguments;
  }
  // This pair needs its own test because the sum below counts both options as one output:
  // --count-only with --output would give 1 and pass.
  if (options.countOnly && options.outputPath != nullptr) {
    sutl_Log(sutl_LogLevel::kError, kSinkTool, "stager-sink: --count-only writes no CSV; it takes no --output\n");
    return kSinkBadArguments;
  }
  // Counts the destinations asked for. --output with --sqlite gives 1 + 1 + 0 = 2 and is refused;
  // --sqlite alone gives 1. No destination gives 0, which is allowed: outputPath stays null and
  // the CSV goes to standard output.
  const int outputs = (options.countOnly || options.outputPath != nullptr ? 1 : 0) +
                      (options.sqlitePath != nullptr ? 1 : 0) + (options.postgresConninfo != nullptr ? 1 : 0);
  if (outputs > 1) {
    sutl_Log(sutl_LogLevel::kError, kSinkTool,
             "stager-sink: give one of --output, --count-only, --sqlite and --postgres\n");
    return kSinkBadArguments;
  }
  return kSinkParsed;
}
