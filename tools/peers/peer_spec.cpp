// Spec file loading for the peer tools.
#include "peer_spec.h"

#include <stdio.h>

#include "utl_log.h"

// Both failures clear spec before returning, so a caller owes spec.Clear() only after true. The
// field count can be tested only once Init has filled spec.
bool PeerLoadSpec(suts_tsspec& spec, const char* path, const char* tool) {
  if (spec.Init(path) != kSpecLoaded) {
    sutl_Log(sutl_LogLevel::kError, tool, "%s: cannot use spec file %s\n", tool, path);
    spec.Clear();
    return false;
  }
  if (spec.numFields < 1) {
    sutl_Log(sutl_LogLevel::kError, tool,
             "%s: cannot use spec file %s: it declares no field (a record needs at least its key)\n", tool, path);
    spec.Clear();
    return false;
  }
  return true;
}
