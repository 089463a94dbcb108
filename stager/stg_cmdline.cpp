// The first steps of main: the named options, the positional argument count, the record specification
// and the numeric arguments, refusing a call that the rest of the program cannot run with. The options
// are one table: getopt_long's entries and the --help text are both made from it.
#include "stg_cmdline.h"

#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "stager_version.h"
#if STAGER_WITH_NATS
#include "uts_partition.h"
#endif

namespace {

constexpr const char kTag[] = "TMain";  // the command line is read on the main thread
// Logged as it stands when the positional count is wrong; --help prints its own, longer text, so a
// change to the arguments has to be made in both.
constexpr const char kUsageText[] =
    "Args: Specfile RecoveryPath ShipHost ShipPort1 ShipPort2 DataListenPort1 DataListenPort2 TW[sec] QPort1 "
    "QPort2 <RecoverFromPath>\n ";
constexpr int kRequiredArgs = 10;  // positional arguments without RecoverFromPath
constexpr int kOptionalArgs = 11;  // ... and with it
constexpr long kMicrosPerSecond = 1000000;
// The largest window that still fits a long once ReadNumbers has turned it into microseconds. With
// a 64-bit long this is 9223372036854 seconds.
constexpr long kMaxWindowSeconds = LONG_MAX / kMicrosPerSecond;
constexpr long kMaxPort = 65535;

// Positional arguments by their index after the options (0 = Specfile).
enum Positional {
  // These index both the positional part of argv and kPositionalNames, so the enum, the name table
  // and the two count constants have to change together.
  kSpecArg = 0,
  kRecoveryArg = 1,
  kShipHostArg = 2,
  kShipPort1Arg = 3,
  kShipPort2Arg = 4,
  kDataPort1Arg = 5,
  kDataPort2Arg = 6,
  kWindowArg = 7,
  kQueryPort1Arg = 8,
  kQueryPort2Arg = 9,
  kRecoverFromArg = 10,
};
// The names the usage text gives the positional arguments, by index.
constexpr const char* kPositionalNames[] = {"Specfile",  "RecoveryPath",    "ShipHost",        "ShipPort1",
                                            "ShipPort2", "DataListenPort1", "DataListenPort2", "TW[sec]",
                                            "QPort1",    "QPort2",          "RecoverFromPath"};

// Reads text as a whole base-10 number from low to high: strtol must take all of it (no trailing
// characters, not empty) without overflow. Returns false otherwise.
bool ReadWholeNumber(const char* text, long low, long high, long& out) {
  // strtol sets errno on overflow but does not clear it on success, so it is zeroed first or an
  // old ERANGE would refuse a good number. "12x" stops at 'x' and "" leaves end at text; both are
  // refused. Leading white space and a sign are taken as strtol takes them. out is written only on
  // success, so callers can pass a setting directly and keep its old value on a refusal.
  char* end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || value < low || value > high) return false;
  out = value;
  return true;
}

// inet_pton takes only the dotted form with four decimal parts, so host names and short forms such
// as "127.1" are refused. The parsed address is dropped; callers keep the text.
bool IsIpv4Address(const char* text) {
  in_addr address;
  return inet_pton(AF_INET, text, &address) == 1;
}

// Option handlers: store the value into params; false when the value is not acceptable.
bool ApplyBind(const char* value, suts_StgStartupParams& params) {
  if (!IsIpv4Address(value)) return false;
  // Keeps the pointer, not a copy: value is getopt's optarg, which points into argv, so argv has
  // to stay unchanged for as long as params is used.
  params.bindAddress = value;
  return true;
}

// "[ADDR:]PORT": the port after the last colon; an address before it, when given, must be IPv4.
bool ApplyMetrics(const char* value, suts_StgStartupParams& params) {
  const char* colon = strrchr(value, ':');
  const char* portText = colon != nullptr ? colon + 1 : value;
  long port = 0;
  if (!ReadWholeNumber(portText, 1, kMaxPort, port)) return false;
  if (colon != nullptr) {
    size_t length = static_cast<size_t>(colon - value);
    // An address as long as the buffer would leave no room for the NUL, hence >= and not >.
    if (length >= sizeof params.metricsAddress) return false;
    // The address is built and checked in a local copy, so that a refused one never reaches
    // params. The final copy takes length + 1 bytes to carry the NUL along.
    char address[sizeof params.metricsAddress];
    memcpy(address, value, length);
    address[length] = '\0';
    if (!IsIpv4Address(address)) return false;
    memcpy(params.metricsAddress, address, length + 1);
  }
  params.metricsPort = static_cast<unsigned short>(port);
  return true;
}

bool ApplySyncInterval(const char* value, suts_StgStartupParams& params) {
  // 0 is a valid interval here, which is why the default set by ClearOptions is the separate value
  // kNoSyncInterval.
  return ReadWholeNumber(value, 0, kMaxSyncIntervalMillis, params.syncIntervalMillis);
}

// An option without a value that turns one setting on.
template <bool suts_StgStartupParams::*kSetting>
bool ApplySwitch(const char*, suts_StgStartupParams& params) {
  // The setting is a template argument, so each switch becomes a plain function that fits
  // OptionRow::apply. It ignores the value, which is null for such options, and cannot fail.
  params.*kSetting = true;
  return true;
}

// A whole positive number of bytes, or of KiB, MiB or GiB with the suffix K, M or G.
bool ApplyMaxBacklog(const char* value, suts_StgStartupParams& params) {
  static const struct {
    char suffix;
    int shift;
  } kUnits[] = {{'K', 10}, {'M', 20}, {'G', 30}};
  // "512M" ends in a known suffix, so shift becomes 20 and the 3 characters before it are the
  // digits: 512 << 20 = 536870912 bytes. Without a suffix shift stays 0 and the whole text has to
  // be digits. Only capital suffixes match; "512m" fails at the 'm' in the digit loop.
  const size_t length = strlen(value);
  int shift = 0;
  size_t digits = length;
  for (const auto& unit : kUnits) {
    if (length > 0 && value[length - 1] == unit.suffix) {
      shift = unit.shift;
      digits = length - 1;
    }
  }
  // No digits means an empty value or a lone suffix. Nineteen digits are at most
  // 9999999999999999999, which is below 2^64, so the loop below cannot overflow.
  if (digits == 0 || digits > 19) return false;
  uint64_t number = 0;
  for (size_t i = 0; i < digits; ++i) {
    // Digits are checked one by one instead of through strtol, so signs and spaces are refused
    // too.
    if (value[i] < '0' || value[i] > '9') return false;
    number = number * 10 + static_cast<uint64_t>(value[i] - '0');
  }
  // The limit is shifted down rather than the number up: comparing after number << shift could let
  // an overflowed, small result pass. Zero is refused because 0 is the default that stands for the
  // option not being given.
  if (number == 0 || number > (kRecoveryMaxBacklogBytes >> shift)) return false;
  params.maxBacklogBytes = number << shift;
  return true;
}

bool ApplyLogLevel(const char* value, suts_StgStartupParams& params) {
  // Only stored here; suts_StgParseCommandLine puts the level and format into effect once the
  // whole command line has been accepted.
  return sutl_ParseLogLevel(value, &params.logLevel);
}

bool ApplyLogFormat(const char* value, suts_StgStartupParams& params) {
  return sutl_ParseLogFormat(value, &params.logFormat);
}

#if STAGER_WITH_NATS
// A connection setting of the NATS intake, by its option name ("--nats-user").
bool ApplyNatsSetting(const char* name, const char* value, suts_StgStartupParams& params) {
  // The text in error is dropped: a refusal is reported by ReadOptions with the row's own
  // requirement text.
  std::string error;
  if (suts_NatsApplyOption(name, value, params.nats.connection, error) != suts_NatsOption::kApplied) return false;
  // Every NATS option sets enabled, even when --nats itself is absent. That makes CheckNatsOptions
  // demand the complete set, so a lone --stream is refused instead of being ignored.
  params.nats.enabled = true;
  return true;
}

// Stream names are a subject's first token: letters, digits, '-' and '_'.
bool ApplyStream(const char* value, suts_StgStartupParams& params) {
  // strspn gives the length of the leading run of allowed characters, so it equals strlen only if
  // the whole name is allowed. An empty name would pass that test with 0 == 0 and needs its own
  // check.
  if (value[0] == '\0' ||
      strspn(value, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") != strlen(value)) {
    return false;
  }
  params.nats.stream = value;
  params.nats.enabled = true;
  return true;
}

bool ApplyPartitions(const char* value, suts_StgStartupParams& params) {
  long count = 0;
  // The range starts at 1, which leaves 0 to mean "not given" in CheckNatsOptions.
  if (!ReadWholeNumber(value, 1, static_cast<long>(kMaxPartitions), count)) return false;
  params.nats.partitions = static_cast<int>(count);
  params.nats.enabled = true;
  return true;
}

// "N[,N]...": partition numbers, each once; that they lie below --partitions is checked at the end.
bool ApplyOwn(const char* value, suts_StgStartupParams& params) {
  // The list is collected here and stored only when every item is good. A second --own replaces
  // the first list; it does not add to it.
  std::vector<int> own;
  std::string list = value;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    // "0,3" gives "0" with comma at 1, then "3" with no comma, which ends the loop. An empty item,
    // as in "1,,2" or after a trailing comma, is refused by ReadWholeNumber.
    const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    long partition = 0;
    // Only the general limit can be applied here, because --partitions may come later on the
    // command line.
    if (!ReadWholeNumber(item.c_str(), 0, static_cast<long>(kMaxPartitions) - 1, partition)) return false;
    for (const int earlier : own) {
      if (earlier == partition) return false;
    }
    own.push_back(static_cast<int>(partition));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  params.nats.own = own;
  params.nats.enabled = true;
  return true;
}

bool ApplyStandby(const char*, suts_StgStartupParams& params) {
  params.nats.standby = true;
  params.nats.enabled = true;
  return true;
}

// Printable and without spaces: it goes into the lease entries' text lines and the client name.
bool ApplyStagerId(const char* value, suts_StgStartupParams& params) {
  if (value[0] == '\0') return false;
  for (const char* c = value; *c != '\0'; ++c) {
    // Without the cast, bytes above 0x7f would be negative where char is signed, compare below ' '
    // and be refused. With it, UTF-8 text passes and only control characters, the space and DEL
    // are rejected.
    if (static_cast<unsigned char>(*c) <= ' ' || *c == 0x7f) return false;
  }
  params.nats.stagerId = value;
  return true;
}
#endif

// One named option. A row with no handler is --help or --version, which the parser answers itself.
struct OptionRow {
  // Written without the leading "--", as getopt_long expects it; the messages and the help add the
  // dashes.
  const char* name;
  // Also decides whether getopt_long asks for a value. A row with null here needs a handler that
  // cannot fail, because a refusal would print the null requirement and optarg.
  const char* valueName;    // null for an option without a value
  const char* requirement;  // what a bad value is told, after "Option --NAME "
  bool (*apply)(const char* value, suts_StgStartupParams& params);
  const char* help;  // the --help text, one or more lines of at most 80 columns together; null: printed
                     // with its group (the NATS connection settings)
};

// These two are row numbers in kOptions, so help and version have to stay its first two rows. The
// other rows may be reordered, since getopt's values are derived from their position.
constexpr int kHelpOption = 0;
constexpr int kVersionOption = 1;
const OptionRow kOptions[] = {
    {"help", nullptr, nullptr, nullptr, "print this text and exit (also -h)"},
    {"version", nullptr, nullptr, nullptr, "print the version and exit"},
    {"bind", "ADDR", "needs a dotted IPv4 address such as 127.0.0.1", ApplyBind,
     "listen for feeders, query clients and metrics scrapes on the IPv4 address\n"
     "ADDR only (default: every local address)"},
    {"metrics", "[ADDR:]PORT", "needs [ADDR:]PORT, a dotted IPv4 address and a port from 1 to 65535", ApplyMetrics,
     "serve GET /metrics (Prometheus text format), /-/ready and /-/healthy over\n"
     "HTTP on PORT, at ADDR or else at the --bind address"},
    {"sync-interval", "MS", "needs a whole number of milliseconds from 0 to 3600000", ApplySyncInterval,
     "force the open recovery file and the key file to stable storage at most\n"
     "every MS milliseconds while they hold unsynced bytes, and at every idle\n"
     "write-out and file roll-over; 0 syncs every block (default: never sync)"},
    {"ship-acks", nullptr, nullptr, ApplySwitch<&suts_StgStartupParams::shipAcks>,
     "confirm shipped records (and delete their recovery files) only when the\n"
     "ship host acknowledges their ship pass on ShipPort2 (stager-sink --ack);\n"
     "a late or wrong acknowledgement loses the ship link (exit status 3)"},
    {"ship-sparse", nullptr, nullptr, ApplySwitch<&suts_StgStartupParams::shipSparse>,
     "leave out the key groups of keys with no record in a ship pass (by default\n"
     "every announced key has a group, with N = 0 when it has nothing new)"},
    {"serve", nullptr, nullptr, ApplySwitch<&suts_StgStartupParams::serve>,
     "keep the data ports open for the whole run: any number of feeders, at once\n"
     "or one after another, each a pair of connections from one address; a\n"
     "feeder that closes or sends a zero-length frame ends only its own feed,\n"
     "and the stager stops on SIGTERM or SIGINT (or a lost ship link)"},
    {"feed-acks", nullptr, nullptr, ApplySwitch<&suts_StgStartupParams::feedAcks>,
     "acknowledge logged records to each feeder on DataListenPort2: a frame of\n"
     "type 5 with the count of the pair's records in the recovery files so far\n"
     "(synced first with --sync-interval)"},
    {"max-backlog", "BYTES", "needs a whole positive number of bytes, with K, M or G for KiB, MiB, GiB",
     ApplyMaxBacklog,
     "stop reading from feeders while this run's recovery files hold more than\n"
     "BYTES (suffix K, M or G: powers of 1024), until shipped files are removed\n"
     "down to three quarters of it"},
    {"log-level", "LEVEL", "needs error, warning, info or debug", ApplyLogLevel,
     "write only the stager's lines of LEVEL or more important: error, warning,\n"
     "info (statistics and start/stop lines; the default) or debug"},
    {"log-format", "FORMAT", "needs plain or json", ApplyLogFormat,
     "plain (the default) writes each line as it is; json writes one object per\n"
     "line: {\"time\":\"...Z\",\"level\":...,\"thread\":...,\"message\":...}"},
#if STAGER_WITH_NATS
    {"nats", "URLS", "needs the NATS server URLs, comma separated",
     [](const char* v, suts_StgStartupParams& p) { return ApplyNatsSetting("--nats", v, p); }, nullptr},
    {"nats-user", "USER", "needs a user name",
     [](const char* v, suts_StgStartupParams& p) { return ApplyNatsSetting("--nats-user", v, p); }, nullptr},
    {"nats-password", "PW", "needs a password",
     [](const char* v, suts_StgStartupParams& p) { return ApplyNatsSetting("--nats-password", v, p); }, nullptr},
    {"nats-password-file", "F", "needs a file name",
     [](const char* v, suts_StgStartupParams& p) { return ApplyNatsSetting("--nats-password-file", v, p); }, nullptr},
    {"nats-token-file", "F", "needs a file name",
     [](const char* v, suts_StgStartupParams& p) { return ApplyNatsSetting("--nats-token-file", v, p); }, nullptr},
    {"nats-creds", "F", "needs a file name",
     [](const char* v, suts_StgStartupParams& p) { return ApplyNatsSetting("--nats-creds", v, p); }, nullptr},
    {"nats-ca", "F", "needs a file name",
     [](const char* v, suts_StgStartupParams& p) { return ApplyNatsSetting("--nats-ca", v, p); }, nullptr},
    {"stream", "NAME", "needs a stream name of letters, digits, '-' and '_'", ApplyStream,
     "with --nats: take the records from stream NAME, subjects NAME.0 .. NAME.P-1,\n"
     "instead of the data ports (which are then not opened)"},
    {"partitions", "P", "needs a whole number from 1 to 4096", ApplyPartitions,
     "with --nats: the stream's partition count"},
    {"own", "LIST", "needs partition numbers separated by commas, each once", ApplyOwn,
     "with --nats: the partitions (N,N,...) this stager takes when their leases\n"
     "(bucket NAME_leases) are free or run out"},
    {"standby", nullptr, nullptr, ApplyStandby,
     "with --nats: take over any partition whose lease is absent or has run out\n"
     "(20 s after its holder's last renewal)"},
    {"stager-id", "ID", "needs a name without spaces or control characters", ApplyStagerId,
     "with --nats: this stager's name in the lease entries (default: HOST-PID)"},
#endif
};
constexpr int kOptionCount = static_cast<int>(sizeof kOptions / sizeof kOptions[0]);

void PrintHelp() {
  printf("%s",
         "Usage: stager [OPTION]... Specfile RecoveryPath ShipHost ShipPort1 ShipPort2\n"
         "         DataListenPort1 DataListenPort2 TW[sec] QPort1 QPort2 [RecoverFromPath]\n"
         "\n"
         "A staging server for time-series records: takes records from one feeder (any number\n"
         "with --serve) on the data ports, logs each to numbered recovery files in RecoveryPath,\n"
         "keeps them in time buckets of TW/4 seconds per series key, ships finished buckets to\n"
         "the ship host and answers range queries on the open buckets. After a crash, name the old\n"
         "directory as RecoverFromPath (with a fresh, empty RecoveryPath) to replay what it holds.\n"
         "\n"
         "Arguments:\n"
         "  Specfile          the record specification: a layout name, then type/name pairs\n"
         "  RecoveryPath      directory for this run's recovery files and key file\n"
         "  ShipHost          host the finished buckets are shipped to\n"
         "  ShipPort1/2       the ship host's ports (connected once, at start-up)\n"
         "  DataListenPort1/2 the feeder connects to both; records arrive on the first\n"
         "                    (acknowledgements go back on the second with --feed-acks)\n"
         "  TW[sec]           window width, a whole number of seconds\n"
         "  QPort1/2          query clients connect to both; requests on the first\n"
         "  RecoverFromPath   optional: an earlier run's recovery directory, to replay\n"
         "Ports are whole numbers from 1 to 65535.\n"
         "\n"
         "Options (before the arguments; --name VALUE or --name=VALUE):\n");
  for (const OptionRow& row : kOptions) {
    // The NATS connection settings have no help of their own here; kNatsOptionsHelp at the end
    // covers them.
    if (row.help == nullptr) continue;
    char heading[64];
    snprintf(heading, sizeof heading, "--%s%s%s", row.name, row.valueName != nullptr ? " " : "",
             row.valueName != nullptr ? row.valueName : "");
    printf("  %s\n", heading);
    // Splits the help at its newlines so that each line gets the same indent. For "ab\ncd" the
    // first round prints 2 characters and moves on by 3, past the newline; the second prints 2 and
    // moves by 2, onto the NUL that ends the loop.
    for (const char* line = row.help; *line != '\0';) {
      const char* end = strchr(line, '\n');
      int length = end != nullptr ? static_cast<int>(end - line) : static_cast<int>(strlen(line));
      printf("      %.*s\n", length, line);
      line += length + (end != nullptr ? 1 : 0);
    }
  }
  printf("%s",
         "\n"
         "Exit status: 0 after a clean stop, 1 when a port cannot be bound, the ship host\n"
         "cannot be connected, RecoveryPath cannot be used or a thread cannot start at start-up,\n"
         "3 when the ship link is lost while running, 8 for a wrong call (options, arguments,\n"
         "spec file, window width).\n");
#if STAGER_WITH_NATS
  printf("%s%s",
         "4 when a NATS partition lease is lost: the stager ends at once, leaving its recovery\n"
         "files; 1 also when the NATS cluster cannot be reached or refuses the credentials.\n"
         "\n"
         "NATS connection settings (with --stream, --partitions and --own or --standby):\n",
         kNatsOptionsHelp);
#endif
}

// Fills the named options' defaults.
void ClearOptions(suts_StgStartupParams& params) {
  // Runs before ReadOptions, since handlers write only the settings they were given. A new option
  // needs its default here, or params keeps whatever the caller had in it.
  params.bindAddress = nullptr;
  params.metricsPort = 0;
  params.metricsAddress[0] = '\0';
  params.syncIntervalMillis = kNoSyncInterval;
  params.shipAcks = false;
  params.shipSparse = false;
  params.serve = false;
  params.feedAcks = false;
  params.maxBacklogBytes = 0;
  params.logLevel = sutl_LogLevel::kInfo;
  params.logFormat = sutl_LogFormat::kPlain;
#if STAGER_WITH_NATS
  params.nats = suts_StgNatsParams{};
#endif
}

#if STAGER_WITH_NATS
// The NATS options as a whole: all or none of what the intake needs. False after one line.
bool CheckNatsOptions(const suts_StgNatsParams& nats) {
  // Works on the options as a whole, so it can run only after ReadOptions has seen them all,
  // whatever their order.
  if (!nats.enabled) return true;
  std::string error;
  // The empty branch relies on suts_NatsCheckSettings having put its message into error: the
  // result below depends on error alone, not on this return value.
  if (!suts_NatsCheckSettings(nats.connection, error)) {
  } else if (nats.stream.empty() || nats.partitions == 0) {
    error = "--nats needs --stream NAME and --partitions P";
  } else if (nats.own.empty() && !nats.standby) {
    error = "--nats needs --own LIST, --standby or both";
  } else {
    for (const int partition : nats.own) {
      // Partitions count from 0, so with --partitions 4 the numbers 0 to 3 are valid and --own 4
      // is refused. The first number out of range ends the search.
      if (partition >= nats.partitions) {
        error = "--own names partition " + std::to_string(partition) + ", but --partitions is " +
                std::to_string(nats.partitions);
        break;
      }
    }
  }
  if (error.empty()) return true;
  sutl_Log(sutl_LogLevel::kError, kTag, "Options: %s; see stager --help\n", error.c_str());
  return false;
}
#endif

// getopt_long's value for option row i: kOptionValueBase + i, above every character, so that a zero
// optopt means an unknown option.
constexpr int kOptionValueBase = 256;

// Reads the options and sets first to the index of the first positional argument. Returns
// kCommandLineStartUp, or the exit status when the program must end (--help, --version, a refusal).
int ReadOptions(int argc, char** argv, suts_StgStartupParams& params, int& first) {
  // Built from kOptions on each call. The flag pointer is null in every row, which makes
  // getopt_long return the row's value instead of storing it; --bind, row 2, returns 258.
  std::vector<option> longOptions;
  longOptions.reserve(kOptionCount + 1);
  for (int i = 0; i < kOptionCount; ++i) {
    longOptions.push_back({kOptions[i].name, kOptions[i].valueName != nullptr ? required_argument : no_argument,
                           nullptr, kOptionValueBase + i});
  }
  // getopt_long finds the end of the table by this all-zero row.
  longOptions.push_back({nullptr, 0, nullptr, 0});
  optind = 0;  // a full re-initialisation of getopt's state
  opterr = 0;  // the refusals below are the program's own lines
  // "+": the first positional argument ends the options, so "-1" there stays an argument; ":" tells a
  // missing value apart from an unknown option; -h is --help.
  for (;;) {
    const int result = getopt_long(argc, argv, "+:h", longOptions.data(), nullptr);
    if (result == -1) {
      first = optind;
      return kCommandLineStartUp;
    }
    // getopt_long has already moved past a long option it refuses, so the element before optind is
    // the text the user typed.
    const char* given = argv[optind - 1];
    // The only short option, -h, takes no value, so a missing value belongs to a long option and
    // optopt holds its table value. For --bind that is 258, and 258 - 256 gives row 2.
    if (result == ':') {
      sutl_Log(sutl_LogLevel::kError, kTag, "Option %s needs a value (%s); see stager --help\n", given,
               kOptions[optopt - kOptionValueBase].valueName);
      return kUsageExitStatus;
    }
    if (result == '?') {
      // A known option can get here only by being given a value it does not take, as in
      // "--serve=1". An unknown long option leaves optopt 0 and an unknown short one its
      // character, both below 256.
      if (optopt >= kOptionValueBase) {
        sutl_Log(sutl_LogLevel::kError, kTag, "Option --%s takes no value: %s\n",
                 kOptions[optopt - kOptionValueBase].name, given);
      } else {
        sutl_Log(sutl_LogLevel::kError, kTag, "Unknown option: %s; see stager --help\n", given);
      }
      return kUsageExitStatus;
    }
    // 'h' is below kOptionValueBase and so cannot be mistaken for a table row.
    const int index = result == 'h' ? kHelpOption : result - kOptionValueBase;
    // Help and version end the program as soon as they are reached: options after them are not
    // looked at, but a bad one before them has already been refused. Status 0 is an exit status
    // here, so kCommandLineStartUp has to be a different value.
    if (index == kHelpOption) {
      PrintHelp();
      return 0;
    }
    if (index == kVersionOption) {
      printf("stager %s\n", kStagerVersion);
      return 0;
    }
    const OptionRow& row = kOptions[index];
    // Handlers run in command-line order, so a setting given twice ends up with its later value.
    if (!row.apply(optarg, params)) {
      sutl_Log(sutl_LogLevel::kError, kTag, "Option --%s %s: %s\n", row.name, row.requirement, optarg);
      return kUsageExitStatus;
    }
  }
}

bool ReadPort(const char* const* args, int index, unsigned short& port) {
  long value = 0;
  // On a refusal this writes the log line itself and leaves port as it was, so callers just return
  // false.
  if (!ReadWholeNumber(args[index], 1, kMaxPort, value)) {
    sutl_Log(sutl_LogLevel::kError, kTag, "Argument %s must be a whole number from 1 to %ld: %s\n",
             kPositionalNames[index], kMaxPort, args[index]);
    return false;
  }
  port = static_cast<unsigned short>(value);
  return true;
}

// The numeric positional arguments, in argument order; the first bad one is reported.
bool ReadNumbers(const char* const* args, suts_StgStartupParams& params) {
  // Held back until every number is good, as is the window. The ship and data ports go straight
  // into params, so after a refusal params may be partly filled and is not to be used.
  unsigned short queryPort1 = 0;
  unsigned short queryPort2 = 0;
  // || stops at the first failure, which keeps the report to one line and in argument order.
  if (!ReadPort(args, kShipPort1Arg, params.shipPort1) || !ReadPort(args, kShipPort2Arg, params.shipPort2) ||
      !ReadPort(args, kDataPort1Arg, params.dataListenPort1) ||
      !ReadPort(args, kDataPort2Arg, params.dataListenPort2)) {
    return false;
  }
  long windowSeconds = 0;
  if (!ReadWholeNumber(args[kWindowArg], 1, kMaxWindowSeconds, windowSeconds)) {
    sutl_Log(sutl_LogLevel::kError, kTag, "Argument TW[sec] must be a whole number of seconds from 1 to %ld: %s\n",
             kMaxWindowSeconds, args[kWindowArg]);
    return false;
  }
  if (!ReadPort(args, kQueryPort1Arg, queryPort1) || !ReadPort(args, kQueryPort2Arg, queryPort2)) return false;
  // Cannot overflow, because kMaxWindowSeconds bounded the value above; 300 seconds become
  // 300000000.
  params.windowMicros = windowSeconds * kMicrosPerSecond;
  params.queryPort1 = queryPort1;
  params.queryPort2 = queryPort2;
  return true;
}

}  // namespace

// Goes from the cheap checks to the costly one: options, NATS set, argument count, then the spec
// file and the numbers. The result is kCommandLineStartUp or the exit status to end with. On
// success spec stays loaded for the caller, and the path and host settings are taken from argv;
// each refusal after the load clears spec first.
int suts_StgParseCommandLine(int argc, char** argv, suts_tsspec& spec, suts_StgStartupParams& params) {
  ClearOptions(params);
  int first = 0;
  const int status = ReadOptions(argc, argv, params, first);
  if (status != kCommandLineStartUp) return status;
#if STAGER_WITH_NATS
  if (!CheckNatsOptions(params.nats)) return kUsageExitStatus;
#endif
  // first counts the program name and the options, so only positional arguments remain: ten
  // arguments and no options give argc 11, first 1 and count 10. This check has to come before
  // args is indexed.
  const int count = argc - first;
  const char* const* args = argv + first;
  if (count != kRequiredArgs && count != kOptionalArgs) {
    sutl_Log(sutl_LogLevel::kError, kTag, "%s", kUsageText);
    return kUsageExitStatus;
  }

  params.specPath = args[kSpecArg];
  // Field 0 is the key, so a specification that loads but has no fields is refused as well. Clear
  // also runs after a failed Init, to drop whatever it had read.
  if (spec.Init(params.specPath) != kSpecLoaded || spec.numFields < 1) {
    sutl_Log(sutl_LogLevel::kError, kTag,
             "The stager cannot start without a record specification with at least a key field: %s\n", params.specPath);
    spec.Clear();
    return kUsageExitStatus;
  }
  if (!ReadNumbers(args, params)) {
    spec.Clear();
    return kUsageExitStatus;
  }
  params.recoveryPath = args[kRecoveryArg];
  params.shipHost = args[kShipHostArg];
  params.recoverFromPath = count == kOptionalArgs ? args[kRecoverFromArg] : nullptr;
  // Comes last, so refusals above are written with the level and format in force before the call,
  // even when --log-format json was given.
  sutl_SetLogLevel(params.logLevel);
  sutl_SetLogFormat(params.logFormat);
  return kCommandLineStartUp;
}
