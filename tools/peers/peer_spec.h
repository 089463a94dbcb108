// Loading the spec file for a peer tool: the stager's own loader, plus the refusal of a spec without
// fields, which cannot describe a record (field 0 is the key).
#pragma once

#include "uts_tsspec.h"

// Loads path into spec (zero-initialised by the caller). On failure the loader's reason and
// "TOOL: cannot use spec file PATH" are on standard error, the spec is empty and false is returned.
bool PeerLoadSpec(suts_tsspec& spec, const char* path, const char* tool);
