#pragma once
// Standard input cut into lines at line feeds, through one 4 MiB buffer allocated once.
// One carriage return before a line feed is dropped, and a last line without a line
// feed counts. A line whose bytes before its line feed would fill the whole buffer is a
// read error, so the longest line accepted has 4,194,303 bytes.
//
// After a line has been served, the next wait for input may first poll without blocking
// for up to a short bound (see kSpinBound) before it blocks in read(2) as usual.
//
// A reader given a wake-up descriptor waits on it beside the input, and a wait ends as
// soon as it is readable (a stop signal, see stop_signals.h): the reading loop need not be
// sent a signal of its own to stop waiting.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "common/error.h"

namespace rerev::daemon {

class LineReader {
 public:
  static constexpr size_t kBufferSize = 4 * 1024 * 1024;

  // How long the reader keeps polling for the next request, right after serving one,
  // before it goes to sleep in read(2). A client that sends requests back to back
  // usually writes the next one within a few tens of microseconds of reading its answer;
  // a reader that is asleep by then pays a full wake-up (on a small VM about 10 µs of a
  // round trip that otherwise costs 20-30 µs), one that is still polling sees it at once.
  // The bound caps the CPU spent per served line; the poll is only tried while requests
  // keep arriving within the bound (see next()), so an idle daemon does not spin at all.
  static constexpr std::chrono::microseconds kSpinBound{100};

  // What next() found.
  enum class Next { kLine, kEnd, kWoken };

  // `spinBound` zero turns the polling off; `wakeFd` -1: no wake-up descriptor.
  explicit LineReader(int fd, size_t bufferSize = kBufferSize,
                      std::chrono::nanoseconds spinBound = kSpinBound, int wakeFd = -1);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line into `line` (a view into the buffer, valid until the next call):
  // kLine for a line, kEnd at the end of input, kWoken when the wake-up descriptor became
  // readable while the reader waited for input (the bytes read so far are kept), or the
  // reader's error ("line longer than the 4194304-byte limit" for an overlong line,
  // "read /dev/stdin: ..." for a failed read). Lines already in the buffer come first.
  Result<Next> next(std::string_view& line);

 private:
  // One read into the free part of the buffer, waiting for input even when the input
  // does not block: the count, 0 at the end of input, kWokenRead when the wake-up
  // descriptor is readable, -1 with errno set on failure (EINTR included).
  ssize_t readSome();
  static constexpr ssize_t kWokenRead = -2;
  // Polls for input without blocking until `spinBound_` has passed: a read's result as
  // readSome() gives, or -1 with errno EAGAIN when nothing came in time (or the input
  // cannot be polled that way, which also turns the polling off for good).
  ssize_t spinRead();

  int fd_;
  int wakeFd_;
  size_t size_;
  std::unique_ptr<char[]> buf_;
  size_t start_ = 0;    // first byte not yet returned
  size_t end_ = 0;      // end of the bytes read
  size_t scanned_ = 0;  // [start_, scanned_) holds no line feed
  bool eof_ = false;
  std::chrono::nanoseconds spinBound_;
  bool served_ = false;    // a line was returned and no read has happened since
  bool quickNext_ = true;  // the last request arrived within spinBound_ of its answer
};

}  // namespace rerev::daemon
