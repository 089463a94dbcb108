// --version for the project's programs (see peer_version.h).
#include "peer_version.h"

#include <stdio.h>
#include <string.h>

#include "stager_version.h"

// Looks for --version at any position after the program name, so programs ask before they check
// their other arguments.
bool PeerVersionAsked(const char* program, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--version") == 0) {
      printf("%s %s\n", program, kStagerVersion);
      return true;
    }
  }
  return false;
}
