#pragma once
// The daemon binary as a child process with pipes on its stdin and stdout (stderr goes
// to /dev/null), for benchmarks that drive it as the host does. REREV_BENCH_DAEMON, when
// set, names another binary to drive (an earlier build, to compare against).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace rerev::bench {

class DaemonChild {
 public:
  // `env` holds "NAME=value" entries added to the child's environment.
  explicit DaemonChild(const std::vector<std::string>& env = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(null, 2);
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      const char* other = std::getenv("REREV_BENCH_DAEMON");
      char* argv[] = {const_cast<char*>(other != nullptr && *other != '\0' ? other : REREV_BINARY), nullptr};
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  DaemonChild(const DaemonChild&) = delete;
  DaemonChild& operator=(const DaemonChild&) = delete;
  ~DaemonChild() {
    ::close(in_);
    // The end of input ends the daemon; one that outlives 30 s (a hung one) is killed.
    for (int i = 0; i < 3000 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) ::usleep(10000);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
  }

  pid_t pid() const { return pid_; }

  void writeAll(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(in_, s.data(), s.size());
      if (n <= 0) std::abort();
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads `lines` lines; answers the bytes read and, when asked, the last line.
  size_t readLines(size_t lines, std::string* last = nullptr) {
    size_t bytes = 0;
    std::string current;
    while (lines > 0) {
      if (pos_ == len_) {
        ssize_t n = ::read(out_, buf_, sizeof buf_);
        if (n <= 0) std::abort();
        pos_ = 0;
        len_ = static_cast<size_t>(n);
      }
      const char* start = buf_ + pos_;
      const char* p = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      const size_t take = p == nullptr ? len_ - pos_ : static_cast<size_t>(p - start) + 1;
      bytes += take;
      if (last != nullptr) current.append(start, take);
      pos_ += take;
      if (p != nullptr) {
        --lines;
        if (last != nullptr) {
          if (lines == 0) *last = current;
          current.clear();
        }
      }
    }
    return bytes;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  char buf_[1 << 16];
  size_t pos_ = 0, len_ = 0;
};

}  // namespace rerev::bench
