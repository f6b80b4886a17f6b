/*
 * Takes the stop signals synchronously on one detached thread. run() records the first signal,
 * wakes the reading loop through the eventfd and, if a fallback is set, arms a deadline; a second
 * signal exits at once. When the deadline passes, runFallback() either asks for another try or
 * settles the matter through claimEnding(). Atomics carry the signal and the claim between
 * threads, while mu_ guards the fallback settings.
 */
#include "daemon/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/stderr_writer.h"

namespace rerev::daemon {
namespace {

// Serves both the blocking and the waiting, so the two cannot drift apart: a signal blocked but
// not waited for would stay pending unnoticed.
sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

std::string stopSignalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return fmt::format("signal {}", sig);
  }
}

Result<StopSignals*> StopSignals::start() {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail("eventfd: " + errnoText(errno));
  const sigset_t set = stopSignalSet();
  // Done before the thread below is created, since a new thread inherits its creator's mask. The
  // call returns its error number instead of setting errno.
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    ::close(wake);
    return fail("pthread_sigmask: " + errnoText(rc));
  }
  auto* signals = new StopSignals(wake);
  std::thread([signals] { signals->run(); }).detach();
  return signals;
}

void StopSignals::setFallback(std::chrono::milliseconds bound, std::function<bool()> ready,
                              std::function<void(int)> fallback) {
  MutexLock lock(mu_);
  fallbackBound_ = bound;
  ready_ = std::move(ready);
  fallback_ = std::move(fallback);
}

std::optional<int> StopSignals::nextSignal(std::chrono::steady_clock::time_point fallbackAt) {
  const sigset_t set = stopSignalSet();
  if (fallbackAt == kNoFallback) {
    int sig = 0;
    return ::sigwait(&set, &sig) == 0 ? sig : 0;
  }
  // An overdue deadline is clamped to 0, which makes sigtimedwait poll without waiting. With 2.5 s
  // left, the split below gives 2 s and 500,000,000 ns.
  const auto left = std::max(fallbackAt - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0));
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
  const timespec wait{static_cast<time_t>(secs.count()),
                      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count())};
  const int sig = ::sigtimedwait(&set, nullptr, &wait);
  if (sig > 0) return sig;
  // EAGAIN is the timeout; another failure, such as EINTR, gives 0, and run() waits again with the
  // same deadline.
  if (errno == EAGAIN) return std::nullopt;
  return 0;
}

bool StopSignals::runFallback(int sig) {
  std::function<bool()> ready;
  std::function<void(int)> fallback;
  {
    MutexLock lock(mu_);
    // Copied so that both functions are called without mu_ held.
    ready = ready_;
    fallback = fallback_;
  }
  if (!fallback) return false;
  if (ready && !ready()) return true;
  // The reading loop has begun the ending itself: it ends the process.
  if (!claimEnding()) return false;
  // On a thread of its own, so that this one still takes a second signal during the
  // writes. It ends the process, so it is let go rather than joined.
  std::thread([fallback = std::move(fallback), sig] { fallback(sig); }).detach();
  return false;
}

void StopSignals::run() {
  std::chrono::steady_clock::time_point fallbackAt = kNoFallback;
  for (;;) {
    const std::optional<int> next = nextSignal(fallbackAt);
    if (!next) {
      constexpr auto kAskAgain = std::chrono::seconds(1);
      if (runFallback(received())) {
        fallbackAt = std::chrono::steady_clock::now() + kAskAgain;
      } else {
        fallbackAt = kNoFallback;
      }
      continue;
    }
    const int sig = *next;
    if (sig <= 0) continue;
    int none = 0;
    // Succeeds only from 0, so a SIGINT after a SIGTERM counts as the second signal. The signal is
    // stored before the eventfd write, so a loop woken by it finds received() set.
    if (received_.compare_exchange_strong(none, sig, std::memory_order_acq_rel)) {
      writeStderr(fmt::format("{} received: writing the held region updates before exiting (a second signal exits "
                              "at once)\n",
                              stopSignalName(sig)));
      const uint64_t one = 1;
      // Only fails when the counter would overflow, which one write cannot make it.
      (void)!::write(wakeFd_, &one, sizeof one);
      MutexLock lock(mu_);
      // The first arming happens here only: a fallback set after the first signal stays unused.
      if (fallback_) fallbackAt = std::chrono::steady_clock::now() + fallbackBound_;
      continue;
    }
    writeStderr(fmt::format("{} received again: exiting at once; held region updates not yet written are lost\n",
                            stopSignalName(sig)));
    ::_exit(kExitCodeSecondSignal);
  }
}

}  // namespace rerev::daemon
