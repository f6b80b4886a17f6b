#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "daemon/line_reader.h"

namespace rerev::daemon {
namespace {

struct Read {
  std::vector<std::string> lines;
  std::string error;
};

// Feeds `input` through a pipe into a reader with a buffer of `size` bytes.
Read readAll(const std::string& input, size_t size) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  std::thread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      ssize_t n = ::write(p[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(p[1]);
  });
  Read out;
  LineReader reader(p[0], size);
  std::string_view line;
  for (;;) {
    auto more = reader.next(line);
    if (!more) {
      out.error = more.error().text();
      break;
    }
    if (!*more) break;
    out.lines.emplace_back(line);
  }
  ::close(p[0]);
  writer.join();
  return out;
}

TEST(LineReader, CutsLinesAndDropsOneCarriageReturn) {
  auto r = readAll("a\nb\r\n\r\n\nc\r\r\n  \nlast", 64);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.lines, (std::vector<std::string>{"a", "b", "", "", "c\r", "  ", "last"}));
  auto cr = readAll("x\r", 64);
  EXPECT_EQ(cr.lines, (std::vector<std::string>{"x"}));
  EXPECT_TRUE(readAll("", 64).lines.empty());
}

TEST(LineReader, TheLongestLineLeavesRoomForItsLineFeed) {
  const size_t size = 16;
  auto fits = readAll(std::string(size - 1, 'x') + "\n" + std::string(size - 1, 'y'), size);
  EXPECT_EQ(fits.error, "");
  ASSERT_EQ(fits.lines.size(), 2u);
  EXPECT_EQ(fits.lines[0].size(), size - 1);
  EXPECT_EQ(fits.lines[1].size(), size - 1);

  auto full = readAll("ok\n" + std::string(size, 'x') + "\nnever\n", size);
  EXPECT_EQ(full.lines, (std::vector<std::string>{"ok"}));
  EXPECT_EQ(full.error, "bufio.Scanner: token too long");

  auto lastFull = readAll(std::string(size, 'x'), size);
  EXPECT_TRUE(lastFull.lines.empty());
  EXPECT_EQ(lastFull.error, "bufio.Scanner: token too long");
}

TEST(LineReader, ManyLinesAcrossBufferRefills) {
  std::string input;
  std::vector<std::string> want;
  for (int i = 0; i < 1000; ++i) {
    want.push_back("line-" + std::to_string(i));
    input += want.back() + (i % 3 == 0 ? "\r\n" : "\n");
  }
  auto r = readAll(input, 32);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.lines, want);
}

TEST(LineReader, AFailedReadIsReported) {
  LineReader reader(-1, 16);
  std::string_view line;
  auto r = reader.next(line);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "read /dev/stdin: bad file descriptor");
}

}  // namespace
}  // namespace rerev::daemon
