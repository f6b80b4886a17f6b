#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/file_ops.h"
#include "daemon/line_reader.h"
#include "support/poll.h"

namespace rerev::daemon {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// Every behaviour holds with the polling off, at its usual bound and with a bound long
// enough that every wait after a served line is seen by the polling first.
const nanoseconds kSpins[] = {0ns, LineReader::kSpinBound, 1s};

struct Read {
  std::vector<std::string> lines;
  std::string error;
};

Read drain(LineReader& reader) {
  Read out;
  std::string_view line;
  for (;;) {
    auto more = reader.next(line);
    if (!more) {
      out.error = more.error().text();
      break;
    }
    if (*more != LineReader::Next::kLine) break;
    out.lines.emplace_back(line);
  }
  return out;
}

void writeAll(int fd, std::string_view rest) {
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// The bytes waiting to be read from a pipe or socket.
int unread(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Waits until the reader of `fd` has taken every byte written so far, or is `done`.
void awaitTaken(int fd, const std::atomic<bool>& done) {
  EXPECT_TRUE(testing::pollUntil([&] { return done.load() || unread(fd) == 0; }));
}

// Feeds `chunks` through a pipe, each once the reader has taken the one before, so that
// each arrives on its own, into a reader with a buffer of `size` bytes.
Read readChunks(const std::vector<std::string>& chunks, size_t size, nanoseconds spin) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (size_t i = 0; i < chunks.size(); ++i) {
      if (i > 0) awaitTaken(p[0], done);
      writeAll(p[1], chunks[i]);
    }
    ::close(p[1]);
  });
  // The daemon's reader waits on its stop signals' descriptor beside the input; one
  // that never becomes readable changes nothing about the lines.
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  EXPECT_GE(wake, 0);
  LineReader reader(p[0], size, spin, wake);
  Read out = drain(reader);
  ::close(wake);
  done = true;
  // The read end stays open until the writer is done, so that input left unread after
  // an error (all of it fits in the pipe) never raises SIGPIPE.
  writer.join();
  ::close(p[0]);
  return out;
}

Read readAll(const std::string& input, size_t size, nanoseconds spin) { return readChunks({input}, size, spin); }

TEST(LineReader, CutsLinesAndDropsOneCarriageReturn) {
  for (nanoseconds spin : kSpins) {
    SCOPED_TRACE(spin.count());
    auto r = readAll("a\nb\r\n\r\n\nc\r\r\n  \nlast", 64, spin);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.lines, (std::vector<std::string>{"a", "b", "", "", "c\r", "  ", "last"}));
    auto cr = readAll("x\r", 64, spin);
    EXPECT_EQ(cr.lines, (std::vector<std::string>{"x"}));
    EXPECT_TRUE(readAll("", 64, spin).lines.empty());
  }
}

TEST(LineReader, TheLongestLineLeavesRoomForItsLineFeed) {
  const size_t size = 16;
  for (nanoseconds spin : kSpins) {
    SCOPED_TRACE(spin.count());
    auto fits = readAll(std::string(size - 1, 'x') + "\n" + std::string(size - 1, 'y'), size, spin);
    EXPECT_EQ(fits.error, "");
    ASSERT_EQ(fits.lines.size(), 2u);
    EXPECT_EQ(fits.lines[0].size(), size - 1);
    EXPECT_EQ(fits.lines[1].size(), size - 1);

    auto full = readAll("ok\n" + std::string(size, 'x') + "\nnever\n", size, spin);
    EXPECT_EQ(full.lines, (std::vector<std::string>{"ok"}));
    EXPECT_EQ(full.error, "line longer than the limit of 15 bytes before its line feed");

    auto lastFull = readAll(std::string(size, 'x'), size, spin);
    EXPECT_TRUE(lastFull.lines.empty());
    EXPECT_EQ(lastFull.error, "line longer than the limit of 15 bytes before its line feed");
  }
}

TEST(LineReader, ManyLinesAcrossBufferRefills) {
  std::string input;
  std::vector<std::string> want;
  for (int i = 0; i < 1000; ++i) {
    want.push_back("line-" + std::to_string(i));
    input += want.back() + (i % 3 == 0 ? "\r\n" : "\n");
  }
  for (nanoseconds spin : kSpins) {
    SCOPED_TRACE(spin.count());
    auto r = readAll(input, 32, spin);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.lines, want);
  }
}

// Input that trickles in after a served line: the wait that polls may get part of a
// line, a line feed alone, several lines, or the end of input.
TEST(LineReader, InputArrivingInPiecesAfterAServedLine) {
  struct Case {
    std::vector<std::string> chunks;
    size_t size;
    std::vector<std::string> lines;
    std::string error;
  };
  const std::string longLine(40, 'L');
  const Case cases[] = {
      {{"first\n", "sec", "ond\r", "\n", "thi", "rd"}, 64, {"first", "second", "third"}, ""},
      {{"a\n", "\n", "b\nc\nd", "\n"}, 64, {"a", "", "b", "c", "d"}, ""},
      {{"a\n", ""}, 64, {"a"}, ""},
      {{"a\r\n", "\r"}, 64, {"a", ""}, ""},
      {{"a\n", longLine.substr(0, 20), longLine.substr(20), "\nz\n"}, 48, {"a", longLine, "z"}, ""},
      {{"a\n", std::string(20, 'x'), std::string(20, 'x'), "\n"},
       32,
       {"a"},
       "line longer than the limit of 31 bytes before its line feed"},
  };
  for (const Case& c : cases) {
    for (nanoseconds spin : kSpins) {
      SCOPED_TRACE(c.lines.front() + " " + std::to_string(spin.count()));
      auto r = readChunks(c.chunks, c.size, spin);
      EXPECT_EQ(r.error, c.error);
      EXPECT_EQ(r.lines, c.lines);
    }
  }
}

void ignoreSignal(int) {}

// Whether SIGUSR1 waits to be delivered to thread `tid` of this process.
bool usr1Pending(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigPnd:", 0) != 0) continue;
    const uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask & (uint64_t{1} << (SIGUSR1 - 1))) != 0;
  }
  return false;
}

// The state letter of a thread of this process ('S' while it sleeps in a system call).
char threadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

TEST(LineReader, ASignalWhileWaitingLosesNoInput) {
  struct sigaction action {};
  action.sa_handler = ignoreSignal;  // no SA_RESTART: the blocked read fails with EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  for (nanoseconds spin : {nanoseconds(0), nanoseconds(LineReader::kSpinBound)}) {
    SCOPED_TRACE(spin.count());
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    std::atomic<pid_t> tid{0};
    Read r;
    std::thread reader([&] {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      LineReader lines(p[0], 64, spin);
      r = drain(lines);
    });
    writeAll(p[1], "before\n");
    for (int i = 0; i < 3; ++i) {
      // Wait until the reader sleeps in its read, then interrupt it, and wait until the
      // signal has been delivered.
      EXPECT_TRUE(testing::pollUntil([&] { return tid != 0 && threadState(tid) == 'S'; }));
      ::pthread_kill(reader.native_handle(), SIGUSR1);
      EXPECT_TRUE(testing::pollUntil([&] { return !usr1Pending(tid); }));
    }
    writeAll(p[1], "after\n");
    ::close(p[1]);
    reader.join();
    ::close(p[0]);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.lines, (std::vector<std::string>{"before", "after"}));
  }
  ::sigaction(SIGUSR1, &previous, nullptr);
}

// A host may hand over input that another process set to not block: a read with
// nothing there yet waits for the next line instead of ending the daemon.
TEST(LineReader, InputThatDoesNotBlockIsWaitedFor) {
  for (nanoseconds spin : {nanoseconds(0), nanoseconds(LineReader::kSpinBound)}) {
    SCOPED_TRACE(spin.count());
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(::fcntl(p[0], F_SETFL, ::fcntl(p[0], F_GETFL) | O_NONBLOCK), 0);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> finished{false};
    Read r;
    std::thread reader([&] {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      LineReader lines(p[0], 64, spin);
      r = drain(lines);
      finished = true;
    });
    // The reader has an empty input before each line: it must be waiting, not done.
    for (const char* line : {"one\n", "two\r\n"}) {
      EXPECT_TRUE(testing::pollUntil([&] { return finished || (tid != 0 && threadState(tid) == 'S'); }));
      EXPECT_FALSE(finished) << r.error;
      writeAll(p[1], line);
      EXPECT_TRUE(testing::pollUntil([&] { return finished || unread(p[0]) == 0; }));
    }
    ::close(p[1]);
    reader.join();
    ::close(p[0]);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.lines, (std::vector<std::string>{"one", "two"}));
  }
}

// Standard input need not be a pipe: a file, a socket and a terminal (which cannot be
// read without blocking the way a pipe can) all give the same lines.
TEST(LineReader, OtherKindsOfInput) {
  const std::string input = "one\ntwo\r\nthree\n";
  const std::vector<std::string> want = {"one", "two", "three"};
  for (nanoseconds spin : kSpins) {
    SCOPED_TRACE(spin.count());
    {
      auto dir = fs::makeTempDir("rerev-line-reader-*");
      ASSERT_TRUE(dir.has_value());
      const std::string path = *dir + "/input";
      ASSERT_TRUE(fs::writeFileByPath(path, input, 0644).has_value());
      int fd = ::open(path.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      LineReader reader(fd, 8, spin);
      auto r = drain(reader);
      ::close(fd);
      (void)fs::removeAllByPath(*dir);
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(r.lines, want);
    }
    {
      int s[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
      std::atomic<bool> done{false};
      std::thread writer([&] {
        writeAll(s[1], "one\n");
        awaitTaken(s[0], done);
        writeAll(s[1], "two\r\nthree\n");
        ::close(s[1]);
      });
      LineReader reader(s[0], 64, spin);
      auto r = drain(reader);
      done = true;
      writer.join();
      ::close(s[0]);
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(r.lines, want);
    }
    {
      int master = ::posix_openpt(O_RDWR | O_NOCTTY);
      ASSERT_GE(master, 0);
      ASSERT_EQ(::grantpt(master), 0);
      ASSERT_EQ(::unlockpt(master), 0);
      int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
      ASSERT_GE(terminal, 0);
      LineReader reader(terminal, 64, spin);
      std::vector<std::string> got;
      std::string_view line;
      for (const char* typed : {"one\n", "two\n", "three\n"}) {
        writeAll(master, typed);
        auto more = reader.next(line);
        ASSERT_TRUE(more.has_value()) << more.error().text();
        ASSERT_EQ(*more, LineReader::Next::kLine);
        got.emplace_back(line);
      }
      ::close(terminal);
      ::close(master);
      EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
    }
  }
}

// A stop signal makes the wake-up descriptor readable: the lines already read come
// first, then the wait ends without more input and without the input's end.
TEST(LineReader, AWakeUpEndsTheWaitAfterTheLinesAlreadyRead) {
  for (nanoseconds spin : kSpins) {
    SCOPED_TRACE(spin.count());
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(wake, 0);
    const uint64_t one = 1;
    LineReader reader(p[0], 64, spin, wake);
    std::string_view line;
    writeAll(p[1], "a\nb\n");
    auto got = reader.next(line);
    ASSERT_TRUE(got.has_value() && *got == LineReader::Next::kLine);
    EXPECT_EQ(line, "a");
    ASSERT_EQ(::write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    got = reader.next(line);
    ASSERT_TRUE(got.has_value() && *got == LineReader::Next::kLine);
    EXPECT_EQ(line, "b");
    got = reader.next(line);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, LineReader::Next::kWoken);
    ::close(wake);

    // A reader asleep in its wait, with the input open and empty, is woken too.
    const int later = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(later, 0);
    LineReader waiting(p[0], 64, spin, later);
    std::atomic<int> outcome{-1};
    std::thread t([&] {
      std::string_view l;
      auto r = waiting.next(l);
      outcome = r.has_value() ? static_cast<int>(*r) : -2;
    });
    ASSERT_EQ(::write(later, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    t.join();
    EXPECT_EQ(outcome.load(), static_cast<int>(LineReader::Next::kWoken));
    ::close(later);
    ::close(p[1]);
    ::close(p[0]);
  }
}

TEST(LineReader, AFailedReadIsReported) {
  LineReader reader(-1, 16);
  std::string_view line;
  auto r = reader.next(line);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "read /dev/stdin: bad file descriptor");

  // The same failure in the wait right after a served line, which polls first.
  for (nanoseconds spin : kSpins) {
    SCOPED_TRACE(spin.count());
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    writeAll(p[1], "ok\n");
    ::close(p[1]);
    const int fd = ::fcntl(p[0], F_DUPFD_CLOEXEC, 100);
    ::close(p[0]);
    LineReader served(fd, 16, spin);
    auto first = served.next(line);
    ASSERT_TRUE(first.has_value() && *first == LineReader::Next::kLine);
    EXPECT_EQ(line, "ok");
    ::close(fd);
    auto failed = served.next(line);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), "read /dev/stdin: bad file descriptor");
  }
}

}  // namespace
}  // namespace rerev::daemon
