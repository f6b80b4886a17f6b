#pragma once
// The signals that ask the daemon to stop (SIGTERM, SIGINT, SIGHUP) are taken on a thread
// of their own instead of ending the process wherever it stands, which would lose the
// region updates answered and still held in the debounce buffer. The first one asks the
// reading loop to end as at the end of its input (the held updates are written within
// their bound); the loop sees it between two lines and, while it waits for input,
// through wakeFd(). A second one ends the process at once.
//
// The reading loop may never get there: the call being served blocks for good on writing
// its answer to a host that no longer reads the daemon's output. A fallback set with
// setFallback then ends the daemon from a thread of its own once its bound has passed
// since the first signal and its readiness test holds (asked again each second until
// it does); whichever of the two claims the ending first (claimEnding) writes the held
// updates, and the other never ends the process itself.
//
// The signals are blocked in the thread that starts StopSignals and so in every thread
// started after it: start it before any other thread. Children started through the
// subprocess runner begin with an empty mask and default dispositions.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/mutex.h"

namespace rerev::daemon {

// The exit code of a daemon that a second signal ended before its held updates were written.
inline constexpr int kExitCodeSecondSignal = 1;

class StopSignals {
 public:
  // Blocks the signals in the calling thread and starts the thread that takes them. The
  // object is never destroyed (the daemon ends the process with it in memory), so the
  // thread is let go rather than joined.
  static Result<StopSignals*> start();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Readable from the first signal on.
  int wakeFd() const { return wakeFd_; }
  // The signal that asked the daemon to stop; 0 while none has.
  int received() const { return received_.load(std::memory_order_acquire); }

  // What ends the process (`fallback`, which must not return) when the ending is still
  // unclaimed `bound` after the first signal and `ready` answers true; it runs on a
  // thread of its own, given that signal.
  void setFallback(std::chrono::milliseconds bound, std::function<bool()> ready, std::function<void(int)> fallback)
      EXCLUDES(mu_);
  // True for the first caller only: the one that writes the held updates and ends the
  // process. Every way of ending claims it first.
  bool claimEnding() { return !endingClaimed_.exchange(true, std::memory_order_acq_rel); }

 private:
  explicit StopSignals(int wakeFd) : wakeFd_(wakeFd) {}
  void run();
  // No fallback is armed: the wait for a signal has no bound.
  static constexpr std::chrono::steady_clock::time_point kNoFallback = std::chrono::steady_clock::time_point::max();
  // The signal thread's wait for the next signal: until the fallback is due when one is
  // armed (nullopt once it is), else for good. 0 when the wait failed.
  std::optional<int> nextSignal(std::chrono::steady_clock::time_point fallbackAt);
  // Whether to ask again later: the fallback is not ready yet.
  bool runFallback(int sig) EXCLUDES(mu_);

  const int wakeFd_;
  std::atomic<int> received_{0};
  std::atomic<bool> endingClaimed_{false};
  Mutex mu_;
  std::chrono::milliseconds fallbackBound_ GUARDED_BY(mu_){0};
  std::function<bool()> ready_ GUARDED_BY(mu_);
  std::function<void(int)> fallback_ GUARDED_BY(mu_);
};

// "SIGTERM", "SIGINT", "SIGHUP", else "signal <n>".
std::string stopSignalName(int sig);

}  // namespace rerev::daemon
