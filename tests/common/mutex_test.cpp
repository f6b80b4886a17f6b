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

// A waiter whose context has a deadline gives up when it passes while another holds the
// lock; the holder keeps it throughout.
TEST(TimedMutex, AWaitForAHeldLockEndsAtTheContextsDeadline) {
  TimedMutex mu;
  MutexLockedByThisThread held(mu);
  const Context ctx = Context::withTimeout(Context::background(), std::chrono::milliseconds(20));
  std::optional<Error> ended;
  bool took = true;
  std::thread waiter([&] {
    TimedMutexLock lock(mu);
    took = lock.lockUntil(ctx);
    ended = ctx.err();
  });
  waiter.join();
  EXPECT_FALSE(took);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->kind(), ErrorKind::kDeadlineExceeded);
}

// A context without a deadline that is canceled ends the wait too: the waiter sees the
// cancel whether it comes before or during its wait.
TEST(TimedMutex, AWaitForAHeldLockEndsWhenTheContextIsCanceled) {
  TimedMutex mu;
  MutexLockedByThisThread held(mu);
  const Context ctx = Context::withCancel(Context::background());
  std::optional<Error> ended;
  bool took = true;
  std::thread waiter([&] {
    TimedMutexLock lock(mu);
    took = lock.lockUntil(ctx);
    ended = ctx.err();
  });
  ctx.cancel();
  waiter.join();
  EXPECT_FALSE(took);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->kind(), ErrorKind::kCanceled);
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
