// Fuzz target: the data receiver's record decoding. The first byte chooses the record specification,
// the rest is one frame's content, decoded by the receiver's frame decoder with a real ingest path,
// recovery writer and transfer queue. Every record it accepts must be well formed; it is taken back out of the queue
// and confirmed, so that the recovery files are removed as they fill.
#include <stdlib.h>

#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "stg_framedecoder.h"
#include "uts_stghandoff.h"
#include "uts_stgmetrics.h"
#include "uts_stgorgthread.h"
#include "uts_stgrecovery.h"

namespace {

// One frame decoder on its own recovery directory, per specification.
struct Rig {
  explicit Rig(int index)
      : spec(FuzzSpec(static_cast<uint8_t>(index))),
        directory(FuzzEmptyDir("receiver" + std::to_string(index))),
        recovery(directory.c_str()),
        handOff(spec, directory.c_str()),
        ingest(recovery, handOff, suts_stgMetrics.feed.recordsReceived),
        decoder(spec, ingest) {}

  const suts_tsspec& spec;
  std::string directory;
  suts_StgRecovery recovery;
  suts_StgHandOff handOff;
  suts_StgIngest ingest;
  suts_StgFrameDecoder decoder;
  sutl_FrameBytes frame;
};

Rig& RigFor(uint8_t selector) {
  static std::unique_ptr<Rig> rigs[kFuzzSpecCount];
  std::unique_ptr<Rig>& rig = rigs[selector % kFuzzSpecCount];
  if (!rig) rig.reset(new Rig(selector % kFuzzSpecCount));
  return *rig;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzAbortOnInternalError();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Rig& rig = RigFor(data[0]);
  rig.frame.Assign(data + 1, size - 1);
  rig.decoder.Decode(rig.frame);
  std::vector<suts_StgROTransfer::QEntry> batch(kDrainLimit);
  for (long n = rig.handOff.Drain(batch.data()).records; n > 0; n = rig.handOff.Drain(batch.data()).records) {
    for (long i = 0; i < n; ++i) {
      suts_StgROTransfer::QEntry& entry = batch[static_cast<size_t>(i)];
      if (entry.time < 0 || !FuzzIsStoredRecord(rig.spec, entry.key, entry.value)) abort();
      entry.key.Free();
      entry.value.Free();
      rig.recovery.Mark(entry.ref);
    }
  }
  return 0;
}
