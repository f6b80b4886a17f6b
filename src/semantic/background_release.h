#pragma once
// Lets go of large values on a thread of its own: taking apart the result a run
// replaced (hundreds of thousands of strings for a big workspace) need not hold up the
// request that replaced it.
#include <memory>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace rerev::semantic {

class BackgroundRelease {
 public:
  // The thread is started by the first release.
  BackgroundRelease();
  // Lets go of everything still queued, then stops the thread.
  ~BackgroundRelease();
  BackgroundRelease(const BackgroundRelease&) = delete;
  BackgroundRelease& operator=(const BackgroundRelease&) = delete;

  // Drops this reference to `value` on the release thread.
  void release(std::shared_ptr<const void> value) EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);

  Mutex mu_;
  CondVar wake_;
  std::vector<std::shared_ptr<const void>> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  // Started under mu_ by the first release; joined by the destructor, when no release
  // can run any more.
  std::thread thread_;
};

}  // namespace rerev::semantic
