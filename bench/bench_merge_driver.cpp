// The merge engine's figures: the JSON resolver on a 5 MB lock file changed on both
// sides, and the driver on a 100,000-line text file with separate changes on both
// sides beside the git commands its pipeline must run and beside git merge-file.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

#include "common/context.h"
#include "common/file_ops.h"
#include "common/subprocess.h"
#include "codecs/flat_json.h"
#include "merge/structured_merge.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

// Variant 0 is the base; 1 sets package 10 to version 1.0.9 and 2 sets package 29990 to 1.0.7,
// while all other entries have 1.0.1. The two edits touch different members, so they do not
// conflict, and each swaps one digit for another, so all three texts have the same length.
std::string lockFile(int variant) {
  std::string s = "{\n  \"lockfileVersion\": 3,\n  \"packages\": {\n";
  for (int i = 0; i < 30000; ++i) {
    if (i) s += ",\n";
    int v = (variant == 1 && i == 10) ? 9 : (variant == 2 && i == 29990) ? 7 : 1;
    s += "    \"node_modules/pkg-" + std::to_string(i) + "\": {\"version\": \"1.0." + std::to_string(v) +
         "\", \"resolved\": \"https://registry.example/pkg-" + std::to_string(i) + "/-/pkg-" + std::to_string(i) +
         "-1.0.0.tgz\", \"integrity\": \"sha512-" + std::string(88, 'a' + (i % 26)) + "\", \"dev\": false}";
  }
  s += "\n  }\n}\n";
  return s;
}

void BM_JsonResolverLockFile(benchmark::State& state) {
  std::string base = lockFile(0), ours = lockFile(1), theirs = lockFile(2);
  for (auto _ : state) {
    auto r = rerev::merge::resolveJsonLike(base, ours, theirs);
    if (!r) state.SkipWithError("merge failed");
    benchmark::DoNotOptimize(r);
  }
  // Counts one side only, so this rate is a third of inputBytesPerSecond below, which counts all
  // three equally long texts.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(base.size()));
  state.counters["fileBytes"] = static_cast<double>(base.size());
  // The three sides together, as the resolver reads them.
  state.counters["inputBytesPerSecond"] = benchmark::Counter(
      static_cast<double>(base.size() + ours.size() + theirs.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_JsonResolverLockFile)->Unit(benchmark::kMillisecond);

struct TextMergeFixture {
  rerev::testing::GitRepo repo = rerev::testing::GitRepo::create();
  std::string base, ours, theirs;
  TextMergeFixture() {
    for (int i = 0; i < 100000; ++i) base += "line " + std::to_string(i) + " of the shared text file\n";
    ours = base;
    ours.replace(ours.find("line 100 of"), 8, "LINE 100");
    theirs = base;
    theirs.replace(theirs.find("line 99000 of"), 10, "LINE 99000");
    // The git log calls need a commit that touches big.txt, or they would print nothing.
    repo.commitFile("big.txt", base, "base");
  }
  // By git's convention a merge driver leaves its result in the ours file, so the sides have to be
  // written again before each driver run.
  void writeSides() const {
    repo.write("b.tmp", base);
    repo.write("o.tmp", ours);
    repo.write("t.tmp", theirs);
  }
  // Runs in the repository root, where the bare names b.tmp, o.tmp and t.tmp resolve. Returns 0 on
  // success, else the exit code carried by the error.
  int run(const std::vector<std::string>& argv) const {
    rerev::RunOptions opts;
    opts.dir = repo.root();
    auto r = rerev::runProcess(rerev::Context::background(), argv, opts);
    return r ? 0 : r.error().exitCode();
  }
};

// Built at the first call and shared by the three text benchmarks. Const covers the strings only:
// writeSides still changes files on disk, so each benchmark writes them before its first run.
const TextMergeFixture& fixture() {
  static TextMergeFixture f;
  return f;
}

void BM_DriverOn100kLines(benchmark::State& state) {
  const auto& f = fixture();
  rerev::testing::TempDir db;
  ::setenv("ZENK_DATABASE_URL", db.file("s.db").c_str(), 1);
  ::setenv("ZENK_THEIRS_BRANCH", "HEAD", 1);  // the winner rule reads both logs
  for (auto _ : state) {
    state.PauseTiming();
    f.writeSides();
    state.ResumeTiming();
    if (f.run({REREV_BINARY, "merge-driver", "--file-path", "big.txt", "b.tmp", "o.tmp", "t.tmp"}) != 0) {
      state.SkipWithError("driver failed");
    }
  }
}
// The work happens in child processes, which this process's own CPU time leaves out, so wall time
// has to drive the measurement.
BENCHMARK(BM_DriverOn100kLines)->Unit(benchmark::kMillisecond)->UseRealTime();

// The git commands the pipeline must run: the top-level look-up, the two diffs and the
// two logs of the winner rule.
void BM_PipelineGitCommands(benchmark::State& state) {
  const auto& f = fixture();
  f.writeSides();
  for (auto _ : state) {
    f.run({"git", "rev-parse", "--show-toplevel"});
    // git diff --no-index exits with 1 when the files differ, as they do here, so the return
    // values are not checked.
    f.run({"git", "diff", "--no-index", "--no-color", "--no-ext-diff", "--no-textconv", "-U0", "b.tmp", "o.tmp"});
    f.run({"git", "diff", "--no-index", "--no-color", "--no-ext-diff", "--no-textconv", "-U0", "b.tmp", "t.tmp"});
    f.run({"git", "log", "-1", "--format=%at", "HEAD", "--", "big.txt"});
    f.run({"git", "log", "-1", "--format=%at", "HEAD", "--", "big.txt"});
  }
}
BENCHMARK(BM_PipelineGitCommands)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitMergeFile(benchmark::State& state) {
  const auto& f = fixture();
  f.writeSides();
  // The order here is ours, base, theirs, while the driver takes base, ours, theirs. With -p the
  // result goes to standard output and o.tmp stays as it was, so writing the sides once is enough.
  for (auto _ : state) f.run({"git", "merge-file", "-p", "o.tmp", "b.tmp", "t.tmp"});
}
BENCHMARK(BM_GitMergeFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace


namespace {
void BM_JsonParseOnly(benchmark::State& state) {
  std::string base = lockFile(0);
  // The parsed value is a temporary freed in each round, so the figure includes its destruction.
  for (auto _ : state) benchmark::DoNotOptimize(rerev::json::parse(base));
}
BENCHMARK(BM_JsonParseOnly)->Unit(benchmark::kMillisecond);
void BM_JsonEncodeOnly(benchmark::State& state) {
  // Parsed before the loop, so that only the encoding is timed.
  auto v = rerev::json::parse(lockFile(0)).value();
  for (auto _ : state) benchmark::DoNotOptimize(rerev::json::encodeIndent(v));
}
BENCHMARK(BM_JsonEncodeOnly)->Unit(benchmark::kMillisecond);
// The resolver's own reading of one side: the flat tree with sorted members and hashes.
void BM_JsonFlatTreeParse(benchmark::State& state) {
  std::string base = lockFile(0);
  for (auto _ : state) benchmark::DoNotOptimize(rerev::codecs::FlatJson::parse(base));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(base.size()));
}
BENCHMARK(BM_JsonFlatTreeParse)->Unit(benchmark::kMillisecond);
}  // namespace
BENCHMARK_MAIN();
