// "git.analyzeMerge" of two branches that each change 5,000 files, 500 of them on both
// sides, with origin/<theirs> present so the whole analysis runs: the analysis against
// the same git commands run alone, one after the other (alternating, so both see the
// same machine), and `git merge-tree --write-tree` of the same branches beside it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_git.h"
#include "common/file_ops.h"
#include "common/logger.h"
#include "merge/merge_analyzer.h"
#include "merge/path_policy.h"

namespace {

using rerev::bench::git;
using rerev::bench::must;
using Clock = std::chrono::steady_clock;

// The ranges overlap in 4500..4999, the 500 files that both sides change; the 250 even ones among
// them conflict.
constexpr int kFiles = 9500;      // files 0..4999 change on main, 4500..9499 on other
constexpr int kOursEnd = 5000;
constexpr int kTheirsStart = 4500;

// Spreads the files over 50 directories, 190 in each: file 4501 becomes src/d1/f4501.txt.
std::string fileName(int i) { return "src/d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".txt"; }

std::string content(int i, const std::string& ours, const std::string& theirs) {
  std::string text;
  for (int l = 1; l <= 12; ++l) {
    std::string line = "file " + std::to_string(i) + " line " + std::to_string(l);
    // Ours edits line 3; theirs edits line 3 on even files (an overlap) and line 9 on odd ones.
    if (!ours.empty() && l == 3) line += " " + ours;
    if (!theirs.empty() && l == (i % 2 == 0 ? 3 : 9)) line += " " + theirs;
    text += line + "\n";
  }
  return text;
}

struct AnalyzeRepo {
  rerev::bench::ScratchHome home{"rerev-bench-analyze-*"};
  std::string root;
  AnalyzeRepo() {
    root = home.dir + "/repo";
    for (int d = 0; d < 50; ++d) must(rerev::fs::mkdirAllByPath(root + "/src/d" + std::to_string(d), 0755).has_value(), "mkdir");
    git(root, {"init", "-q", "-b", "main"});
    auto writeRange = [&](int from, int to, const std::string& ours, const std::string& theirs) {
      for (int i = from; i < to; ++i) {
        must(rerev::fs::writeFileByPath(root + "/" + fileName(i), content(i, ours, theirs), 0644).has_value(), "write");
      }
    };
    writeRange(0, kFiles, "", "");
    git(root, {"add", "-A"});
    git(root, {"commit", "-qm", "base"});
    git(root, {"branch", "other"});
    writeRange(0, kOursEnd, "ours", "");
    // -a is enough from here on, because the base commit already tracks every file and each side
    // only rewrites existing ones.
    git(root, {"commit", "-qam", "ours"});
    git(root, {"checkout", "-q", "other"});
    writeRange(kTheirsStart, kFiles, "", "theirs");
    git(root, {"commit", "-qam", "theirs"});
    git(root, {"checkout", "-q", "main"});
    // Makes origin/other a plain local ref at the same commit as other, with no remote or fetch
    // involved.
    git(root, {"update-ref", "refs/remotes/origin/other", "other"});
  }
};

void BM_AnalyzeMerge(benchmark::State& state) {
  rerev::log::init(rerev::log::Level::kError);
  static AnalyzeRepo repo;
  rerev::merge::PathPolicies policies;

  // The commands one analysis runs, recorded once.
  std::vector<std::vector<std::string>> commands;
  // Passes each command on to the real runner, so the analysis gets true answers, and keeps the
  // arguments for the replay in the loop.
  rerev::git::GitRunner recording = [&](const rerev::Context& ctx, const rerev::git::GitCommand& cmd,
                                   rerev::RunResult* partial) {
    commands.push_back(cmd.args);
    return rerev::git::systemGitRunner()(ctx, cmd, partial);
  };
  auto first = rerev::merge::MergeAnalyzer(repo.root, std::chrono::seconds(300), policies, recording)
                   .analyzeMerge(rerev::Context::background(), "main", "other");
  // 250 is the number of even files in 4500..4999. An analysis that ends early or finds other
  // conflicts stops here instead of yielding a misleading time.
  must(first && first->error.empty() && first->fileConflicts.size() == 250, "analysis");

  // A second analyzer without the recorder, so the list holds the commands of exactly one analysis
  // and does not grow in the loop.
  rerev::merge::MergeAnalyzer analyzer(repo.root, std::chrono::seconds(300), policies);
  double analyzeSeconds = 0, gitSeconds = 0, mergeTreeSeconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = analyzer.analyzeMerge(rerev::Context::background(), "main", "other");
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    auto t2 = Clock::now();
    rerev::RunOptions opts;
    opts.dir = repo.root;
    // The recorded arguments lack the program name, hence the "git" put in front. Results are
    // dropped, as only the elapsed time counts here.
    for (const auto& args : commands) {
      std::vector<std::string> argv{"git"};
      argv.insert(argv.end(), args.begin(), args.end());
      (void)rerev::runProcess(rerev::Context::background(), argv, opts);
    }
    auto t3 = Clock::now();
    (void)rerev::runProcess(rerev::Context::background(), {"git", "merge-tree", "--write-tree", "main", "other"}, opts);
    auto t4 = Clock::now();
    state.ResumeTiming();
    analyzeSeconds += std::chrono::duration<double>(t1 - t0).count();
    gitSeconds += std::chrono::duration<double>(t3 - t2).count();
    // Kept apart from gitSeconds, so merge-tree does not enter the ratio.
    mergeTreeSeconds += std::chrono::duration<double>(t4 - t3).count();
  }
  state.counters["git_commands"] = static_cast<double>(commands.size());
  state.counters["analyze_ms"] = analyzeSeconds * 1e3 / state.iterations();
  state.counters["git_alone_ms"] = gitSeconds * 1e3 / state.iterations();
  // The replay is strictly sequential, so an analysis that ran some commands side by side could
  // come out below 1.
  state.counters["ratio"] = analyzeSeconds / gitSeconds;
  state.counters["merge_tree_ms"] = mergeTreeSeconds * 1e3 / state.iterations();
}
BENCHMARK(BM_AnalyzeMerge)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
