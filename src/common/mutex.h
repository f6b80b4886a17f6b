#pragma once
// Locks the thread-safety analysis can follow (common/thread_annotations.h): a mutex, a
// reader-writer mutex, a mutex waited for no longer than a call's context, their scoped
// holders and a condition variable that waits on the mutex. They are libstdc++'s
// std::mutex, std::shared_mutex, std::timed_mutex and std::condition_variable
// underneath, with the same calls, so the sanitizers see the same primitives.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "common/context.h"
#include "common/thread_annotations.h"

namespace rerev {

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction; unlock() and lock() let it go and take
// it again in between (the destructor gives it up only when held).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex exclusively (WriterLock) or shared (ReaderLock) for its lifetime.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A mutex whose wait is bounded by a call's context: lockUntil gives up once the context
// has ended (its deadline passed, or it was canceled while waiting), so a call never
// waits for it past its own deadline. For a lock that may be held across slow work
// (a database write, a network exchange) that other calls wait behind.
class CAPABILITY("mutex") TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  // Waits without a bound: for owners that are not working for a call (a destructor).
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  // True with the lock held; false, without it, only once `ctx` has ended (ctx.err()
  // then says why).
  bool lockUntil(const Context& ctx) TRY_ACQUIRE(true) {
    if (mu_.try_lock()) return true;
    for (;;) {
      if (ctx.done()) return false;
      // Waited for in short turns, so that a cancel is seen while waiting (a context
      // wakes nobody), and on the system clock: libstdc++ waits for a monotonic time
      // point with pthread_mutex_clocklock, which GCC 12's ThreadSanitizer does not see
      // take the lock. The context's own steady clock decides when the wait is over.
      std::chrono::nanoseconds turn = kWaitTurn;
      if (auto left = ctx.remaining(); left && *left < turn) turn = *left;
      if (mu_.try_lock_until(std::chrono::system_clock::now() + turn)) return true;
    }
  }

 private:
  static constexpr std::chrono::nanoseconds kWaitTurn = std::chrono::milliseconds(20);
  std::timed_mutex mu_;
};

// Holds a TimedMutex from a successful lockUntil to its destruction; it is made without
// the lock, and the destructor gives the lock up only when it was taken.
//   TimedMutexLock lock(mu_);
//   if (!lock.lockUntil(ctx)) return fail(*ctx.err());
class SCOPED_CAPABILITY TimedMutexLock {
 public:
  explicit TimedMutexLock(TimedMutex& mu) EXCLUDES(mu) : mu_(mu) {}
  ~TimedMutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  TimedMutexLock(const TimedMutexLock&) = delete;
  TimedMutexLock& operator=(const TimedMutexLock&) = delete;

  bool lockUntil(const Context& ctx) TRY_ACQUIRE(true) {
    held_ = mu_.lockUntil(ctx);
    return held_;
  }

 private:
  TimedMutex& mu_;
  bool held_ = false;
};

// A condition variable whose waits take the Mutex the caller holds: a wait gives it up
// while it sleeps and holds it again when it returns, as std::condition_variable does
// with its std::unique_lock. Predicates are the caller's loop, written where the
// analysis sees the lock held.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  template <class Rep, class Period>
  std::cv_status waitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& d) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const std::cv_status status = cv_.wait_for(lock, d);
    lock.release();
    return status;
  }
  template <class Clock, class Duration>
  std::cv_status waitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& t) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const std::cv_status status = cv_.wait_until(lock, t);
    lock.release();
    return status;
  }

  void notifyOne() noexcept { cv_.notify_one(); }
  void notifyAll() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace rerev
