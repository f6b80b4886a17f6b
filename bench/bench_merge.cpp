// Manual pull conflict session:
//  - Start on a merge with 200 conflicted files of 50 chunks each, against the git
//    commands it runs, run alone (alternating, so both see the same machine);
//  - ResolveChunk in a session of one 10,000-line file.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_git.h"
#include "common/file_ops.h"
#include "common/logger.h"
#include "merge/manual_pull_session.h"

namespace {

using rerev::bench::git;
using rerev::bench::must;
using Clock = std::chrono::steady_clock;

// 200 files, each changed on "main" and on "other" at 50 places six lines apart.
struct ConflictRepo {
  rerev::bench::ScratchHome home{"rerev-bench-merge-*"};
  std::string root;
  // Each file repeats 50 times six shared lines and one line that differs per side. Both branches
  // rewrite those lines, so merging "other" into "main" conflicts at 50 places in each of 200
  // files, 10,000 in all.
  ConflictRepo() {
    root = home.dir + "/repo";
    must(rerev::fs::mkdirAllByPath(root, 0755).has_value(), "mkdir");
    git(root, {"init", "-q", "-b", "main"});
    auto writeAll = [&](const std::string& side) {
      for (int f = 0; f < 200; ++f) {
        std::string text;
        for (int c = 0; c < 50; ++c) {
          // Six unchanged lines stand between two changed ones, so git keeps the 50 conflicts of a
          // file apart instead of joining neighbours into one larger block.
          text += "keep " + std::to_string(c) + " a\nkeep b\nkeep c\nkeep d\nkeep e\nkeep f\n";
          text += side.empty() ? "base line\n" : side + " line " + std::to_string(c) + "\n";
        }
        must(rerev::fs::writeFileByPath(root + "/f" + std::to_string(f) + ".txt", text, 0644).has_value(), "write");
      }
      git(root, {"add", "-A"});
      git(root, {"commit", "-qm", side.empty() ? "base" : side});
    };
    writeAll("");
    // "other" has to branch off here, before the "ours" commit, so that its files are still at the
    // base and neither side contains the other's change.
    git(root, {"branch", "other"});
    writeAll("ours");
    git(root, {"checkout", "-q", "other"});
    writeAll("theirs");
    git(root, {"checkout", "-q", "main"});
  }
};

void BM_ManualPullStart(benchmark::State& state) {
  rerev::log::init(rerev::log::Level::kError);
  // Static, so the three commits are made once per process. Reuse works because each round leaves
  // the repository with its merge aborted.
  static ConflictRepo repo;
  rerev::merge::ManualPullSessions table;
  rerev::merge::ManualPullConflictSessionParams p;
  p.workspaceRoot = repo.root;
  p.oursBranch = "main";
  p.theirsBranch = "other";
  double startSeconds = 0, gitSeconds = 0;
  size_t chunks = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto s = rerev::merge::startManualPullConflictSession(rerev::Context::background(), table, p);
    auto t1 = Clock::now();
    must(s.has_value(), "start");
    chunks = s->chunkCount();
    state.PauseTiming();
    // The session's merge has to be undone before the commands below run, since git refuses a
    // second merge while one is in progress.
    must(rerev::merge::abortManualPullConflictSession(rerev::Context::background(), table, p).has_value(), "abort");
    // The same git commands, alone.
    auto t2 = Clock::now();
    git(repo.root, {"diff", "--name-only", "--diff-filter=U"});
    git(repo.root, {"rev-parse", "--verify", "other"});
    git(repo.root, {"status", "--porcelain"});
    git(repo.root, {"rev-parse", "--git-path", "info/attributes"});
    // The merge below stops on conflicts and exits non-zero, which is the expected outcome, so its
    // result is dropped.
    rerev::RunOptions opts;
    opts.dir = repo.root;
    (void)rerev::runProcess(rerev::Context::background(),
                            {"git", "merge", "--no-edit", "--no-commit", "--no-ff", "other"}, opts);
    // The same query as before the merge: the first finds no unmerged path, this one lists the 200
    // conflicted files.
    git(repo.root, {"diff", "--name-only", "--diff-filter=U"});
    auto t3 = Clock::now();
    // Comes after t3, so the clean-up is not counted.
    git(repo.root, {"merge", "--abort"});
    state.ResumeTiming();
    startSeconds += std::chrono::duration<double>(t1 - t0).count();
    gitSeconds += std::chrono::duration<double>(t3 - t2).count();
  }
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["start_ms"] = startSeconds * 1e3 / state.iterations();
  state.counters["git_alone_ms"] = gitSeconds * 1e3 / state.iterations();
  // Both sums cover the same rounds, so the iteration count cancels: 3 s of starts over 2 s of git
  // gives 1.5.
  state.counters["ratio"] = startSeconds / gitSeconds;
}
BENCHMARK(BM_ManualPullStart)->Unit(benchmark::kMillisecond)->Iterations(5);

// One 10,000-line file with one block in the middle; each round resolves it and the
// block is written back (untimed).
void BM_ManualPullResolveChunk(benchmark::State& state) {
  rerev::log::init(rerev::log::Level::kError);
  static ConflictRepo repo;  // only its scratch directory is used
  const std::string dir = repo.home.dir + "/big";
  must(rerev::fs::mkdirAllByPath(dir, 0755).has_value(), "mkdir");
  std::string head, tail;
  for (int i = 0; i < 4998; ++i) head += "line " + std::to_string(i) + " of the file\n";
  for (int i = 0; i < 4997; ++i) tail += "line after " + std::to_string(i) + "\n";
  const std::string text = head + "<<<<<<< ours\nmine\n=======\nyours\n>>>>>>> theirs\n" + tail;
  must(rerev::fs::writeFileByPath(dir + "/big.txt", text, 0644).has_value(), "write");

  rerev::merge::ManualPullSessions table;
  auto session = rerev::merge::newManualPullConflictSession(rerev::Context::background(), table, dir, "main", "other", "", false, {"big.txt"});
  must(session.has_value(), "session");
  table.store(*session);
  rerev::merge::ManualPullConflictSessionParams p;
  p.workspaceRoot = dir;
  // The id and the hash are read once and reused in every round, so each round must meet the very
  // same block. That is why the loop writes the original text back.
  p.chunkId = (*session->chunks)[0].chunkId;
  p.markerHash = (*session->chunks)[0].markerHash;
  p.resolutionLines = {"mine and yours"};
  for (auto _ : state) {
    auto r = rerev::merge::resolveManualPullConflictChunk(rerev::Context::background(), table, p);
    must(r.has_value(), "resolve");
    state.PauseTiming();
    must(rerev::fs::writeFileByPath(dir + "/big.txt", text, 0644).has_value(), "write");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ManualPullResolveChunk)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
