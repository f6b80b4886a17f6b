#include "daemon/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/os_error.h"

namespace rerev::daemon {
namespace {

std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

LineReader::LineReader(int fd, size_t bufferSize) : fd_(fd), size_(bufferSize), buf_(new char[bufferSize]) {}

Result<bool> LineReader::next(std::string_view& line) {
  for (;;) {
    const size_t from = scanned_ > start_ ? scanned_ : start_;
    if (from < end_) {
      const void* lf = std::memchr(buf_.get() + from, '\n', end_ - from);
      if (lf != nullptr) {
        const size_t pos = static_cast<size_t>(static_cast<const char*>(lf) - buf_.get());
        line = dropCR(std::string_view(buf_.get() + start_, pos - start_));
        start_ = pos + 1;
        scanned_ = start_;
        return true;
      }
    }
    scanned_ = end_;
    if (eof_) {
      if (start_ == end_) return false;
      line = dropCR(std::string_view(buf_.get() + start_, end_ - start_));
      start_ = end_;
      return true;
    }
    if (start_ > 0) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      scanned_ = end_;
      start_ = 0;
    }
    if (end_ == size_) return fail("bufio.Scanner: token too long");
    ssize_t n = ::read(fd_, buf_.get() + end_, size_ - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read /dev/stdin: " + errnoText(errno));
    }
    if (n == 0) {
      eof_ = true;
    } else {
      end_ += static_cast<size_t>(n);
    }
  }
}

}  // namespace rerev::daemon
