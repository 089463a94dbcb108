// The stop notice: a one-way flag that the program must stop taking input, raised by whoever first sees
// a reason (a stop signal, a lost ship link) and seen by the thread that takes the input either as an
// atomic flag or as a descriptor that becomes readable, so that a thread blocked in poll wakes up.
// Raising it is async-signal-safe; once raised it stays raised.
#pragma once

#include <atomic>

#include "utl_wakepipe.h"

class sutl_StopNotice {
 public:
  // Opens the notice's pipe; IsOpen tells whether that worked (errno set when it did not).
  sutl_StopNotice() : raised(false) {}
  sutl_StopNotice(const sutl_StopNotice&) = delete;
  sutl_StopNotice& operator=(const sutl_StopNotice&) = delete;

  bool IsOpen() const { return wake.IsOpen(); }
  // Any thread, or a signal handler. The first call sets the flag and makes Fd readable; later calls
  // do nothing.
  void Raise();
  bool IsRaised() const { return raised.load(std::memory_order_acquire); }
  // Readable (POLLIN) once raised; never read, so it stays readable. -1 when not open.
  int Fd() const { return wake.ReadFd(); }

 private:
  static_assert(std::atomic<bool>::is_always_lock_free, "Raise must be async-signal-safe");
  std::atomic<bool> raised;
  sutl_WakePipe wake;  // woken once, at the first Raise, and never drained
};
