/*
 * Sends text unbuffered to descriptor 2; a write that returns zero also ends the loop, so it
 * cannot spin.
 */
#include "common/stderr_writer.h"

#include <unistd.h>

#include <cerrno>

namespace rerev {

void writeStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace rerev
