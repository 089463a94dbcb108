// The project's locks: the POSIX mutex, read-write lock and condition variable as small owning types,
// scope guards that take a lock and always release it, and the thread-safety annotations that let
// clang's -Wthread-safety check, at compile time, that every guarded field is touched under its lock.
// With other compilers the annotations are empty and the types cost exactly the POSIX calls.
#pragma once

#include <pthread.h>

#if defined(__clang__)
#define SUTL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SUTL_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define SUTL_CAPABILITY(name) SUTL_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock for their lifetime.
#define SUTL_SCOPED_CAPABILITY SUTL_THREAD_ANNOTATION(scoped_lockable)
// A field that may be read or written only while the lock is held (for reading: held shared at least).
#define SUTL_GUARDED_BY(lock) SUTL_THREAD_ANNOTATION(guarded_by(lock))
// A pointer whose target may be touched only while the lock is held.
#define SUTL_PT_GUARDED_BY(lock) SUTL_THREAD_ANNOTATION(pt_guarded_by(lock))
// A function that must be called with the lock held (exclusively / at least shared).
#define SUTL_REQUIRES(...) SUTL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define SUTL_REQUIRES_SHARED(...) SUTL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// A function that must be called without the lock (it takes it itself).
#define SUTL_EXCLUDES(...) SUTL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// Functions that take or release a lock.
#define SUTL_ACQUIRE(...) SUTL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define SUTL_ACQUIRE_SHARED(...) SUTL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define SUTL_RELEASE(...) SUTL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define SUTL_RELEASE_SHARED(...) SUTL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define SUTL_RELEASE_GENERIC(...) SUTL_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// A function that returns the given lock (so that callers' uses of it are checked against it).
#define SUTL_RETURN_CAPABILITY(x) SUTL_THREAD_ANNOTATION(lock_returned(x))
// A function whose locking the analysis cannot follow (a lock taken in one call and released in
// another); its lock rules are stated in its comment instead. Kept for test code and rare cases.
#define SUTL_NO_THREAD_SAFETY_ANALYSIS SUTL_THREAD_ANNOTATION(no_thread_safety_analysis)

// A POSIX mutex with default attributes, initialised on construction and destroyed with the object.
class SUTL_CAPABILITY("mutex") sutl_Mutex {
 public:
  sutl_Mutex() { pthread_mutex_init(&mutex, nullptr); }
  ~sutl_Mutex() { pthread_mutex_destroy(&mutex); }
  sutl_Mutex(const sutl_Mutex&) = delete;
  sutl_Mutex& operator=(const sutl_Mutex&) = delete;

  void Lock() SUTL_ACQUIRE() { pthread_mutex_lock(&mutex); }
  void Unlock() SUTL_RELEASE() { pthread_mutex_unlock(&mutex); }

 private:
  friend class sutl_CondVar;
  pthread_mutex_t mutex;
};

// A POSIX read-write lock with default attributes, initialised on construction and destroyed with the
// object.
class SUTL_CAPABILITY("rwlock") sutl_RwLock {
 public:
  sutl_RwLock() { pthread_rwlock_init(&lock, nullptr); }
  ~sutl_RwLock() { pthread_rwlock_destroy(&lock); }
  sutl_RwLock(const sutl_RwLock&) = delete;
  sutl_RwLock& operator=(const sutl_RwLock&) = delete;

  void ReadLock() SUTL_ACQUIRE_SHARED() { pthread_rwlock_rdlock(&lock); }
  void WriteLock() SUTL_ACQUIRE() { pthread_rwlock_wrlock(&lock); }
  void Unlock() SUTL_RELEASE_GENERIC() { pthread_rwlock_unlock(&lock); }

 private:
  pthread_rwlock_t lock;
};

// A POSIX condition variable with default attributes, always waited on with one sutl_Mutex.
class sutl_CondVar {
 public:
  sutl_CondVar() { pthread_cond_init(&cond, nullptr); }
  ~sutl_CondVar() { pthread_cond_destroy(&cond); }
  sutl_CondVar(const sutl_CondVar&) = delete;
  sutl_CondVar& operator=(const sutl_CondVar&) = delete;

  // Requires: mutex held; it is held again when Wait returns (which may be spurious: wait in a loop).
  void Wait(sutl_Mutex& mutex) SUTL_REQUIRES(mutex) { pthread_cond_wait(&cond, &mutex.mutex); }
  void Broadcast() { pthread_cond_broadcast(&cond); }

 private:
  pthread_cond_t cond;
};

// Holds a mutex from construction to the end of the scope.
class SUTL_SCOPED_CAPABILITY sutl_MutexLock {
 public:
  explicit sutl_MutexLock(sutl_Mutex& m) SUTL_ACQUIRE(m) : mutex(m) { mutex.Lock(); }
  ~sutl_MutexLock() SUTL_RELEASE() { mutex.Unlock(); }
  sutl_MutexLock(const sutl_MutexLock&) = delete;
  sutl_MutexLock& operator=(const sutl_MutexLock&) = delete;

 private:
  sutl_Mutex& mutex;
};

// Holds a read-write lock for reading from construction to the end of the scope.
class SUTL_SCOPED_CAPABILITY sutl_ReadLock {
 public:
  explicit sutl_ReadLock(sutl_RwLock& l) SUTL_ACQUIRE_SHARED(l) : lock(l) { lock.ReadLock(); }
  ~sutl_ReadLock() SUTL_RELEASE() { lock.Unlock(); }
  sutl_ReadLock(const sutl_ReadLock&) = delete;
  sutl_ReadLock& operator=(const sutl_ReadLock&) = delete;

 private:
  sutl_RwLock& lock;
};

// Holds a read-write lock for writing from construction to the end of the scope.
class SUTL_SCOPED_CAPABILITY sutl_WriteLock {
 public:
  explicit sutl_WriteLock(sutl_RwLock& l) SUTL_ACQUIRE(l) : lock(l) { lock.WriteLock(); }
  ~sutl_WriteLock() SUTL_RELEASE() { lock.Unlock(); }
  sutl_WriteLock(const sutl_WriteLock&) = delete;
  sutl_WriteLock& operator=(const sutl_WriteLock&) = delete;

 private:
  sutl_RwLock& lock;
};
