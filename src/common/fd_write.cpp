#include "common/fd_write.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace rerev::fs {

int writeAllToFd(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that takes nothing will take nothing the next time either.
    if (n == 0) return ENOSPC;
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace rerev::fs
