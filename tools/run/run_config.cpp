// stager-run's settings (see run_config.h): the key table, the configuration file reader and the
// command-line reader share one setter per key, so both accept exactly the same values.
#include "run_config.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <tuple>

#include "peer_number.h"
#include "run_log.h"
#include "utl_log.h"
#include "uts_recoveryformat.h"

namespace {

// Turns the command line and an optional configuration file into one checked RunConfig. The
// command line is parsed first, because it names the file, but its options are only collected;
// they are set after the file has been read over the defaults, which is how they win. A key's kind
// and name choose the check and the field its value goes to. Refusals are reported as they are
// found and remembered in a flag, so one run can show several, and required keys are looked for
// only when nothing was refused. The comparison and the NATS argument list work on the finished
// settings.
constexpr long kMaxPort = 65535;
constexpr long kMaxWindowSeconds = 1000L * 1000 * 1000;
constexpr long kMaxSyncIntervalMillis = 24L * 3600 * 1000;
constexpr double kMaxBackoffSeconds = 24.0 * 3600;

// The kind decides how SetKey checks a value and where it goes: kText uses TextField, kPort,
// kWindow and kMillis use NumberField, kSwitch uses SwitchField, while kSize and kSeconds are
// stored by SetKey itself.
enum KeyKind { kText, kPort, kWindow, kMillis, kSwitch, kSeconds, kSize };

// The name is written without dashes, as in the file; the command-line reader strips "--" before
// it looks a key up.
struct Key {
  const char* name;
  KeyKind kind;
  // A required key must be given in the file or on the command line; RunReadConfig tests this by
  // name, not by looking at the field's value.
  bool required;
};

// Every key, in the order --help lists them.
const Key kKeys[] = {
    {"spec", kText, true},
    {"data-dir", kText, true},
    {"ship-host", kText, true},
    {"ship-port1", kPort, true},
    {"ship-port2", kPort, true},
    {"data-port1", kPort, true},
    {"data-port2", kPort, true},
    {"query-port1", kPort, true},
    {"query-port2", kPort, true},
    {"window", kWindow, true},
    {"bind", kText, false},
    {"metrics", kText, false},
    {"sync-interval", kMillis, false},
    {"ship-acks", kSwitch, false},
    {"feed-acks", kSwitch, false},
    {"max-backlog", kSize, false},
    {"serve", kSwitch, false},
    {"nats", kText, false},
    {"stream", kText, false},
    {"partitions", kText, false},
    {"own", kText, false},
    {"standby", kSwitch, false},
    {"stager-id", kText, false},
    {"nats-user", kText, false},
    {"nats-password-file", kText, false},
    {"nats-token-file", kText, false},
    {"nats-creds", kText, false},
    {"nats-ca", kText, false},
    {"restart", kSwitch, false},
    {"backoff-initial", kSeconds, false},
    {"backoff-limit", kSeconds, false},
    {"stager", kText, false},
};

// Matches the whole name, case included, and gives null for an unknown one. The result points into
// the constant table, so it may be kept, as RunReadConfig does in its option list.
const Key* FindKey(const std::string& name) {
  for (const Key& key : kKeys) {
    if (name == key.name) return &key;
  }
  return nullptr;
}

// The NATS text keys with their fields, in key order: each is passed on as the stager's --KEY.
std::vector<std::pair<const char*, std::string*>> NatsTextFields(RunConfig& c) {
  // The pointers lead into c, so c must outlive the list, and writing through them changes c.
  // TextField and RunNatsArgs both use this list, so a new NATS text key needs a row here as well
  // as in kKeys.
  return {{"nats", &c.nats},
          {"stream", &c.stream},
          {"partitions", &c.partitions},
          {"own", &c.own},
          {"stager-id", &c.stagerId},
          {"nats-user", &c.natsUser},
          {"nats-password-file", &c.natsPasswordFile},
          {"nats-token-file", &c.natsTokenFile},
          {"nats-creds", &c.natsCreds},
          {"nats-ca", &c.natsCa}};
}

std::string* TextField(RunConfig& c, const std::string& name) {
  if (name == "spec") return &c.spec;
  if (name == "data-dir") return &c.dataDir;
  if (name == "ship-host") return &c.shipHost;
  if (name == "bind") return &c.bind;
  if (name == "metrics") return &c.metrics;
  for (const auto& [key, field] : NatsTextFields(c)) {
    if (name == key) return field;
  }
  // Only "stager" is left at this point. A new text key without a line of its own above would
  // silently overwrite the stager program.
  return &c.stagerProgram;
}

long* NumberField(RunConfig& c, const std::string& name) {
  if (name == "ship-port1") return &c.shipPort1;
  if (name == "ship-port2") return &c.shipPort2;
  if (name == "data-port1") return &c.dataPort1;
  if (name == "data-port2") return &c.dataPort2;
  if (name == "query-port1") return &c.queryPort1;
  if (name == "query-port2") return &c.queryPort2;
  if (name == "window") return &c.windowSeconds;
  // Only "sync-interval" is left here; as in TextField, a new number key needs its own line above.
  return &c.syncIntervalMillis;
}

bool* SwitchField(RunConfig& c, const std::string& name) {
  if (name == "restart") return &c.restart;
  if (name == "serve") return &c.serve;
  if (name == "feed-acks") return &c.feedAcks;
  if (name == "standby") return &c.standby;
  // Only "ship-acks" is left here, under the same rule.
  return &c.shipAcks;
}

// The result tells whether the text was understood, not whether the switch is on: "off" sets value
// to false and returns true. Case counts, so "Yes" is refused and value stays as it was.
bool ParseSwitch(const std::string& text, bool& value) {
  for (const char* yes : {"yes", "true", "on", "1"}) {
    if (text == yes) return value = true;
  }
  for (const char* no : {"no", "false", "off", "0"}) {
    if (text == no) return !(value = false);
  }
  return false;
}

bool ParseSeconds(const std::string& text, double& value) {
  // The range test runs only after a successful parse. It refuses 0 and accepts exactly 86400; a
  // NaN would fail it too, since comparing one gives false.
  return PeerParseFloat64(text.c_str(), text.size(), value) && value > 0 && value <= kMaxBackoffSeconds;
}

// Sets key to text; on a refusal, says why in error ("needs ...").
bool SetKey(RunConfig& config, const Key& key, const std::string& text, std::string& error) {
  // In each case below the field is written only after the text has passed its check, so a refused
  // value leaves config as it was.
  long number = 0;
  switch (key.kind) {
    case kText:
      // The comma expression stores the reason first and then returns false; the switch and size
      // cases use the same form.
      if (text.empty()) return error = "needs a value", false;
      *TextField(config, key.name) = text;
      return true;
    case kPort:
    case kWindow:
    case kMillis: {
      // Only sync-interval may be 0. A ship-port1 of "0" is refused with "needs a whole number
      // from 1 to 65535".
      const long min = key.kind == kMillis ? 0 : 1;
      const long max = key.kind == kPort ? kMaxPort : key.kind == kWindow ? kMaxWindowSeconds : kMaxSyncIntervalMillis;
      if (!PeerParseLongArg(text.c_str(), min, max, number)) {
        error = "needs a whole number from " + std::to_string(min) + " to " + std::to_string(max);
        return false;
      }
      *NumberField(config, key.name) = number;
      return true;
    }
    case kSwitch: {
      bool on = false;
      if (!ParseSwitch(text, on)) return error = "needs yes or no", false;
      *SwitchField(config, key.name) = on;
      return true;
    }
    case kSize: {
      int64_t bytes = 0;
      // The size is parsed only to check it. The limit in the message is typed out by hand, so it
      // has to be changed together with kRecoveryMaxBacklogBytes.
      if (!PeerParseSize(text.c_str(), bytes) || static_cast<uint64_t>(bytes) > kRecoveryMaxBacklogBytes) {
        return error = "needs a size in bytes, or with K, M or G, at most 4294967296G", false;
      }
      // Keeps the text as written, suffix included, because it is passed on to the stager as an
      // option.
      config.maxBacklog = text;
      return true;
    }
    // Two keys have this kind, and any name but backoff-initial lands in the limit. How the two
    // compare is left to RunReadConfig, since one may come from the file and the other from the
    // command line.
    case kSeconds: {
      double seconds = 0;
      if (!ParseSeconds(text, seconds)) {
        error = "needs a number of seconds above 0, at most " + std::to_string(static_cast<long>(kMaxBackoffSeconds));
        return false;
      }
      (key.name == std::string("backoff-initial") ? config.backoffInitialSeconds : config.backoffLimitSeconds) =
          seconds;
      return true;
    }
  }
  return false;
}

std::string Trim(const std::string& text) {
  // The carriage return is in the set so that files with CRLF line ends read the same as others.
  const size_t first = text.find_first_not_of(" \t\r");
  // Text of blanks alone must stop here, because substr throws when it starts at npos.
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Reads "key = value" lines; blank lines and lines whose first non-blank character is # are skipped,
// and " #" (a # after a blank) starts a comment at the end of a line. Each key is given once.
bool ReadFile(const std::string& path, RunConfig& config, std::vector<std::string>& given) {
  std::ifstream in(path);
  if (!in) {
    sutl_Log(sutl_LogLevel::kError, kRunTool, "%s: cannot read the configuration file %s: %s\n", kRunTool, path.c_str(),
             strerror(errno));
    return false;
  }
  std::string line;
  // Reading goes on after a bad line so that one pass reports them all. Good lines have been set
  // by then, so after a false result config is only partly filled.
  bool good = true;
  for (int number = 1; std::getline(in, line); ++number) {
    const size_t comment = line.find('#');
    // Position 0 is tested first because there is no character before it to look at. "window = 60
    // # one minute" is cut to "window = 60 ", while the # in "spec = a#1" stays part of the value.
    if (comment != std::string::npos && (comment == 0 || line[comment - 1] == ' ' || line[comment - 1] == '\t')) {
      line.resize(comment);
    }
    line = Trim(line);
    if (line.empty()) continue;
    // The first equals sign splits the line, so a value may hold more of them: "spec = a=b" gives
    // the value "a=b".
    const size_t equals = line.find('=');
    const char* where = path.c_str();
    if (equals == std::string::npos) {
      sutl_Log(sutl_LogLevel::kError, kRunTool, "%s: %s:%d: expected \"key = value\", not \"%s\"\n", kRunTool, where,
               number, line.c_str());
      good = false;
      continue;
    }
    const std::string name = Trim(line.substr(0, equals));
    const std::string value = Trim(line.substr(equals + 1));
    const Key* key = FindKey(name);
    std::string error;
    if (key == nullptr) {
      sutl_Log(sutl_LogLevel::kError, kRunTool, "%s: %s:%d: unknown key \"%s\" (see stager-run --help)\n", kRunTool,
               where, number, name.c_str());
      // The checks run in this order so that each line gets one message: unknown key, then
      // repeated key, then bad value.
      good = false;
    } else if (std::find(given.begin(), given.end(), name) != given.end()) {
      sutl_Log(sutl_LogLevel::kError, kRunTool, "%s: %s:%d: key \"%s\" is given twice\n", kRunTool, where, number,
               name.c_str());
      good = false;
    } else if (!SetKey(config, *key, value, error)) {
      sutl_Log(sutl_LogLevel::kError, kRunTool, "%s: %s:%d: %s %s, not \"%s\"\n", kRunTool, where, number, name.c_str(),
               error.c_str(), value.c_str());
      good = false;
    } else {
      // Only keys that were accepted are noted, so a second line for a key whose first line was
      // refused is not called a repeat.
      given.push_back(name);
    }
  }
  return good;
}

}  // namespace

bool operator==(const RunConfig& a, const RunConfig& b) {
  // std::tie builds a tuple of references, so nothing is copied. A field missing from this list
  // would let a change to it on SIGHUP go unnoticed. Files count by their path: new contents under
  // the same name compare as equal.
  const auto fields = [](const RunConfig& c) {
    return std::tie(c.spec, c.dataDir, c.shipHost, c.shipPort1, c.shipPort2, c.dataPort1, c.dataPort2, c.queryPort1,
                    c.queryPort2, c.windowSeconds, c.bind, c.metrics, c.syncIntervalMillis, c.shipAcks, c.feedAcks,
                    c.maxBacklog, c.serve, c.restart, c.backoffInitialSeconds, c.backoffLimitSeconds, c.stagerProgram,
                    c.configFile, c.nats, c.stream, c.partitions, c.own, c.standby, c.stagerId, c.natsUser,
                    c.natsPasswordFile, c.natsTokenFile, c.natsCreds, c.natsCa);
  };
  return fields(a) == fields(b);
}

std::vector<std::string> RunNatsArgs(const RunConfig& config) {
  std::vector<std::string> args;
  // Without nats the other intake keys, standby included, give no arguments even when they are
  // set.
  if (config.nats.empty()) return args;
  // NatsTextFields needs a config it could write to, so it gets a copy, which lives until the
  // strings have been copied into args.
  RunConfig copy = config;
  for (const auto& [key, field] : NatsTextFields(copy)) {
    // Option and value become two separate arguments: nats "h1" and stream "s1" give "--nats",
    // "h1", "--stream", "s1". Unset keys are left out.
    if (!field->empty()) args.insert(args.end(), {std::string("--") + key, *field});
  }
  if (config.standby) args.push_back("--standby");
  return args;
}

// Key names and default waits are typed here by hand, so a change to kKeys or to the defaults in
// RunConfig has to be repeated in this text.
const char kRunUsage[] =
    "Usage: stager-run [--config FILE] [--KEY VALUE]... [--restart]\n"
    "Runs the stager as a service on a data directory of numbered generations (gen-000001, ...), one\n"
    "recovery directory per run of the stager. At start, and before every restart, a generation that\n"
    "still holds recovery files is replayed into a new one and removed once the stager says its replay\n"
    "is done; a generation holding no record is removed. SIGTERM and SIGINT are passed to the stager;\n"
    "stager-run waits for its stop and exits with its status. SIGHUP reads the configuration again:\n"
    "changed settings stop the stager as SIGTERM does and start a new generation with them, which\n"
    "replays what the stopped one left; a refused file changes nothing. The stager's output is passed\n"
    "through; stager-run's own lines start with \"stager-run:\". Under a service manager (NOTIFY_SOCKET)\n"
    "stager-run sends READY=1 once the stager is ready, RELOADING=1 and STOPPING=1.\n"
    "Keys (in FILE as \"key = value\", one per line, # starts a comment; options win over FILE):\n"
    "  spec FILE              the record specification (required)\n"
    "  data-dir DIR           the data directory holding the generations (required)\n"
    "  ship-host HOST         the ship host (required), and its ports\n"
    "  ship-port1 PORT, ship-port2 PORT                (required)\n"
    "  data-port1 PORT, data-port2 PORT                the feeder's ports (required)\n"
    "  query-port1 PORT, query-port2 PORT              the query ports (required)\n"
    "  window SECONDS         the window width TW (required)\n"
    "  bind ADDR              passed on as the stager's --bind\n"
    "  metrics [ADDR:]PORT    passed on as the stager's --metrics\n"
    "  sync-interval MS       passed on as the stager's --sync-interval\n"
    "  ship-acks yes|no       yes passes --ship-acks on (as an option: --ship-acks)\n"
    "  feed-acks yes|no       yes passes --feed-acks on: the stager acknowledges logged records to\n"
    "                         feeders (as an option: --feed-acks)\n"
    "  max-backlog SIZE       passed on as the stager's --max-backlog: bytes, or with K, M or G\n"
    "                         (powers of 1024)\n"
    "  serve yes|no           yes passes --serve on (the stager takes any number of feeders, one\n"
    "                         after another or at once) and starts the stager again after any end\n"
    "                         but a stop stager-run was asked for or a usage error, a clean exit\n"
    "                         included, whatever restart says (as an option: --serve)\n"
    "  nats URLS              take the records from a NATS JetStream stream: passed on as the\n"
    "                         stager's --nats, with stream NAME, partitions P, own LIST,\n"
    "                         standby yes|no, stager-id ID, nats-user USER and the credentials\n"
    "                         files nats-password-file, nats-token-file, nats-creds and nats-ca\n"
    "                         (a password itself is never a key: it would show in ps)\n"
    "  restart yes|no         start the stager again after a failure (as an option: --restart)\n"
    "  backoff-initial S      the first wait before a restart, in seconds (default 1)\n"
    "  backoff-limit S        the longest wait (default 60); the wait doubles after each failure and\n"
    "                         starts over after a run that stayed up at least this long\n"
    "  stager PROGRAM         the stager to run (default: the stager beside stager-run)\n"
    "Other options:\n"
    "  --config FILE          read the keys from FILE\n"
    "  --help, -h             show this text\n"
    "  --version              show the version\n"
    "Exit status: the stager's (0 clean stop, 1 start-up failure, 3 ship link lost, 8 usage error,\n"
    "128+N killed by signal N); 0 when stopped while waiting to restart; 1 when stager-run cannot use\n"
    "the data directory or start the stager; 8 for a bad configuration or command line.\n"
    "With nats: the stager's 4 when it lost a partition lease (see docs/scale-out.md).\n";

// Only kRunConfigOk leaves settings that may be used. Help returns before config is touched, while
// a refusal can leave it reset, or filled in part.
RunConfigResult RunReadConfig(int argc, char** argv, RunConfig& config) {
  std::string configPath;
  std::vector<std::pair<const Key*, std::string>> options;
  bool good = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Help wins at once, even after an earlier bad argument, but not where the text is taken as
    // another option's value.
    if (arg == "--help" || arg == "-h") return kRunConfigHelp;
    if (arg.compare(0, 2, "--") != 0) {
      sutl_Log(sutl_LogLevel::kError, kRunTool,
               "%s: unexpected argument \"%s\"; every setting is a --key option (see --help)\n", kRunTool, argv[i]);
      good = false;
      continue;
    }
    std::string name = arg.substr(2);
    std::string value;
    const size_t equals = name.find('=');
    // Kept apart from the value because "--bind=" gives an empty one: that must be refused by
    // SetKey instead of taking the next argument.
    const bool inlineValue = equals != std::string::npos;
    if (inlineValue) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    const Key* key = FindKey(name);
    // "config" is not in the table, so a configuration file cannot name another one. Past this
    // check a null key means --config.
    if (name != "config" && key == nullptr) {
      sutl_Log(sutl_LogLevel::kError, kRunTool, "%s: unknown option --%s (see --help)\n", kRunTool, name.c_str());
      good = false;
      continue;
    }
    // A bare switch means yes and never takes the next argument. "--serve no" therefore turns
    // serve on and has "no" refused as unexpected; "--serve=no" turns it off.
    if (!inlineValue && key != nullptr && key->kind == kSwitch) {
      value = "yes";
    } else if (!inlineValue) {
      if (i + 1 == argc) {
        sutl_Log(sutl_LogLevel::kError, kRunTool, "%s: option --%s needs a value\n", kRunTool, name.c_str());
        good = false;
        continue;
      }
      // Moves the loop past the value as well. The next argument is taken whatever it looks like,
      // even when it starts with dashes.
      value = argv[++i];
    }
    if (key == nullptr) {
      configPath = value;
    } else {
      // Held back until the file has been read, since setting it now would let the file overwrite
      // it.
      options.emplace_back(key, value);
    }
  }
  std::vector<std::string> given;
  // Starting from the defaults keeps values of an earlier reading out, so a key deleted from the
  // file falls back to its default on SIGHUP.
  config = RunConfig();
  config.configFile = configPath;
  // After a bad command line the file is not read, but the options below are still checked so that
  // their refusals show in the same run.
  if (good && !configPath.empty()) good = ReadFile(configPath, config, given);
  // Options are set in the order given, so a repeated one ends with its last value; the rule
  // against repeats holds for the file only.
  for (const auto& option : options) {
    std::string error;
    if (!SetKey(config, *option.first, option.second, error)) {
      sutl_Log(sutl_LogLevel::kError, kRunTool, "%s: option --%s %s, not \"%s\"\n", kRunTool, option.first->name,
               error.c_str(), option.second.c_str());
      good = false;
    }
    given.push_back(option.first->name);
  }
  // Stops before the search for required keys, since a key refused in the file is not in given and
  // would be reported a second time as missing.
  if (!good) return kRunConfigBad;
  for (const Key& key : kKeys) {
    if (key.required && std::find(given.begin(), given.end(), key.name) == given.end()) {
      if (configPath.empty()) {
        sutl_Log(sutl_LogLevel::kError, kRunTool, "%s: missing --%s (or name a configuration file with --config)\n",
                 kRunTool, key.name);
      } else {
        sutl_Log(sutl_LogLevel::kError, kRunTool, "%s: %s: missing key \"%s\"\n", kRunTool, configPath.c_str(),
                 key.name);
      }
      good = false;
    }
  }
  // Compared only now that file, options and defaults are merged. A backoff-limit of 0.5 alone is
  // refused, because backoff-initial keeps its default of 1; equal values pass.
  if (good && config.backoffInitialSeconds > config.backoffLimitSeconds) {
    sutl_Log(sutl_LogLevel::kError, kRunTool, "%s: backoff-initial (%g s) is above backoff-limit (%g s)\n", kRunTool,
             config.backoffInitialSeconds, config.backoffLimitSeconds);
    good = false;
  }
  return good ? kRunConfigOk : kRunConfigBad;
}
