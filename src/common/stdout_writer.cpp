/*
 * Sends the text and its line feed with one writev and retries the remainder until both are out.
 * The mutex is held across the retries, including the wait for a full non-blocking pipe, so no
 * other caller can cut into a half-sent line.
 */
#include "common/stdout_writer.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "common/mutex.h"

namespace rerev {
namespace {

// The standard-output lock: held for exactly one whole line.
Mutex& stdoutLock() {
  static Mutex m;
  return m;
}

}  // namespace

void ignoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }

bool writeStdoutLine(std::string_view text) {
  char nl = '\n';
  iovec iov[2] = {{const_cast<char*>(text.data()), text.size()}, {&nl, 1}};
  iovec* cur = iov;
  int left = 2;
  MutexLock lock(stdoutLock());
  while (left > 0) {
    ssize_t n = ::writev(STDOUT_FILENO, cur, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{STDOUT_FILENO, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return false;
    }
    // Skip what went out, possibly ending inside one buffer.
    size_t done = static_cast<size_t>(n);
    // For "abc", n = 2 leaves "c" plus the line feed, while n = 3 leaves the line feed alone.
    while (left > 0 && done >= cur->iov_len) {
      done -= cur->iov_len;
      ++cur;
      --left;
    }
    if (left > 0) {
      cur->iov_base = static_cast<char*>(cur->iov_base) + done;
      cur->iov_len -= done;
    }
  }
  return true;
}

}  // namespace rerev
