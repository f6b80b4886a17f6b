/*
 * Checks that lines written to stdout by several threads do not mix and that a failed write is
 * reported. Both tests point the process's own stdout at a descriptor they can inspect.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <thread>
#include <vector>

#include "common/stdout_writer.h"
#include "common/text.h"
#include "support/temp_dir.h"

namespace rerev {
namespace {

// Runs `body` with stdout sent to `fd`.
template <class F>
void withStdout(int fd, F body) {
  // Text already buffered must go out before the switch, or it would land in fd.
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  body();
  dup2(saved, STDOUT_FILENO);
  close(saved);
}

TEST(StdoutWriter, LinesFromSeveralThreadsStayWhole) {
  rerev::testing::TempDir dir;
  int fd = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Long enough that a line may take several writes, which other threads could break into.
  const std::string body(100000, 'x');
  withStdout(fd, [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) writeStdoutLine(std::to_string(t) + body);
      });
    }
    for (auto& th : threads) th.join();
    writeStdoutLine("");
  });
  close(fd);
  std::vector<std::string> lines = split(dir.read("out"), "\n");
  ASSERT_EQ(lines.size(), 22u);  // 20 lines, the empty one, and the text after the last line feed
  // The first character is the thread's digit; the order of threads is left open.
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(lines[i].substr(1), body) << i;
  EXPECT_EQ(lines[20], "");
  EXPECT_EQ(lines[21], "");
}

TEST(StdoutWriter, ClosedPipeIsAWriteError) {
  // Otherwise the signal raised by writing to a pipe without a reader would end the test process.
  ignoreSigpipe();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  bool ok = true;
  withStdout(fds[1], [&] { ok = writeStdoutLine("lost"); });
  close(fds[1]);
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace rerev
