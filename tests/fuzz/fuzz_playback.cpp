// Fuzz target: the recovery playback. The first byte chooses the record specification and how the
// records are read (kept or only passed, replayed or followed); the next two place the cuts that split
// the rest into the recovery files F1, F3 and F4. Every record returned must be well formed, and the
// playback must end.
#include <stdlib.h>

#include "fuzz_support.h"
#include "uts_stgplayback.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzAbortOnInternalError();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t control = data[0];
  const suts_tsspec& spec = FuzzSpec(control);
  const bool skipSome = (control & 0x10) != 0;
  const suts_PlaybackMode mode = (control & 0x20) != 0 ? kPlaybackFollow : kPlaybackReplay;
  const uint8_t* rest = data + 3;
  const size_t restSize = size - 3;
  size_t cut1 = restSize * data[1] / 255;
  size_t cut2 = cut1 + (restSize - cut1) * data[2] / 255;
  const std::string dir = FuzzEmptyDir("playback");
  FuzzWriteFile(dir + "/F1", rest, cut1);
  FuzzWriteFile(dir + "/F3", rest + cut1, cut2 - cut1);
  if (cut2 < restSize) FuzzWriteFile(dir + "/F4", rest + cut2, restSize - cut2);

  suts_StgRecoveryPlayback playback(spec, dir.c_str(), mode);
  suts_StgEntry entry;
  size_t records = 0;
  for (;;) {
    const bool keep = !skipSome || records % 2 == 0;
    if ((keep ? playback.QNext(entry) : playback.QSkip(entry)) != 0) break;
    // Every record takes at least 13 bytes of the files.
    if (++records > restSize / 13) abort();
    if (keep && !FuzzIsStoredRecord(spec, entry.key, entry.value)) abort();
    if (!keep && (entry.key.length != 0 || entry.value.length != 0)) abort();
    entry.key.Free();
    entry.value.Free();
  }
  if (playback.QNext(entry) != 1) abort();
  if (playback.SkippedBytes() > restSize) abort();
  return 0;
}
