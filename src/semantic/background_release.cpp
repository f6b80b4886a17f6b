#include "semantic/background_release.h"

namespace rerev::semantic {

BackgroundRelease::BackgroundRelease() = default;

BackgroundRelease::~BackgroundRelease() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notifyOne();
  if (thread_.joinable()) thread_.join();
}

void BackgroundRelease::release(std::shared_ptr<const void> value) {
  if (value == nullptr) return;
  {
    MutexLock lock(mu_);
    queue_.push_back(std::move(value));
    // The thread starts with the first value: a daemon that never replaces a result
    // (most starts answer a few calls and end) pays for no thread.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notifyOne();
}

void BackgroundRelease::run() {
  MutexLock lock(mu_);
  for (;;) {
    while (!stopping_ && queue_.empty()) wake_.wait(mu_);
    if (queue_.empty()) return;  // stopping, nothing left
    auto batch = std::move(queue_);
    queue_.clear();
    lock.unlock();
    batch.clear();  // the values go here, outside the lock
    lock.lock();
  }
}

}  // namespace rerev::semantic
