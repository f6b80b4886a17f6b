// What one start of the process costs, beside its peer: the daemon started, sent one
// "daemon.health" line, answering it and exiting at the end of its input, against
// `git --version`, run in turn (rerev, git, rerev, git ...) so that both see the same
// machine; the medians, their ratio, and the resident memory of an idle daemon that
// has answered one request.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon_child.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs argv with `input` on its standard input and its standard output read to the end
// (standard error to /dev/null); answers the seconds from fork to reaping.
double runToEnd(const std::vector<std::string>& args, std::string_view input) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(null, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The input is one short line: the pipe takes it whole before the child reads.
  if (!input.empty() && ::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) std::abort();
  ::close(in[1]);
  char buf[4096];
  while (::read(out[0], buf, sizeof buf) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_StartHealthExitAgainstGitVersion(benchmark::State& state) {
  const std::vector<std::string> rerev = {REREV_BINARY};
  const std::vector<std::string> git = {"git", "--version"};
  const std::string health = R"({"jsonrpc":"2.0","id":1,"method":"daemon.health"})"
                             "\n";
  (void)runToEnd(rerev, health);  // both binaries are in the page cache before timing
  (void)runToEnd(git, "");
  std::vector<double> ours, peer, ratios;
  for (auto _ : state) {
    const double a = runToEnd(rerev, health);
    const double b = runToEnd(git, "");
    ours.push_back(a);
    peer.push_back(b);
    ratios.push_back(a / b);
    state.SetIterationTime(a);
  }
  state.counters["rerev_ms"] = median(ours) * 1e3;
  state.counters["git_version_ms"] = median(peer) * 1e3;
  state.counters["ratio"] = median(ratios);
}
BENCHMARK(BM_StartHealthExitAgainstGitVersion)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

// VmRSS of /proc/<pid>/status, in MB.
double residentMb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

void BM_IdleDaemonResident(benchmark::State& state) {
  double mb = 0;
  for (auto _ : state) {
    rerev::bench::DaemonChild child;
    child.writeAll(R"({"jsonrpc":"2.0","id":1,"method":"daemon.health"})"
                   "\n");
    child.readLines(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the room-runtime task is up and waiting
    mb = residentMb(child.pid());
  }
  state.counters["resident_mb"] = mb;
}
BENCHMARK(BM_IdleDaemonResident)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
