// Whole-buffer file writes and reads on a descriptor, retrying calls interrupted by a signal.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// Writes all len bytes. Returns len on success. On an error other than EINTR it reports
// sutl_LogErrno("sutl_FileWrite error: ") and returns the negated count written so far; when a write call
// writes nothing it reports that on standard error and returns the count written so far (errno EIO).
// Writes go through the platform seam (utl_sys.h), as does the open of sutl_CreateExclusiveOrAbort.
long sutl_FileWrite(int fd, const void* buffer, size_t len);

// After a failed write or sync of path: one line naming the action, the file and the reason,
// "ERROR: cannot write run1/F3: No space left on device". errno is left as it was.
void sutl_ReportFileFailure(const char* action, const char* path, int error);

// Reads until len bytes have been read or the file ends. Returns the count read (fewer than len only at
// the end of the file), or -1 after sutl_LogErrno("sutl_FileRead error: ") on an error other than EINTR.
int sutl_FileRead(int fd, void* buffer, size_t len);

// Creates path exclusively for writing (O_CREAT | O_EXCL, retried on EINTR) with the given mode and
// returns its descriptor. When it cannot be created (it exists, or the directory refuses it), writes
// "ERROR: File <path> could not be created: " and the reason to standard error and aborts.
int sutl_CreateExclusiveOrAbort(const char* path, mode_t mode);
