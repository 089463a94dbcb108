// stager-feed's frames file: mapped, checked frame by frame against the spec, then sent as it is.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "feed_sources.h"
#include "peer_bytes.h"
#include "peer_frame.h"
#include "peer_record.h"
#include "utl_log.h"

namespace {

// Send in slices of about this size, cut at frame boundaries.
constexpr size_t kSendSliceBytes = 4 << 20;

}  // namespace

// Keyed on data, not size: an empty file or an early failure of Open leaves data null. size must
// still be the length that was mapped.
FeedFramesFile::~FeedFramesFile() {
  if (data != nullptr) munmap(const_cast<unsigned char*>(data), size);
}

// On success frameRecords holds one entry per frame, in file order, and Send walks the mapping by
// them without checking lengths again. When a frame fails its check the mapping stays in place
// until the destructor releases it.
bool FeedFramesFile::Open(const char* path, const suts_tsspec& spec) {
  int fd = open(path, O_RDONLY);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) {
    sutl_Log(sutl_LogLevel::kError, kFeedTool, "stager-feed: cannot read frames file %s: %s\n", path, strerror(errno));
    if (fd >= 0) close(fd);
    return false;
  }
  size = static_cast<size_t>(info.st_size);
  // mmap refuses a length of 0, so an empty file is left unmapped and passes as a file of no
  // frames.
  if (size > 0) {
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
      sutl_Log(sutl_LogLevel::kError, kFeedTool, "stager-feed: cannot map frames file %s: %s\n", path, strerror(errno));
      close(fd);
      size = 0;
      return false;
    }
    data = static_cast<const unsigned char*>(mapped);
  }
  close(fd);
  size_t at = 0;
  std::string error;
  while (at < size) {
    if (size - at < kFrameLengthBytes) {
      sutl_Log(sutl_LogLevel::kError, kFeedTool, "stager-feed: frames file %s ends inside the length of frame %zu\n",
               path, frameRecords.size() + 1);
      return false;
    }
    const uint32_t len = PeerLoadBE32(data + at);
    // The check above makes this subtraction unable to wrap. With 10 bytes after the length field
    // and a len of 12, the frame is reported as cut short.
    if (size - at - kFrameLengthBytes < len) {
      sutl_Log(sutl_LogLevel::kError, kFeedTool, "stager-feed: frames file %s ends inside frame %zu\n", path,
               frameRecords.size() + 1);
      return false;
    }
    long records = 0;
    if (!PeerDecodeFrameRecords(data + at + kFrameLengthBytes, len, spec, nullptr, records, error)) {
      sutl_Log(sutl_LogLevel::kError, kFeedTool, "stager-feed: frames file %s, frame %zu: %s\n", path,
               frameRecords.size() + 1, error.c_str());
      return false;
    }
    frameRecords.push_back(static_cast<uint32_t>(records));
    at += kFrameLengthBytes + len;
  }
  return true;
}

bool FeedFramesFile::Send(FeedOutput& output) const {
  size_t sliceStart = 0;
  size_t firstFrame = 0;
  size_t at = 0;
  for (size_t frame = 0; frame < frameRecords.size(); ++frame) {
    at += kFrameLengthBytes + PeerLoadBE32(data + at);
    // A slice closes at the first frame boundary at or past 4 MiB: frames of 1.5 MiB go out three
    // at a time, and a 6 MiB frame that starts a slice goes alone. The second test sends the
    // remainder at the end of the file.
    if (at - sliceStart >= kSendSliceBytes || at == size) {
      if (!output.WriteFrames(data + sliceStart, at - sliceStart, frameRecords.data() + firstFrame,
                              frame + 1 - firstFrame)) {
        return false;
      }
      sliceStart = at;
      firstFrame = frame + 1;
    }
  }
  return true;
}
