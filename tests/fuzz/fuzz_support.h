// Fuzz target support: a private scratch directory for each fuzzing process (libFuzzer's workers run
// side by side), removed with its files when the process exits; the record specifications the targets
// choose from by an input's first byte; a check that a record's stored bytes are what its specification
// says; and internal errors turned into aborts, which libFuzzer reports as crashes with their input.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "utl_bytefield.h"
#include "uts_tsspec.h"

// The process's scratch directory, created on first use.
const std::string& FuzzScratchDir();
// Writes bytes to the file path (truncating it) and returns path. Aborts when it cannot.
const std::string& FuzzWriteFile(const std::string& path, const uint8_t* bytes, size_t size);
// Creates the directory path under the scratch directory, or empties it when it exists; returns it.
std::string FuzzEmptyDir(const std::string& name);

// How many specifications FuzzSpec chooses from.
constexpr int kFuzzSpecCount = 5;
// One of kFuzzSpecCount specifications covering every key type and every value type, loaded once.
const suts_tsspec& FuzzSpec(uint8_t selector);

// Whether key holds field 0 and value exactly fields 1 .. n-1 of spec in stored form (strings with one
// NUL, at their end).
bool FuzzIsStoredRecord(const suts_tsspec& spec, const sutl_RawBytefield& key, const sutl_RawBytefield& value);

// Makes an internal error (which raises SIGINT) abort instead. Call once from LLVMFuzzerInitialize;
// run the targets with -handle_int=0 so that libFuzzer leaves SIGINT to it.
void FuzzAbortOnInternalError();
