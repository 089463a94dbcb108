// Parsing the peer tools' command lines with getopt_long (see peer_options.h).
#include "peer_options.h"

#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "utl_log.h"

namespace {

constexpr const char* kHelp = "--help";
constexpr const char* kVersion = "--version";
// getopt_long's codes: option i of the table comes back as kFirstOption + i; positional arguments come
// back as 1 (optstring starts with '-'), and ':' marks a missing value.
constexpr int kPositional = 1;
constexpr int kFirstOption = 256;
constexpr char kOptstring[] = "-:h";

bool IsSingleDash(const char* arg) {
  return arg[0] == '-' && arg[1] != '-' && arg[1] != '\0' && strcmp(arg, "-h") != 0;
}

// One pass of getopt_long over a copy of the arguments, with those that start with a single dash (other
// than -h) hidden from it behind a stand-in, so that it takes them as positional arguments or values.
class OptionPass {
 public:
  OptionPass(int argc, char** argv, const std::vector<PeerOptionSpec>& options)
      : table(options), args(argv, argv + argc) {
    for (int i = 1; i < argc; ++i) {
      if (IsSingleDash(argv[i])) hidden.push_back({std::string("_") + argv[i], argv[i]});
    }
    // The stand-ins are all in place before their texts are taken, so the texts stay where they are.
    size_t next = 0;
    for (size_t i = 1; i < args.size(); ++i) {
      if (IsSingleDash(args[i])) args[i] = const_cast<char*>(hidden[next++].standIn.c_str());
    }
    for (size_t i = 0; i < table.size(); ++i) {
      const int has = table[i].value == PeerOptionValue::kRequired ? required_argument : no_argument;
      longOptions.push_back({table[i].name + 2, has, nullptr, kFirstOption + static_cast<int>(i)});
    }
    longOptions.push_back({kHelp + 2, no_argument, nullptr, 'h'});
    longOptions.push_back({kVersion + 2, no_argument, nullptr, kFirstOption + static_cast<int>(table.size())});
    longOptions.push_back({nullptr, 0, nullptr, 0});
    optind = 0;  // a full restart of getopt's state
    opterr = 0;
  }

  // The next option: its code, and in value the argument or value that came with it (the original
  // text, never a stand-in); -1 at the end.
  int Next(const char*& value) {
    const int code = getopt_long(static_cast<int>(args.size()), args.data(), kOptstring, longOptions.data(), nullptr);
    value = optarg != nullptr ? Original(optarg) : nullptr;
    return code;
  }
  // The argument getopt_long looked at last, as given.
  const char* Last() const { return optind > 0 ? Original(args[static_cast<size_t>(optind - 1)]) : ""; }
  const PeerOptionSpec* Spec(int code) const {
    const size_t i = static_cast<size_t>(code - kFirstOption);
    return code >= kFirstOption && i < table.size() ? &table[i] : nullptr;
  }

 private:
  // getopt_long reorders args as it goes; a stand-in is found by its text's address.
  const char* Original(const char* text) const {
    for (const Hidden& h : hidden) {
      if (h.standIn.c_str() == text) return h.given;
    }
    return text;
  }

  struct Hidden {
    std::string standIn;
    char* given;
  };
  const std::vector<PeerOptionSpec>& table;
  std::vector<char*> args;
  std::vector<Hidden> hidden;
  std::vector<struct option> longOptions;
};

// The reason an option that getopt_long refused was refused.
std::string Refusal(const char* arg, const std::vector<PeerOptionSpec>& options, int code) {
  std::string name(arg);
  const size_t equals = name.find('=');
  if (equals != std::string::npos) name.resize(equals);
  if (code == ':') return "missing value after " + name;
  for (const PeerOptionSpec& spec : options) {
    if (name == spec.name && equals != std::string::npos) return name + " takes no value";
  }
  return "unknown option: " + std::string(arg);
}

}  // namespace

PeerParsed PeerParseCommandLine(const char* tool, const char* usage, int argc, char** argv,
                                const std::vector<PeerOptionSpec>& options, const PeerOptionApply& apply,
                                std::vector<const char*>& positional) {
  // The first pass looks for --help, which wins over any fault, and for the first option refused.
  std::string refused;
  {
    OptionPass pass(argc, argv, options);
    const char* value = nullptr;
    int code;
    while ((code = pass.Next(value)) != -1) {
      if (code == 'h') {
        fputs(usage, stdout);
        return PeerParsed::kHelpShown;
      }
      if ((code == '?' || code == ':') && refused.empty()) refused = Refusal(pass.Last(), options, code);
    }
  }
  if (!refused.empty()) {
    sutl_Log(sutl_LogLevel::kError, tool, "%s: %s\n", tool, refused.c_str());
    return PeerParsed::kBadArguments;
  }
  OptionPass pass(argc, argv, options);
  const char* value = nullptr;
  int code;
  while ((code = pass.Next(value)) != -1) {
    if (code == kPositional) {
      positional.push_back(value);
    } else if (const PeerOptionSpec* spec = pass.Spec(code)) {
      if (!apply(spec->name, value)) return PeerParsed::kBadArguments;
    }
  }
  return PeerParsed::kParsed;
}
