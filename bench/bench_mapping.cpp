// Line mapping figures:
//  - lines per second through a compiled mapper of 10,000 hunks (items_per_second);
//  - a repeated "render.getDiffHunks" answered from the cache, end to end through the
//    daemon binary (time per request);
//  - a cold "render.getDiffHunks" against running the same `git diff` alone, side by
//    side in one loop (the "ratio" counter is the cold overhead).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_git.h"
#include "common/file_ops.h"
#include "common/subprocess.h"
#include "common/text.h"
#include "mapping/diff.h"
#include "mapping/hunk_mapper.h"
#include "rpc/mapping/handlers_render_core.h"
#include "hub/hub.h"
#include "rpc/core/route.h"
#include "tracker/tracker.h"

namespace {

using rerev::mapping::CompiledHunkMapper;
using rerev::mapping::DiffHunk;

// Git-shaped hunks over a file of about 150,000 lines.
std::vector<DiffHunk> tenThousandHunks() {
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<int64_t> gap(1, 12), count(0, 4), kind(0, 2);
  std::vector<DiffHunk> hunks;
  int64_t oldPos = 0, newPos = 0;
  for (int i = 0; i < 10000; ++i) {
    int64_t g = gap(rng);
    oldPos += g;
    newPos += g;
    int64_t k = kind(rng);
    int64_t oc = k == 0 ? 0 : count(rng) + 1;
    int64_t nc = k == 1 ? 0 : count(rng) + 1;
    hunks.push_back({oc == 0 ? oldPos : oldPos + 1, oc, nc == 0 ? newPos : newPos + 1, nc});
    oldPos += oc;
    newPos += nc;
  }
  return hunks;
}

const CompiledHunkMapper& bigMapper() {
  static const CompiledHunkMapper mapper(tenThousandHunks());
  return mapper;
}

std::vector<int64_t> randomLines(size_t n, int64_t maxLine) {
  std::mt19937_64 rng(9);
  std::uniform_int_distribution<int64_t> line(1, maxLine);
  std::vector<int64_t> lines(n);
  for (auto& l : lines) l = line(rng);
  return lines;
}

void BM_MapBaselineLine_Random(benchmark::State& state) {
  const auto& m = bigMapper();
  auto lines = randomLines(1 << 16, 150000);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.mapBaselineLine(lines[i]));
    i = (i + 1) & (lines.size() - 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapBaselineLine_Random);

void BM_MapBaselineLines_Ascending(benchmark::State& state) {
  const auto& m = bigMapper();
  std::vector<int64_t> lines(150000);
  for (size_t i = 0; i < lines.size(); ++i) lines[i] = static_cast<int64_t>(i) + 1;
  for (auto _ : state) benchmark::DoNotOptimize(m.mapBaselineLines(lines));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}
BENCHMARK(BM_MapBaselineLines_Ascending);

void BM_MapCurrentToBaseline_Random(benchmark::State& state) {
  const auto& m = bigMapper();
  auto lines = randomLines(1 << 16, 150000);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.mapCurrentToBaseline(lines[i]));
    i = (i + 1) & (lines.size() - 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapCurrentToBaseline_Random);

void BM_CompileHunks(benchmark::State& state) {
  auto hunks = tenThousandHunks();
  for (auto _ : state) benchmark::DoNotOptimize(rerev::mapping::compileHunks(hunks));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(hunks.size()));
}
BENCHMARK(BM_CompileHunks);

// ---- through the daemon ----

using rerev::bench::git;
using rerev::bench::must;

// A repository with one 3,000-line file that has 60 changed places in the working tree.
struct Repo {
  rerev::bench::ScratchHome home{"rerev-bench-mapping-*"};
  std::string root;
  std::string base;
  Repo() {
    root = home.dir + "/repo";
    must(rerev::fs::mkdirAllByPath(root, 0755).has_value(), "mkdir");
    git(root, {"init", "-q"});
    std::string text, changed;
    for (int i = 1; i <= 3000; ++i) {
      std::string line = "const value" + std::to_string(i) + " = compute(" + std::to_string(i) + ");\n";
      text += line;
      changed += (i % 50 == 0) ? "// edited " + line : line;
      if (i % 97 == 0) changed += "// inserted after " + std::to_string(i) + "\n";
    }
    must(rerev::fs::writeFileByPath(root + "/file.ts", text, 0644).has_value(), "write");
    git(root, {"add", "-A"});
    git(root, {"commit", "-qm", "base"});
    base = rerev::trimSpace(git(root, {"rev-parse", "HEAD"}));
    must(rerev::fs::writeFileByPath(root + "/file.ts", changed, 0644).has_value(), "write");
  }
};

// The daemon binary (or another line echoing program) with pipes on standard input and
// output.
class DaemonProcess {
 public:
  explicit DaemonProcess(const char* program = REREV_BINARY) {
    int in[2], out[2];
    must(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0, "pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      ::execl(program, program, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~DaemonProcess() {
    ::close(in_);
    ::close(out_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Writes one request line and returns the answer line. With a spin, each wait for the
  // answer first polls without blocking for up to that long, as a client that keeps
  // its thread awake between a request and its answer would.
  const std::string& roundTrip(const std::string& line,
                               std::chrono::microseconds spin = std::chrono::microseconds::zero()) {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(in_, p, left);
      must(n > 0, "write to daemon");
      p += n;
      left -= static_cast<size_t>(n);
    }
    answer_.clear();
    while (true) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        answer_.assign(buf_, 0, nl);
        buf_.erase(0, nl + 1);
        return answer_;
      }
      if (spin.count() > 0) awaitInput(spin);
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      must(n > 0, "daemon closed its output");
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  void awaitInput(std::chrono::microseconds spin) const {
    const auto deadline = std::chrono::steady_clock::now() + spin;
    do {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) return;
    } while (std::chrono::steady_clock::now() < deadline);
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
  std::string answer_;
};

Repo& repo() {
  static Repo r;
  return r;
}

std::string getDiffHunksLine(const Repo& r) {
  return R"({"jsonrpc":"2.0","id":1,"method":"render.getDiffHunks","params":{"baselineCommit":")" + r.base +
         R"(","filePath":"file.ts","workspaceRoot":")" + r.root + "\"}}\n";
}

void BM_GetDiffHunks_Cached_Daemon(benchmark::State& state) {
  Repo& r = repo();
  DaemonProcess d;
  std::string line = getDiffHunksLine(r);
  must(d.roundTrip(line).find("\"oldStart\"") != std::string::npos, "hunks in the answer");
  // The entry lives 2 s, so about one request in 2 s runs git again; at tens of
  // thousands of requests per second that adds well under 1% to the average.
  for (auto _ : state) benchmark::DoNotOptimize(d.roundTrip(line).size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetDiffHunks_Cached_Daemon)->MinTime(1.0)->UseRealTime();

// The same request from a client that polls for its answer for up to 100 µs before it
// blocks: what is left when neither end of the pipes goes to sleep between a request and
// its answer. Not the figure to hold the daemon to (an ordinary client blocks), but it
// shows how much of the one above is the client's own wake-up.
void BM_GetDiffHunks_Cached_Daemon_SpinningClient(benchmark::State& state) {
  Repo& r = repo();
  DaemonProcess d;
  std::string line = getDiffHunksLine(r);
  constexpr auto kClientSpin = std::chrono::microseconds(100);
  must(d.roundTrip(line, kClientSpin).find("\"oldStart\"") != std::string::npos, "hunks in the answer");
  for (auto _ : state) benchmark::DoNotOptimize(d.roundTrip(line, kClientSpin).size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetDiffHunks_Cached_Daemon_SpinningClient)->MinTime(1.0)->UseRealTime();

// The daemon's own share of a cached request: the handler on a parsed request, without
// the pipes and the process switches around it.
void BM_GetDiffHunks_Cached_Handler(benchmark::State& state) {
  Repo& r = repo();
  rerev::hub::Hub hub;
  const std::string paramsText =
      R"({"baselineCommit":")" + r.base + R"(","filePath":"file.ts","workspaceRoot":")" + r.root + "\"}";
  rerev::Context ctx = rerev::Context::background();
  rerev::rpc::Call call{ctx, hub, "getDiffHunks", rerev::rpc::Params{paramsText}};
  // The route decodes the params text on every call, as the handler did before.
  const rerev::rpc::TypedRoute route =
      rerev::rpc::route<rerev::rpc::GetDiffHunksParams, &rerev::rpc::handleGetDiffHunks>("getDiffHunks");
  for (auto _ : state) {
    auto reply = route.handler(call);
    must(reply.has_value() && reply->has_value(), "reply");
    benchmark::DoNotOptimize((*reply)->text.size());
  }
}
BENCHMARK(BM_GetDiffHunks_Cached_Handler)->MinTime(1.0);

// The floor under every request: a round trip of the daemon's own health method.
void BM_DaemonHealth_RoundTrip(benchmark::State& state) {
  DaemonProcess d;
  std::string line = R"({"jsonrpc":"2.0","id":3,"method":"daemon.health"})"
                     "\n";
  for (auto _ : state) benchmark::DoNotOptimize(d.roundTrip(line).size());
}
BENCHMARK(BM_DaemonHealth_RoundTrip)->MinTime(1.0)->UseRealTime();

// The machine's floor for any request over pipes: one line through `cat` and back.
void BM_PipeRoundTrip_Cat(benchmark::State& state) {
  DaemonProcess cat("/bin/cat");
  std::string line = getDiffHunksLine(repo());
  for (auto _ : state) benchmark::DoNotOptimize(cat.roundTrip(line).size());
}
BENCHMARK(BM_PipeRoundTrip_Cat)->MinTime(1.0)->UseRealTime();

// Cold requests and the same `git diff` alone, alternating in one loop so that both see
// the same machine load. Counters: the mean of each, in ms, and their ratio.
void BM_ColdGetDiffHunks_vs_GitDiff(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Repo& r = repo();
  DaemonProcess d;
  std::string line = getDiffHunksLine(r);
  std::string clear =
      R"({"jsonrpc":"2.0","id":2,"method":"render.clearDiffCacheForFile","params":{"filePath":"file.ts"}})"
      "\n";
  auto args = rerev::mapping::zeroContextDiffArgs({r.base}, "file.ts");
  args.insert(args.begin(), "git");
  rerev::RunOptions opts;
  opts.dir = r.root;
  Clock::duration daemonTotal{}, gitTotal{};
  for (auto _ : state) {
    d.roundTrip(clear);
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(d.roundTrip(line).size());
    auto t1 = Clock::now();
    auto out = rerev::runProcess(rerev::Context::background(), args, opts);
    auto t2 = Clock::now();
    must(out.has_value(), "git diff");
    daemonTotal += t1 - t0;
    gitTotal += t2 - t1;
  }
  double n = static_cast<double>(state.iterations());
  double daemonMs = std::chrono::duration<double, std::milli>(daemonTotal).count() / n;
  double gitMs = std::chrono::duration<double, std::milli>(gitTotal).count() / n;
  state.counters["daemon_cold_ms"] = daemonMs;
  state.counters["git_diff_ms"] = gitMs;
  state.counters["ratio"] = daemonMs / gitMs;
}
BENCHMARK(BM_ColdGetDiffHunks_vs_GitDiff)->MinTime(5.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
