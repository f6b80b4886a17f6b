/*
 * Forks a process that saves without end and kills it at a moment chosen by what it has done, not
 * by a fixed delay: a pipe counts its finished saves, then the directory is polled for its
 * temporary file.
 */
#include "support/killed_writer.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "support/poll.h"

namespace rerev::testing {

bool hasTempFileOf(const std::string& dir, pid_t pid) {
  // The dashes make the pid match whole: the mark for 12, ".tmp-12-", is not found in
  // ".a.tmp-123-x".
  const std::string mark = ".tmp-" + std::to_string(pid) + "-";
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return false;
  bool found = false;
  while (struct dirent* entry = ::readdir(listing)) {
    if (std::string_view(entry->d_name).find(mark) != std::string_view::npos) {
      found = true;
      break;
    }
  }
  ::closedir(listing);
  return found;
}

bool killWriterMidSave(const std::string& dir, int completed, const std::function<void(int n)>& save) {
  // The writer reports each finished save with one byte, so that the parent waits for
  // saves rather than for time.
  int done[2];
  if (::pipe(done) != 0) {
    ADD_FAILURE() << "pipe: " << errno;
    return false;
  }
  pid_t writer = ::fork();
  if (writer < 0) {
    ADD_FAILURE() << "fork: " << errno;
    ::close(done[0]);
    ::close(done[1]);
    return false;
  }
  if (writer == 0) {
    ::close(done[0]);
    for (int n = 0;; ++n) {
      save(n);
      const char one = 1;
      if (::write(done[1], &one, 1) != 1) ::_exit(1);
    }
  }
  ::close(done[1]);
  bool ok = true;
  for (int seen = 0; seen < completed;) {
    char buf[64];
    // Capped at the bytes still wanted: with 3 to complete and 1 seen, at most 2 are taken.
    ssize_t n = ::read(done[0], buf, std::min<size_t>(sizeof buf, static_cast<size_t>(completed - seen)));
    if (n < 0 && errno == EINTR) continue;
    // A dead writer shows as a read of 0, which needs the parent's own write end closed first.
    if (n <= 0) {
      ADD_FAILURE() << "the writer ended after " << seen << " saves";
      ok = false;
      break;
    }
    seen += static_cast<int>(n);
  }
  if (ok && !pollUntil([&] { return hasTempFileOf(dir, writer); })) {
    ADD_FAILURE() << "no save of the writer's was seen under way in " << dir;
    ok = false;
  }
  ::kill(writer, SIGKILL);
  int status = 0;
  ::waitpid(writer, &status, 0);
  ::close(done[0]);
  return ok;
}

}  // namespace rerev::testing
