#pragma once
// The signals that ask the daemon to stop (SIGTERM, SIGINT, SIGHUP) are taken on a thread
// of their own instead of ending the process wherever it stands, which would lose the
// region updates answered and still held in the debounce buffer. The first one asks the
// reading loop to end as at the end of its input (the held updates are written within
// their bound); the loop sees it between two lines and, while it waits for input,
// through wakeFd(). A second one ends the process at once.
//
// The signals are blocked in the thread that starts StopSignals and so in every thread
// started after it: start it before any other thread. Children started through the
// subprocess runner begin with an empty mask and default dispositions.
#include <atomic>
#include <string>

#include "common/error.h"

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

 private:
  explicit StopSignals(int wakeFd) : wakeFd_(wakeFd) {}
  void run();

  const int wakeFd_;
  std::atomic<int> received_{0};
};

// "SIGTERM", "SIGINT", "SIGHUP", else "signal <n>".
std::string stopSignalName(int sig);

}  // namespace rerev::daemon
