// Throughput and latency of the daemon's request path through the real binary:
// 100,000 "tasks.health" requests written at once (answers per second), and one
// request at a time (median round trip).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The daemon with pipes on stdin and stdout; stderr goes to /dev/null.
class Child {
 public:
  Child() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(null, 2);
      char* argv[] = {const_cast<char*>(REREV_BINARY), nullptr};
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    if (in_ >= 0) ::close(in_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
  }

  void writeAll(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(in_, s.data(), s.size());
      if (n <= 0) std::abort();
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads until `lines` line feeds have arrived.
  void readLines(size_t lines) {
    while (lines > 0) {
      if (pos_ == len_) {
        ssize_t n = ::read(out_, buf_, sizeof buf_);
        if (n <= 0) std::abort();
        pos_ = 0;
        len_ = static_cast<size_t>(n);
      }
      const char* p = static_cast<const char*>(std::memchr(buf_ + pos_, '\n', len_ - pos_));
      if (p == nullptr) {
        pos_ = len_;
        continue;
      }
      pos_ = static_cast<size_t>(p - buf_) + 1;
      --lines;
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  char buf_[1 << 16];
  size_t pos_ = 0;
  size_t len_ = 0;
};

std::string healthLine(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tasks.health"})" + "\n";
}

void BM_PipelinedHealth(benchmark::State& state) {
  const int kRequests = 100000;
  std::string input;
  for (int i = 0; i < kRequests; ++i) input += healthLine(i);
  Child child;
  child.writeAll(healthLine(-1));  // the process is up before timing starts
  child.readLines(1);
  double totalSecs = 0;
  int64_t answers = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    std::thread writer([&] { child.writeAll(input); });
    child.readLines(kRequests);
    writer.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    totalSecs += secs;
    answers += kRequests;
    state.SetIterationTime(secs);
  }
  state.counters["answers_per_s"] = static_cast<double>(answers) / totalSecs;
}
BENCHMARK(BM_PipelinedHealth)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_RoundTripHealth(benchmark::State& state) {
  Child child;
  const std::string line = healthLine(1);
  child.writeAll(line);
  child.readLines(1);
  std::vector<double> samples;
  for (auto _ : state) {
    auto start = Clock::now();
    child.writeAll(line);
    child.readLines(1);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  state.counters["median_us"] = samples[samples.size() / 2];
}
BENCHMARK(BM_RoundTripHealth)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
