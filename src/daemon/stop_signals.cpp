#include "daemon/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/stderr_writer.h"

namespace rerev::daemon {
namespace {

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
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    ::close(wake);
    return fail("pthread_sigmask: " + errnoText(rc));
  }
  auto* signals = new StopSignals(wake);
  std::thread([signals] { signals->run(); }).detach();
  return signals;
}

void StopSignals::run() {
  const sigset_t set = stopSignalSet();
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    int none = 0;
    if (received_.compare_exchange_strong(none, sig, std::memory_order_acq_rel)) {
      writeStderr(fmt::format("{} received: writing the held region updates before exiting (a second signal exits "
                              "at once)\n",
                              stopSignalName(sig)));
      const uint64_t one = 1;
      // Only fails when the counter would overflow, which one write cannot make it.
      (void)!::write(wakeFd_, &one, sizeof one);
      continue;
    }
    writeStderr(fmt::format("{} received again: exiting at once; held region updates not yet written are lost\n",
                            stopSignalName(sig)));
    ::_exit(kExitCodeSecondSignal);
  }
}

}  // namespace rerev::daemon
