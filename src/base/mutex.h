// A std::mutex wrapper with Clang thread-safety annotations, so that a Clang
// build can check GUARDED_BY members. g++ ignores the attributes.
#pragma once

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

}  // namespace lumra
