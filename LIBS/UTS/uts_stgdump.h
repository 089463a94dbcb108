// The recovery data dump: prints every record of a recovery directory as one line of text, decoding the
// key and the value fields by the record specification. Diagnostic only; it changes nothing on disk.
#pragma once

#include <stdio.h>

struct suts_tsspec;

// The arrow and time stamp of each line go to out; the key, the value fields and the line feed go to
// standard error, so with out == stderr every record is one complete line.
void suts_StgPrintRecoverData(FILE* out, const suts_tsspec& spec, const char* directory);
