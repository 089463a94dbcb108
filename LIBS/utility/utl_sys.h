// The platform seam: the file, socket and thread calls whose failures the stager must handle go through
// one object, so that a test can make the Nth call of a kind fail with a chosen errno and check that the
// failure ends as documented. Production code uses the real calls; nothing else changes with the seam.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>

// The kinds of call the seam counts, each separately.
enum class sutl_SysCall : int {
  kOpen,
  kWrite,
  kFsync,
  kRename,
  kUnlink,
  kRead,
  kSend,
  kRecv,
  kAccept,
  kThreadStart,
};
constexpr int kSysCallKinds = static_cast<int>(sutl_SysCall::kThreadStart) + 1;

// The real calls. Each member has the signature and the result convention of the system call it stands
// for (-1 and errno), but StartThread, which returns the error number as pthread_create does.
class sutl_Sys {
 public:
  virtual ~sutl_Sys() = default;
  [[nodiscard]] virtual int Open(const char* path, int flags, mode_t mode);
  [[nodiscard]] virtual ssize_t Write(int fd, const void* data, size_t size);
  [[nodiscard]] virtual int Fsync(int fd);  // fdatasync
  [[nodiscard]] virtual int Rename(const char* from, const char* to);
  [[nodiscard]] virtual int Unlink(const char* path);
  [[nodiscard]] virtual ssize_t Read(int fd, void* data, size_t size);
  [[nodiscard]] virtual ssize_t Send(int fd, const void* data, size_t size, int flags);
  [[nodiscard]] virtual ssize_t Recv(int fd, void* data, size_t size, int flags);
  [[nodiscard]] virtual int Accept(int fd, sockaddr* peer, socklen_t* size, int flags);
  [[nodiscard]] virtual int StartThread(pthread_t* thread, void* (*body)(void*), void* arg);
};

// The seam in use: the real calls unless a test has installed another.
sutl_Sys& sutl_TheSys();
// Installs sys (null: the real calls again). Requires: no other thread uses the seam meanwhile.
void sutl_InstallSys(sutl_Sys* sys);

// How an armed fault behaves.
enum class sutl_FaultSpan {
  kOnce,       // the Nth call fails, later ones work again (an interrupted device)
  kFromThen,   // the Nth call and every later one of the kind fail (a full disk stays full)
  kShortWrite  // the Nth call (a write or a send) does half of its work and returns the short count
};

// The test implementation: every call goes to the real one, but an armed kind, whose Nth call from the
// arming on (counted from 1) fails with the chosen errno without being made. Any thread may call it.
class sutl_FaultySys : public sutl_Sys {
 public:
  void Arm(sutl_SysCall call, long nth, int error, sutl_FaultSpan span = sutl_FaultSpan::kOnce);
  // Calls of the kind made since it was armed (or since the start), failed ones included.
  long Calls(sutl_SysCall call) const { return counts[Index(call)].load(); }
  // Calls of the kind that were made to fail.
  long Failed(sutl_SysCall call) const { return failed[Index(call)].load(); }

  [[nodiscard]] int Open(const char* path, int flags, mode_t mode) override;
  [[nodiscard]] ssize_t Write(int fd, const void* data, size_t size) override;
  [[nodiscard]] int Fsync(int fd) override;
  [[nodiscard]] int Rename(const char* from, const char* to) override;
  [[nodiscard]] int Unlink(const char* path) override;
  [[nodiscard]] ssize_t Read(int fd, void* data, size_t size) override;
  [[nodiscard]] ssize_t Send(int fd, const void* data, size_t size, int flags) override;
  [[nodiscard]] ssize_t Recv(int fd, void* data, size_t size, int flags) override;
  [[nodiscard]] int Accept(int fd, sockaddr* peer, socklen_t* size, int flags) override;
  [[nodiscard]] int StartThread(pthread_t* thread, void* (*body)(void*), void* arg) override;

 private:
  enum class Verdict { kPass, kFail, kShort };
  static int Index(sutl_SysCall call) { return static_cast<int>(call); }
  // Counts the call and says what to do; on kFail errno is set.
  Verdict Take(sutl_SysCall call);

  // Arm writes these before the calls it aims at are made (the test orders the two).
  std::atomic<long> nthFailing[kSysCallKinds] = {};  // 0: not armed
  std::atomic<int> errors[kSysCallKinds] = {};
  std::atomic<int> spans[kSysCallKinds] = {};
  std::atomic<long> counts[kSysCallKinds] = {};
  std::atomic<long> failed[kSysCallKinds] = {};
};

// Reads a fault plan such as "write:12:ENOSPC:from-then,thread-start:3:EAGAIN" into sys: comma-separated
// entries of kind (open, write, fsync, rename, unlink, read, send, recv, accept, thread-start), N, an
// errno name (ENOSPC, EIO, EAGAIN, EPIPE, ECONNRESET, EMFILE, EINTR) and optionally once (the default),
// from-then or short. Returns false, with the offending entry in *bad, for a plan it cannot read.
[[nodiscard]] bool sutl_ArmFaultPlan(sutl_FaultySys& sys, const char* plan, const char** bad);
