// The command lines of the peer tools, parsed in one way: getopt_long over a table of long options, each
// taking "--name value" or "--name=value", among positional arguments in any order. -h is --help, which
// prints the tool's usage on standard output. An argument that starts with a single dash ("-3", a
// negative key or time) is positional, as it always was. --version is answered before parsing
// (peer_version.h) and is accepted here.
#pragma once

#include <functional>
#include <vector>

enum class PeerOptionValue { kNone, kRequired };

struct PeerOptionSpec {
  const char* name;  // with its leading "--"
  PeerOptionValue value;
};

enum class PeerParsed { kParsed, kHelpShown, kBadArguments };

// Receives each option given, in order: its name as in the table ("--output") and its value (null for
// an option without one). Returns false once it has reported why the value cannot be used.
using PeerOptionApply = std::function<bool(const char* name, const char* value)>;

// Parses argv. --help or -h anywhere shows usage and gives kHelpShown, whatever else is wrong. An option
// not in the table, a missing value or a value given to an option that takes none is reported as
// "TOOL: unknown option: --x", "TOOL: missing value after --x" or "TOOL: --x takes no value" and gives
// kBadArguments, as does an apply that returns false. Otherwise positional holds the other arguments in
// order and the result is kParsed.
[[nodiscard]] PeerParsed PeerParseCommandLine(const char* tool, const char* usage, int argc, char** argv,
                                              const std::vector<PeerOptionSpec>& options, const PeerOptionApply& apply,
                                              std::vector<const char*>& positional);
