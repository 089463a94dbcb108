// stager-dump: prints every record left in a recovery directory, one line per record, decoded by the
// record specification. For operators who want to see what a stopped or crashed run left behind; it
// reads the files and changes nothing.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "peer_exit.h"
#include "peer_options.h"
#include "peer_version.h"
#include "utl_log.h"
#include "uts_stgdump.h"
#include "uts_tsspec.h"

namespace {

// The program's name, the log tag of its lines.
constexpr char kTool[] = "stager-dump";

constexpr char kUsage[] =
    "Usage: stager-dump SPECFILE DIRECTORY\n"
    "       stager-dump -h | --help | --version\n"
    "Prints every record in the recovery files of DIRECTORY, one line per record:\n"
    "the key, \"->\", the time stamp in microseconds, then the value fields, all decoded\n"
    "by the record specification in SPECFILE. Lines and messages go to standard error.\n"
    "Files are read in increasing file number; nothing is changed on disk. A file cut or\n"
    "damaged inside a record, or a directory in place of a file, is named on standard\n"
    "error with what was passed over, and the listing goes on with the next file.\n";

}  // namespace

int main(int argc, char** argv) {
  if (PeerVersionAsked("stager-dump", argc, argv)) return kPeerExitOk;
  std::vector<const char*> args;
  switch (PeerParseCommandLine("stager-dump", kUsage, argc, argv, {}, nullptr, args)) {
    case PeerParsed::kHelpShown: return kPeerExitOk;
    case PeerParsed::kBadArguments: return kPeerExitUsage;
    case PeerParsed::kParsed: break;
  }
  if (args.size() != 2) {
    sutl_Log(sutl_LogLevel::kError, kTool, "%s", kUsage);
    return kPeerExitUsage;
  }
  const char* specPath = args[0];
  const char* directory = args[1];
  suts_tsspec spec{};
  if (spec.Init(specPath) != kSpecLoaded) return kPeerExitFailure;
  if (spec.numFields < 1) {
    sutl_Log(sutl_LogLevel::kError, kTool, "stager-dump: the spec file %s declares no field\n", specPath);
    spec.Clear();
    return kPeerExitFailure;
  }
  // The directory scan ends the process when it cannot open the directory; say why plainly first.
  DIR* dir = opendir(directory);
  if (dir == nullptr) {
    sutl_Log(sutl_LogLevel::kError, kTool, "stager-dump: cannot open directory %s: %s\n", directory, strerror(errno));
    spec.Clear();
    return kPeerExitFailure;
  }
  closedir(dir);
  suts_StgPrintRecoverData(stderr, spec, directory);
  spec.Clear();
  return kPeerExitOk;
}
