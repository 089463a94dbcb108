// The wake pipe: the one way a thread blocked in poll is woken from another thread or from a signal
// handler. Both ends are close-on-exec and non-blocking, so a wake never blocks and a drain never waits.
#pragma once

class sutl_WakePipe {
 public:
  // Opens the pipe; IsOpen tells whether that worked (errno set when it did not).
  sutl_WakePipe();
  ~sutl_WakePipe();
  sutl_WakePipe(const sutl_WakePipe&) = delete;
  sutl_WakePipe& operator=(const sutl_WakePipe&) = delete;

  bool IsOpen() const { return readEnd >= 0; }
  // Any thread, or a signal handler (async-signal-safe; errno is left as it was): makes ReadFd
  // readable. A full pipe is readable already, so a wake is never lost.
  void Wake();
  // Reads away every wake so far, so that ReadFd blocks poll again. The waiting thread only.
  void Drain();
  // For poll (POLLIN); -1 when not open.
  int ReadFd() const { return readEnd; }

 private:
  int readEnd;   // constant after construction
  int writeEnd;  // constant after construction
};
