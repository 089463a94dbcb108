// The platform seam: the real calls, the one pointer to the seam in use, and the fault-injecting test
// implementation with its plan reader.
#include "utl_sys.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

sutl_Sys realSys;
// Never null: it starts at realSys and sutl_InstallSys turns null into realSys, so sutl_TheSys can
// dereference it unchecked.
std::atomic<sutl_Sys*> installed{&realSys};

// One row of a plan word table. Enum values are held as int so that one Lookup serves calls,
// errors and spans alike.
struct NamedValue {
  const char* name;
  int value;
};

constexpr NamedValue kCallNames[] = {
    {"open", static_cast<int>(sutl_SysCall::kOpen)},     {"write", static_cast<int>(sutl_SysCall::kWrite)},
    {"fsync", static_cast<int>(sutl_SysCall::kFsync)},   {"rename", static_cast<int>(sutl_SysCall::kRename)},
    {"unlink", static_cast<int>(sutl_SysCall::kUnlink)}, {"read", static_cast<int>(sutl_SysCall::kRead)},
    {"send", static_cast<int>(sutl_SysCall::kSend)},     {"recv", static_cast<int>(sutl_SysCall::kRecv)},
    {"accept", static_cast<int>(sutl_SysCall::kAccept)}, {"thread-start", static_cast<int>(sutl_SysCall::kThreadStart)},
};
constexpr NamedValue kErrorNames[] = {
    {"ENOSPC", ENOSPC},         {"EIO", EIO},       {"EAGAIN", EAGAIN}, {"EPIPE", EPIPE},
    {"ECONNRESET", ECONNRESET}, {"EMFILE", EMFILE}, {"EINTR", EINTR},
};
constexpr NamedValue kSpanNames[] = {
    {"once", static_cast<int>(sutl_FaultSpan::kOnce)},
    {"from-then", static_cast<int>(sutl_FaultSpan::kFromThen)},
    {"short", static_cast<int>(sutl_FaultSpan::kShortWrite)},
};

// Exact, case-sensitive match; value is left untouched when the name is not found. N is deduced,
// so a table can gain a row without any other change here.
template <size_t N>
bool Lookup(const NamedValue (&table)[N], const std::string& name, int* value) {
  for (const NamedValue& entry : table) {
    if (name == entry.name) {
      *value = entry.value;
      return true;
    }
  }
  return false;
}

}  // namespace

int sutl_Sys::Open(const char* path, int flags, mode_t mode) { return open(path, flags, mode); }
ssize_t sutl_Sys::Write(int fd, const void* data, size_t size) { return write(fd, data, size); }
// fdatasync flushes the data and the metadata needed to read it back, such as a new file size, but
// may leave out timestamps.
int sutl_Sys::Fsync(int fd) { return fdatasync(fd); }
int sutl_Sys::Rename(const char* from, const char* to) { return rename(from, to); }
int sutl_Sys::Unlink(const char* path) { return unlink(path); }
ssize_t sutl_Sys::Read(int fd, void* data, size_t size) { return read(fd, data, size); }
ssize_t sutl_Sys::Send(int fd, const void* data, size_t size, int flags) { return send(fd, data, size, flags); }
ssize_t sutl_Sys::Recv(int fd, void* data, size_t size, int flags) { return recv(fd, data, size, flags); }
int sutl_Sys::Accept(int fd, sockaddr* peer, socklen_t* size, int flags) { return accept4(fd, peer, size, flags); }
int sutl_Sys::StartThread(pthread_t* thread, void* (*body)(void*), void* arg) {
  return pthread_create(thread, nullptr, body, arg);
}

sutl_Sys& sutl_TheSys() { return *installed.load(std::memory_order_acquire); }

// The release store pairs with the acquire load in sutl_TheSys, so a thread that sees the new
// pointer also sees the object behind it as set up before this call. Just the pointer is kept: the
// object must outlive its use.
void sutl_InstallSys(sutl_Sys* sys) { installed.store(sys != nullptr ? sys : &realSys, std::memory_order_release); }

// Counting restarts here, so nth is relative to this call. nthFailing is stored last because a
// nonzero value is what arms the fault: a Take that reads the new nth also finds the new error and
// span. Each kind of call holds one fault, so arming it again replaces the earlier one, and an nth
// of 0 disarms it.
void sutl_FaultySys::Arm(sutl_SysCall call, long nth, int error, sutl_FaultSpan span) {
  const int i = Index(call);
  counts[i].store(0);
  errors[i].store(error);
  spans[i].store(static_cast<int>(span));
  nthFailing[i].store(nth);
}

// Counts the call and decides its fate. fetch_add gives each concurrent caller its own number, so
// a single one can match nth. With nth 3, calls 1 and 2 pass and call 3 is hit; call 4 passes
// under kOnce and is hit under kFromThen. Calls are counted while disarmed too.
sutl_FaultySys::Verdict sutl_FaultySys::Take(sutl_SysCall call) {
  const int i = Index(call);
  const long count = counts[i].fetch_add(1) + 1;
  const long nth = nthFailing[i].load();
  if (nth == 0) return Verdict::kPass;
  const auto span = static_cast<sutl_FaultSpan>(spans[i].load());
  const bool hit = count == nth || (span == sutl_FaultSpan::kFromThen && count > nth);
  if (!hit) return Verdict::kPass;
  failed[i].fetch_add(1);
  // A short verdict leaves errno alone, as the call still goes through with less data; the armed
  // error is not used.
  if (span == sutl_FaultSpan::kShortWrite) return Verdict::kShort;
  errno = errors[i].load();
  return Verdict::kFail;
}

// On a failure the real call is not made, so no file is created; -1 goes back with the errno that
// Take set.
int sutl_FaultySys::Open(const char* path, int flags, mode_t mode) {
  return Take(sutl_SysCall::kOpen) == Verdict::kFail ? -1 : sutl_Sys::Open(path, flags, mode);
}

ssize_t sutl_FaultySys::Write(int fd, const void* data, size_t size) {
  switch (Take(sutl_SysCall::kWrite)) {
    case Verdict::kFail: return -1;
    // Half the bytes really are written and their count returned, so the caller has to continue
    // with the rest: 101 bytes become 50, and 1 becomes 0.
    case Verdict::kShort: return sutl_Sys::Write(fd, data, size / 2);
    case Verdict::kPass: break;
  }
  return sutl_Sys::Write(fd, data, size);
}

int sutl_FaultySys::Fsync(int fd) { return Take(sutl_SysCall::kFsync) == Verdict::kFail ? -1 : sutl_Sys::Fsync(fd); }

int sutl_FaultySys::Rename(const char* from, const char* to) {
  return Take(sutl_SysCall::kRename) == Verdict::kFail ? -1 : sutl_Sys::Rename(from, to);
}

int sutl_FaultySys::Unlink(const char* path) {
  return Take(sutl_SysCall::kUnlink) == Verdict::kFail ? -1 : sutl_Sys::Unlink(path);
}

ssize_t sutl_FaultySys::Read(int fd, void* data, size_t size) {
  return Take(sutl_SysCall::kRead) == Verdict::kFail ? -1 : sutl_Sys::Read(fd, data, size);
}

ssize_t sutl_FaultySys::Send(int fd, const void* data, size_t size, int flags) {
  switch (Take(sutl_SysCall::kSend)) {
    case Verdict::kFail: return -1;
    case Verdict::kShort: return sutl_Sys::Send(fd, data, size / 2, flags);
    case Verdict::kPass: break;
  }
  return sutl_Sys::Send(fd, data, size, flags);
}

ssize_t sutl_FaultySys::Recv(int fd, void* data, size_t size, int flags) {
  return Take(sutl_SysCall::kRecv) == Verdict::kFail ? -1 : sutl_Sys::Recv(fd, data, size, flags);
}

int sutl_FaultySys::Accept(int fd, sockaddr* peer, socklen_t* size, int flags) {
  return Take(sutl_SysCall::kAccept) == Verdict::kFail ? -1 : sutl_Sys::Accept(fd, peer, size, flags);
}

int sutl_FaultySys::StartThread(pthread_t* thread, void* (*body)(void*), void* arg) {
  // Like pthread_create, this reports failure by returning the error number, not -1; Take has just
  // put it in errno.
  if (Take(sutl_SysCall::kThreadStart) == Verdict::kFail) return errno;
  return sutl_Sys::StartThread(thread, body, arg);
}

// A plan is a comma-separated list of call:nth:error with an optional :span, for example
// "write:3:ENOSPC,send:1:EPIPE:from-then". Each entry is armed as soon as it is read, so those
// before a bad one stay armed when this returns false. bad then points into plan itself, at the
// start of that entry. An empty plan arms nothing and succeeds.
bool sutl_ArmFaultPlan(sutl_FaultySys& sys, const char* plan, const char** bad) {
  const char* entryStart = plan;
  while (*entryStart != '\0') {
    const char* entryEnd = strchr(entryStart, ',');
    if (entryEnd == nullptr) entryEnd = entryStart + strlen(entryStart);
    const std::string entry(entryStart, entryEnd);
    std::string parts[4];
    int count = 0;
    size_t from = 0;
    for (; count < 4; ++count) {
      const size_t colon = entry.find(':', from);
      parts[count] = entry.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
      if (colon == std::string::npos) {
        // break skips the loop's own increment, so the last field is counted here:
        // "write:3:ENOSPC" ends with count 3.
        ++count;
        break;
      }
      from = colon + 1;
    }
    int call = 0;
    int error = 0;
    int span = static_cast<int>(sutl_FaultSpan::kOnce);
    char* digitsEnd = nullptr;
    // An empty number field gives 0 and is refused by nth > 0; "3x" is refused because digitsEnd
    // stops at the x.
    const long nth = count >= 3 ? strtol(parts[1].c_str(), &digitsEnd, 10) : 0;
    const bool ok = count >= 3 && Lookup(kCallNames, parts[0], &call) && digitsEnd != nullptr && *digitsEnd == '\0' &&
                    nth > 0 && Lookup(kErrorNames, parts[2], &error) &&
                    (count < 4 || Lookup(kSpanNames, parts[3], &span));
    if (!ok) {
      *bad = entryStart;
      return false;
    }
    sys.Arm(static_cast<sutl_SysCall>(call), nth, error, static_cast<sutl_FaultSpan>(span));
    // Stepping over the comma may land on the terminator, so a trailing comma is accepted, while
    // an empty entry between two commas is refused.
    entryStart = *entryEnd == ',' ? entryEnd + 1 : entryEnd;
  }
  return true;
}
