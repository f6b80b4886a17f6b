#pragma once
// Waiting for something another thread or process makes happen: the condition is
// asked again and again until it holds or a bound passes. The bound only keeps a broken
// test from hanging; a test never relies on how long the wait took.
#include <chrono>
#include <thread>

namespace rerev::testing {

inline constexpr std::chrono::milliseconds kPollLimit{10000};

// Asks `holds()` until it answers true (then true) or `limit` has passed (then false,
// after one last ask). Between asks the thread yields for `interval`.
template <class Condition>
bool pollUntil(Condition&& holds, std::chrono::milliseconds limit = kPollLimit,
               std::chrono::microseconds interval = std::chrono::microseconds(500)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (holds()) return true;
    if (std::chrono::steady_clock::now() >= end) return holds();
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace rerev::testing
