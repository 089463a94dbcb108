// The one way the program starts a thread: through the platform seam, checked, and reported with the
// thread's name, so that no start can fail silently.
#pragma once

#include <pthread.h>

// Starts body(arg) on a new thread. On failure writes one line naming the thread and the system's reason
// ("TMain: Cannot start: the organizer thread cannot be started (Resource temporarily unavailable); ...",
// the form of the program's other start-up failures) and returns false; thread is then not set. name is
// a short word such as "organizer".
[[nodiscard]] bool sutl_StartThread(const char* name, pthread_t& thread, void* (*body)(void*), void* arg);

// The trampoline from a thread start into a member function: sutl_StartThread("shipper", thread,
// sutl_RunMember<Shipper, &Shipper::Loop>, this).
template <class T, void (T::*Loop)()>
void* sutl_RunMember(void* self) {
  (static_cast<T*>(self)->*Loop)();
  return nullptr;
}
