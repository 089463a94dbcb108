// Parsing of stager-sink's command line.
#include "sink_options.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "peer_number.h"
#include "peer_socket.h"

namespace {

constexpr const char* kTool = "stager-sink";

// The longest read delay accepted: an hour.
constexpr long kMaxReadDelayMillis = 3600L * 1000;

const char kUsage[] =
    "Usage: stager-sink SPECFILE PORT1 PORT2 [options]\n"
    "The stager's ship host. Listens on PORT1 and PORT2 (0 picks a free port), accepts the stager's\n"
    "two ship connections, checks every message on the first and writes each shipped record as a\n"
    "CSV line key,time,value1,... (the form stager-feed reads). Start it before the stager, which\n"
    "connects to its ship host once, at start-up. When a stager closes its connections the sink\n"
    "waits for the next one, unless --exit-on-close.\n"
    "Options:\n"
    "  --output FILE       write the CSV to FILE (default: standard output)\n"
    "  --count-only        check and count only, write no CSV\n"
    "  --passes N          stop after N ship passes\n"
    "  --exit-on-close     stop when the stager closes the ship connection\n"
    "  --read-delay-ms M   wait M milliseconds before reading each message (a slow ship host)\n"
    "  --port-file FILE    write the bound ports as \"PORT1 PORT2\" to FILE once listening\n"
    "  --bind ADDR         listen on the IPv4 address ADDR (default 127.0.0.1)\n"
    "  --help              show this text\n"
    "  --version           show the version\n"
    "Standard error: \"stager-sink: listening on ports PORT1 PORT2\" once listening, one line per ship\n"
    "pass (keys announced, key groups, records) and the totals at the end. The CSV is flushed at the\n"
    "end of every pass.\n"
    "Exit status: 0 done; 1 the stager sent something the ship link does not allow (an unknown message\n"
    "type, a key group running past its message, records of a key group not in ascending time, ...);\n"
    "2 an error (arguments, spec file, sockets, output); 3 a ship connection ended inside a pass.\n";

bool Fail(const char* what, const char* value) {
  fprintf(stderr, "stager-sink: %s: %s\n", what, value);
  return false;
}

bool ApplyOption(int argc, char** argv, int& i, SinkOptions& options) {
  const char* name = argv[i];
  if (strcmp(name, "--count-only") == 0) {
    options.countOnly = true;
    return true;
  }
  if (strcmp(name, "--exit-on-close") == 0) {
    options.exitOnClose = true;
    return true;
  }
  static const char* const kValued[] = {"--output", "--passes", "--read-delay-ms", "--port-file", "--bind"};
  bool known = false;
  for (const char* valued : kValued) known = known || strcmp(name, valued) == 0;
  if (!known) return Fail("unknown option", name);
  if (i + 1 >= argc) return Fail("missing value after", name);
  const char* text = argv[++i];
  if (strcmp(name, "--output") == 0) {
    options.outputPath = text;
  } else if (strcmp(name, "--port-file") == 0) {
    options.portFile = text;
  } else if (strcmp(name, "--bind") == 0) {
    options.address = text;
  } else if (strcmp(name, "--passes") == 0) {
    return PeerLongArg(kTool, name, text, 1, LONG_MAX, options.passes);
  } else {
    return PeerLongArg(kTool, name, text, 0, kMaxReadDelayMillis, options.readDelayMillis);
  }
  return true;
}

}  // namespace

SinkParseResult SinkParseOptions(int argc, char** argv, SinkOptions& options) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0) {
      fputs(kUsage, stdout);
      return kSinkHelpShown;
    }
  }
  std::vector<const char*> positional;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--", 2) == 0) {
      if (!ApplyOption(argc, argv, i, options)) return kSinkBadArguments;
    } else {
      positional.push_back(argv[i]);
    }
  }
  if (positional.size() != 3) {
    fprintf(stderr, "stager-sink: expected SPECFILE PORT1 PORT2, got %zu arguments (see --help)\n",
            positional.size());
    return kSinkBadArguments;
  }
  options.specPath = positional[0];
  if (!PeerLongArg(kTool, "PORT1", positional[1], 0, kPeerMaxPort, options.port1) ||
      !PeerLongArg(kTool, "PORT2", positional[2], 0, kPeerMaxPort, options.port2)) {
    return kSinkBadArguments;
  }
  if (options.countOnly && options.outputPath != nullptr) {
    fputs("stager-sink: --count-only writes no CSV; it takes no --output\n", stderr);
    return kSinkBadArguments;
  }
  return kSinkParsed;
}
