#include "daemon/entry.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger.h"
#include "common/stdout_writer.h"
#include "daemon/cli_modes.h"
#include "daemon/transport.h"

namespace rerev::daemon {
namespace {

// Requests, answers and task files of several MiB are built whole, one request after
// the other. Buffers of that size are kept in the heap once freed, up to a bound, so the
// next request reuses memory already mapped instead of mapping and faulting in fresh
// pages for each of them.
void keepLargeBuffersForReuse() {
  constexpr int kMiB = 1 << 20;
  ::mallopt(M_MMAP_THRESHOLD, 32 * kMiB);  // the largest the allocator takes
  ::mallopt(M_TRIM_THRESHOLD, 64 * kMiB);
}

// A standard stream the process was started without becomes the null device before
// anything is opened. Otherwise the first file, pipe or socket opened would take its
// number, and the answers, notifications and log lines meant for the stream would be
// written into it (a state file, a child's input, a server connection), or a request
// read from it.
void openMissingStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is taken, which is this one.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened > STDERR_FILENO) ::close(opened);
  }
}

}  // namespace

int runMain(int argc, char** argv) {
  openMissingStandardStreams();
  log::init(log::levelFromEnvironment());
  const std::string_view mode = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  if (mode == "--self-check") return writeStdoutLine("rerev ready") ? 0 : 1;
  if (mode == "merge-driver" || mode == "resolve-tree-conflicts") {
    const std::vector<std::string> rest(argv + 2, argv + argc);
    return mode == "merge-driver" ? runMergeDriverMode(rest) : runResolveTreeConflictsMode(rest);
  }
  keepLargeBuffersForReuse();
  return runDaemon();
}

void endProcess(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace rerev::daemon
