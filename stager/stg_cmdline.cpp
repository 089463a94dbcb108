// The first steps of main: check the call, load the record specification and read the start-up
// parameters, refusing a call that the rest of the program cannot run with.
#include "stg_cmdline.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

constexpr const char kUsageText[] =
    "Args: Specfile RecoveryPath ShipHost ShipPort1 ShipPort2 DataListenPort1 DataListenPort2 TW[sec] QPort1 "
    "QPort2 <RecoverFromPath>\n ";
constexpr int kRequiredArgc = 11;  // program name and ten arguments
constexpr int kOptionalArgc = 12;  // ... and RecoverFromPath
constexpr int kRecoverFromArg = 11;
constexpr int kWindowArg = 8;
constexpr long kMicrosPerSecond = 1000000;
constexpr long kMaxWindowSeconds = LONG_MAX / kMicrosPerSecond;

long ReadNumber(const char* text) { return strtol(text, nullptr, 10); }

}  // namespace

int suts_StgParseCommandLine(int argc, char** argv, suts_tsspec& spec, suts_StgStartupParams& params) {
  if (argc != kRequiredArgc && argc != kOptionalArgc) {
    fputs(kUsageText, stderr);
    return kUsageExitStatus;
  }

  params.specPath = argv[1];
  if (spec.Init(params.specPath) != kSpecLoaded || spec.numFields < 1) {
    fprintf(stderr, "The stager cannot start without a record specification with at least a key field: %s\n",
            params.specPath);
    spec.Clear();
    return kUsageExitStatus;
  }

  long windowSeconds = ReadNumber(argv[kWindowArg]);
  if (windowSeconds <= 0 || windowSeconds > kMaxWindowSeconds) {
    fprintf(stderr, "Argument TW[sec] must be a whole number of seconds from 1 to %ld: %s\n", kMaxWindowSeconds,
            argv[kWindowArg]);
    spec.Clear();
    return kUsageExitStatus;
  }

  params.recoveryPath = argv[2];
  params.shipHost = argv[3];
  params.shipPort1 = static_cast<unsigned short>(ReadNumber(argv[4]));
  params.shipPort2 = static_cast<unsigned short>(ReadNumber(argv[5]));
  params.dataListenPort1 = static_cast<unsigned short>(ReadNumber(argv[6]));
  params.dataListenPort2 = static_cast<unsigned short>(ReadNumber(argv[7]));
  params.windowMicros = windowSeconds * kMicrosPerSecond;
  params.queryPort1 = static_cast<int>(ReadNumber(argv[9]));
  params.queryPort2 = static_cast<int>(ReadNumber(argv[10]));
  params.recoverFromPath = argc == kOptionalArgc ? argv[kRecoverFromArg] : nullptr;
  return 0;
}
