#include "semantic/background_release.h"

namespace rerev::semantic {

BackgroundRelease::BackgroundRelease() : thread_([this] { run(); }) {}

BackgroundRelease::~BackgroundRelease() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void BackgroundRelease::release(std::shared_ptr<const void> value) {
  if (value == nullptr) return;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(value));
  }
  wake_.notify_one();
}

void BackgroundRelease::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    auto batch = std::move(queue_);
    queue_.clear();
    lock.unlock();
    batch.clear();  // the values go here, outside the lock
    lock.lock();
  }
}

}  // namespace rerev::semantic
