#include "semantic/background_release.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace rerev::semantic {
namespace {

// A released value goes away on the release thread, and nothing queued outlives the
// releaser.
TEST(BackgroundRelease, ReleasesOffTheCallingThreadAndDrainsWhenStopped) {
  std::atomic<int> gone{0};
  std::atomic<bool> elsewhere{true};
  const auto caller = std::this_thread::get_id();
  {
    BackgroundRelease release;
    for (int i = 0; i < 100; ++i) {
      std::shared_ptr<const int> value(new int(i), [&](const int* p) {
        if (std::this_thread::get_id() == caller) elsewhere = false;
        delete p;
        ++gone;
      });
      release.release(std::move(value));
    }
    release.release(nullptr);
  }
  EXPECT_EQ(gone.load(), 100);
  EXPECT_TRUE(elsewhere.load());
}

}  // namespace
}  // namespace rerev::semantic
