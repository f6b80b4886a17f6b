#pragma once
// Standard input cut into lines at line feeds, through one 4 MiB buffer allocated once.
// One carriage return before a line feed is dropped, and a last line without a line
// feed counts. A line whose bytes before its line feed would fill the whole buffer is a
// read error, so the longest line accepted has 4,194,303 bytes.
#include <cstddef>
#include <memory>
#include <string_view>

#include "common/error.h"

namespace rerev::daemon {

class LineReader {
 public:
  static constexpr size_t kBufferSize = 4 * 1024 * 1024;

  explicit LineReader(int fd, size_t bufferSize = kBufferSize);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line into `line` (a view into the buffer, valid until the next call):
  // true for a line, false at the end of input, or the reader's error ("bufio.Scanner:
  // token too long" for an overlong line, "read /dev/stdin: ..." for a failed read).
  Result<bool> next(std::string_view& line);

 private:
  int fd_;
  size_t size_;
  std::unique_ptr<char[]> buf_;
  size_t start_ = 0;    // first byte not yet returned
  size_t end_ = 0;      // end of the bytes read
  size_t scanned_ = 0;  // [start_, scanned_) holds no line feed
  bool eof_ = false;
};

}  // namespace rerev::daemon
