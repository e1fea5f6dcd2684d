// A std::mutex wrapper with Clang thread-safety annotations, so that a Clang
// build can check GUARDED_BY members. g++ ignores the attributes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define LUMRA_TSA(x) __attribute__((x))
#else
#define LUMRA_TSA(x)
#endif

#define CAPABILITY(x) LUMRA_TSA(capability(x))
#define SCOPED_CAPABILITY LUMRA_TSA(scoped_lockable)
#define GUARDED_BY(x) LUMRA_TSA(guarded_by(x))
#define REQUIRES(...) LUMRA_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) LUMRA_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) LUMRA_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) LUMRA_TSA(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS LUMRA_TSA(no_thread_safety_analysis)

namespace lumra {

class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// CondVar waits on a Mutex that the caller holds. To the thread-safety
// analysis the mutex stays held across the wait, as it is again when the
// wait returns.
class CondVar {
 public:
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.native(), std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // Returns false when the deadline passed without a signal; a spurious
  // wake-up also returns true, so callers recheck their condition.
  bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.native(), std::adopt_lock);
    const bool signalled = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return signalled;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace lumra
