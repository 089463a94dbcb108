// --version for the project's programs: every program prints its name and the project's version, the
// one set in the build, in the same form.
#pragma once

// Prints "PROGRAM VERSION" on standard output and returns true when some argument is --version.
bool PeerVersionAsked(const char* program, int argc, char** argv);
