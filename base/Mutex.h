// Mutex.h: a std::mutex with clang thread-safety annotations, so that
// -Wthread-safety checks at compile time which fields a lock guards.
//
// TMutex and TMutexLock may be used from any thread; TMutexLock is a scoped
// owner and is neither copied nor moved.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define ZEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZEL_THREAD_ANNOTATION(x)
#endif

#define ZEL_CAPABILITY(x) ZEL_THREAD_ANNOTATION(capability(x))
#define ZEL_SCOPED_CAPABILITY ZEL_THREAD_ANNOTATION(scoped_lockable)
#define ZEL_GUARDED_BY(x) ZEL_THREAD_ANNOTATION(guarded_by(x))
#define ZEL_PT_GUARDED_BY(x) ZEL_THREAD_ANNOTATION(pt_guarded_by(x))
#define ZEL_REQUIRES(...) ZEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZEL_EXCLUDES(...) ZEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZEL_ACQUIRE(...) ZEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZEL_RELEASE(...) ZEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZEL_NO_THREAD_SAFETY_ANALYSIS ZEL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace zel {

class ZEL_CAPABILITY("mutex") TMutex {
 public:
  TMutex() = default;
  TMutex(const TMutex&) = delete;
  TMutex& operator=(const TMutex&) = delete;

  void Lock() ZEL_ACQUIRE() { FMutex.lock(); }
  void Unlock() ZEL_RELEASE() { FMutex.unlock(); }

  // Waits on `cv` with this mutex held (it is released while waiting).
  // Callers loop on their own predicate, as spurious wake-ups happen.
  void Wait(std::condition_variable& cv) ZEL_REQUIRES(this) {
    std::unique_lock<std::mutex> lock(FMutex, std::adopt_lock);
    cv.wait(lock);
    lock.release();
  }

  template <class TClock, class TDuration>
  std::cv_status WaitUntil(std::condition_variable& cv,
                           const std::chrono::time_point<TClock, TDuration>& deadline)
      ZEL_REQUIRES(this) {
    std::unique_lock<std::mutex> lock(FMutex, std::adopt_lock);
    const std::cv_status status = cv.wait_until(lock, deadline);
    lock.release();
    return status;
  }

 private:
  std::mutex FMutex;
};

class ZEL_SCOPED_CAPABILITY TMutexLock {
 public:
  explicit TMutexLock(TMutex& mutex) ZEL_ACQUIRE(mutex) : FMutex(mutex) { FMutex.Lock(); }
  ~TMutexLock() ZEL_RELEASE() { FMutex.Unlock(); }
  TMutexLock(const TMutexLock&) = delete;
  TMutexLock& operator=(const TMutexLock&) = delete;

 private:
  TMutex& FMutex;
};

}  // namespace zel
