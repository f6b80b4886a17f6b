#include "daemon/line_reader.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "common/os_error.h"

namespace rerev::daemon {
namespace {

using Clock = std::chrono::steady_clock;

std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

LineReader::LineReader(int fd, size_t bufferSize, std::chrono::nanoseconds spinBound, int wakeFd)
    : fd_(fd), wakeFd_(wakeFd), size_(bufferSize), buf_(new char[bufferSize]), spinBound_(spinBound) {}

Result<LineReader::Next> LineReader::next(std::string_view& line) {
  for (;;) {
    const size_t from = scanned_ > start_ ? scanned_ : start_;
    if (from < end_) {
      const void* lf = std::memchr(buf_.get() + from, '\n', end_ - from);
      if (lf != nullptr) {
        const size_t pos = static_cast<size_t>(static_cast<const char*>(lf) - buf_.get());
        line = dropCR(std::string_view(buf_.get() + start_, pos - start_));
        start_ = pos + 1;
        scanned_ = start_;
        served_ = true;
        return Next::kLine;
      }
    }
    scanned_ = end_;
    if (eof_) {
      if (start_ == end_) return Next::kEnd;
      line = dropCR(std::string_view(buf_.get() + start_, end_ - start_));
      start_ = end_;
      return Next::kLine;
    }
    if (start_ > 0) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      scanned_ = end_;
      start_ = 0;
    }
    // The buffer is full and holds no line feed: the line has at least size_ bytes.
    if (end_ == size_)
      return fail(fmt::format("line longer than the limit of {} bytes before its line feed", size_ - 1));
    ssize_t n;
    if (served_) {
      // The first wait after an answer: poll first while the client has lately been
      // sending its next request within the bound, then block. Whether this request
      // came within the bound decides the same for the next one, so a client that
      // pauses between requests costs one bounded poll and then none.
      served_ = false;
      const auto waitStart = Clock::now();
      n = -1;
      errno = EAGAIN;
      if (quickNext_ && spinBound_.count() > 0) n = spinRead();
      if (n < 0 && errno == EAGAIN) n = readSome();
      quickNext_ = Clock::now() - waitStart <= spinBound_;
    } else {
      n = readSome();
    }
    if (n == kWokenRead) return Next::kWoken;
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

ssize_t LineReader::readSome() {
  for (bool waited = false;; waited = true) {
    if (wakeFd_ >= 0 || waited) {
      // The wait happens here rather than in read(2), so that the wake-up descriptor
      // ends it too; the input comes second, so a stop is seen even while lines pour in.
      pollfd wait[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (::poll(wait, wakeFd_ >= 0 ? 2 : 1, -1) < 0) return -1;  // EINTR included, which the caller retries
      if (wakeFd_ >= 0 && wait[1].revents != 0) return kWokenRead;
    }
    const ssize_t n = ::read(fd_, buf_.get() + end_, size_ - end_);
    // EAGAIN: the input was opened without blocking (a descriptor the host shares with a
    // process that set O_NONBLOCK on it): nothing there yet is a wait, not a failure.
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
  }
}

ssize_t LineReader::spinRead() {
  // A read that never sleeps (RWF_NOWAIT) rather than poll(2) and then read(2): when the
  // request is there it is taken in one system call, and system calls are what a
  // round trip is made of.
  const auto deadline = Clock::now() + spinBound_;
  iovec iov{buf_.get() + end_, size_ - end_};
  do {
    const ssize_t n = ::preadv2(fd_, &iov, 1, -1, RWF_NOWAIT);
    if (n >= 0) return n;
    if (errno != EAGAIN && errno != EINTR) {
      // Input that cannot be read this way (a terminal, for one) or a failing one: the
      // blocking read reports any real error.
      spinBound_ = std::chrono::nanoseconds::zero();
      break;
    }
  } while (Clock::now() < deadline);
  errno = EAGAIN;
  return -1;
}

}  // namespace rerev::daemon
