// Fuzz target: the frame reader. The input is what a peer sent before closing its connection; frames
// are read from it until the reader reports the end or a fault, and each one's length must match.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "fuzz_support.h"
#include "utl_bytefield.h"
#include "utl_tcpframe.h"

namespace {

constexpr int kPipeBytes = 1 << 20;         // asked for, so that an input fits the pipe at once
constexpr int kDefaultPipeBytes = 1 << 16;  // what a pipe holds when the larger size is refused

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzAbortOnInternalError();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int ends[2];
  if (pipe(ends) != 0) abort();
  const int capacity = fcntl(ends[1], F_SETPIPE_SZ, kPipeBytes);
  const size_t room = static_cast<size_t>(capacity > 0 ? capacity : kDefaultPipeBytes);
  if (size > room || (size > 0 && write(ends[1], data, size) != static_cast<ssize_t>(size))) {
    close(ends[0]);
    close(ends[1]);
    return 0;
  }
  close(ends[1]);
  sutl_NetorderByteField field;
  size_t consumed = 0;
  while (sutl_TCPSockRecvBF(ends[0], field) == 1) {
    consumed += 4 + static_cast<size_t>(field.numBytes);
    if (consumed > size) abort();
    // The frame's bytes are readable back to back, exactly numBytes of them.
    unsigned char chunk[kFrameChunkBytes];
    while (field.numBytes > 0) {
      field.GetBytes(chunk, field.numBytes < kFrameChunkBytes ? static_cast<size_t>(field.numBytes) : sizeof chunk);
    }
    if (field.numBytes != 0) abort();
  }
  close(ends[0]);
  return 0;
}
