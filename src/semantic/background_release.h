#pragma once
// Lets go of large values on a thread of its own: taking apart the result a run
// replaced (hundreds of thousands of strings for a big workspace) need not hold up the
// request that replaced it.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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
  void release(std::shared_ptr<const void> value);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<const void>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace rerev::semantic
