// Mutex, MutexLock and CondVar: std::mutex and std::condition_variable with
// clang's thread-safety attributes (thread_annotations.h), so that
// -Wthread-safety checks that every NORV_GUARDED_BY field is touched with
// its mutex held. Inline wrappers; they cost nothing over the std types.
//
//   base::Mutex mu_;
//   base::CondVar ready_cv_;
//   bool ready_ NORV_GUARDED_BY(mu_) = false;
//
//   base::MutexLock lock(mu_);
//   ready_cv_.Wait(mu_, [&]() NORV_REQUIRES(mu_) { return ready_; });
//
// Thread-safety: as the std types. A predicate given to CondVar runs with
// the mutex held; annotate the lambda NORV_REQUIRES(mu) so that the
// analysis lets it read the guarded fields.
#ifndef NORV_BASE_MUTEX_H_
#define NORV_BASE_MUTEX_H_

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "norv/base/thread_annotations.h"

namespace norv::base {

class NORV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() NORV_ACQUIRE() { mu_.lock(); }
  void Unlock() NORV_RELEASE() { mu_.unlock(); }
  bool TryLock() NORV_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the mutex is held where it cannot see it taken (a
  // callback run under the lock); checks nothing at run time.
  void AssertHeld() const NORV_ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds `mu` from its construction to its destruction. Unlock and Lock let
// go of it and take it again inside the scope (it must be held again, or
// not, as the scope's code expects when it ends: the destructor unlocks
// only a held mutex).
class NORV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) NORV_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() NORV_RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() NORV_RELEASE() {
    assert(held_);
    mu_.Unlock();
    held_ = false;
  }
  void Lock() NORV_ACQUIRE() {
    assert(!held_);
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable for Mutex. Every wait needs the mutex held; it lets
// go of it while it sleeps and holds it again when it returns. Waits may
// wake spuriously: loop, or give a predicate.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

  void Wait(Mutex& mu) NORV_REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // Waits until `pred()`; at once when it holds already.
  template <class Pred>
  void Wait(Mutex& mu, Pred pred) NORV_REQUIRES(mu) {
    while (!CallLocked(pred)) Wait(mu);
  }
  // Waits until woken or `deadline`; false at the deadline.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline)
      NORV_REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    const auto status = cv_.wait_until(lock, deadline);
    lock.release();
    return status == std::cv_status::no_timeout;
  }
  // Waits until `pred()` or `deadline`; returns `pred()` as last seen.
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline, Pred pred)
      NORV_REQUIRES(mu) {
    while (!CallLocked(pred)) {
      if (!WaitUntil(mu, deadline)) return CallLocked(pred);
    }
    return true;
  }
  template <class Rep, class Period>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout) NORV_REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + timeout);
  }
  template <class Rep, class Period, class Pred>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout, Pred pred)
      NORV_REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + timeout, std::move(pred));
  }

 private:
  // The analysis cannot tie the lambda's NORV_REQUIRES(mu) to the Mutex&
  // parameter of the wait: the callers hold it (the waits require it).
  template <class Pred>
  static bool CallLocked(Pred& pred) NORV_NO_THREAD_SAFETY_ANALYSIS {
    return pred();
  }

  std::condition_variable cv_;
};

}  // namespace norv::base

#endif  // NORV_BASE_MUTEX_H_
