#include "common/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace rerev {
namespace {

// Holds a TimedMutex on the test's thread for the life of the object.
class SCOPED_CAPABILITY MutexLockedByThisThread {
 public:
  explicit MutexLockedByThisThread(TimedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLockedByThisThread() RELEASE() { mu_.unlock(); }

 private:
  TimedMutex& mu_;
};

// A waiter woken by notifyAll returns holding the mutex, and sees what the notifier
// wrote under it.
TEST(CondVar, AWokenWaiterHoldsTheMutexAgain) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  int seen = 0;
  std::thread waiter([&] {
    MutexLock lock(mu);
    while (!ready) cv.wait(mu);
    seen = 1;
  });
  {
    MutexLock lock(mu);
    ready = true;
  }
  cv.notifyAll();
  waiter.join();
  MutexLock lock(mu);
  EXPECT_EQ(seen, 1);
}

// A wait whose time is already past reports the timeout and leaves the mutex held; a
// scoped lock let go by unlock() gives nothing up again when it ends.
TEST(CondVar, AWaitPastItsTimeReportsTheTimeoutWithTheMutexHeld) {
  Mutex mu;
  CondVar cv;
  {
    MutexLock lock(mu);
    EXPECT_EQ(cv.waitUntil(mu, std::chrono::steady_clock::now() - std::chrono::seconds(1)), std::cv_status::timeout);
    EXPECT_EQ(cv.waitFor(mu, std::chrono::milliseconds(0)), std::cv_status::timeout);
    lock.unlock();
    lock.lock();
    lock.unlock();
  }
  // Another thread can take it: nothing still holds it.
  std::thread other([&] { MutexLock lock(mu); });
  other.join();
}

// A waiter gives up once its context ends while another holds the lock, whether the
// context's deadline passes or a context without one is canceled (before or during the
// wait); the holder keeps the lock throughout.
TEST(TimedMutex, AWaitForAHeldLockEndsWithTheContext) {
  struct Case {
    const char* name;
    Context ctx;
    bool cancel;
    ErrorKind ended;
  };
  const Case cases[] = {
      {"deadline", Context::withTimeout(Context::background(), std::chrono::milliseconds(20)), false,
       ErrorKind::kDeadlineExceeded},
      {"cancel", Context::withCancel(Context::background()), true, ErrorKind::kCanceled},
  };
  for (const Case& c : cases) {
    TimedMutex mu;
    MutexLockedByThisThread held(mu);
    std::optional<Error> ended;
    bool took = true;
    std::thread waiter([&] {
      TimedMutexLock lock(mu);
      took = lock.lockUntil(c.ctx);
      ended = c.ctx.err();
    });
    if (c.cancel) c.ctx.cancel();
    waiter.join();
    EXPECT_FALSE(took) << c.name;
    ASSERT_TRUE(ended.has_value()) << c.name;
    EXPECT_EQ(ended->kind(), c.ended) << c.name;
  }
}

// A waiter takes the lock once its holder gives it up, and gives it up when its own
// holder ends, so a later waiter takes it at once.
TEST(TimedMutex, AWaiterTakesTheLockItsHolderGivesUp) {
  TimedMutex mu;
  mu.lock();
  const Context ctx = Context::withCancel(Context::background());
  bool took = false;
  std::thread waiter([&] {
    TimedMutexLock lock(mu);
    took = lock.lockUntil(ctx);
  });
  mu.unlock();
  waiter.join();
  EXPECT_TRUE(took);
  if (mu.lockUntil(ctx)) {
    mu.unlock();
  } else {
    ADD_FAILURE() << "the lock was still held after its holders ended";
  }
}

}  // namespace
}  // namespace rerev
