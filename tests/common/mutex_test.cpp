#include "common/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace rerev {
namespace {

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

}  // namespace
}  // namespace rerev
