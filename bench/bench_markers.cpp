// Marker figures:
//  - collecting the markers of 100 auto-stashes touching 20 files each, against running
//    the git commands the collection needs (the list, and per stash its base and its
//    patch) alone, side by side in one loop (the "ratio" counter is collection / git);
//  - projecting 1,000 remote markers onto a 10,000-line file with 200 buffer changes,
//    the mapping caches warm and every source ref resolving (time per projection), as
//    current clients send them (identities, anchors and order filled in) and as older
//    clients do (everything derived by the projection: two SHA-256 per marker).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/subprocess.h"
#include "markers/remote_projection.h"
#include "markers/stash_collector.h"
#include "rpc/markers/tracker_line_mappers.h"
#include "support/git_repo.h"
#include "tracker/tracker.h"

namespace {

using rerev::Context;
using rerev::testing::GitRepo;
using Clock = std::chrono::steady_clock;

// Moves the file's modification time 30 seconds back. Git compares file times with those in its
// index, and this keeps a fresh write from sharing a timestamp with an index written just before.
void touchOld(const GitRepo& repo, const std::string& rel) {
  auto p = std::filesystem::path(repo.path(rel));
  std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) - std::chrono::seconds(30));
}

// Built on the first call and then shared, since a hundred stashes are slow to make. Each stash
// push returns the files to the base commit, so every round edits the same original text.
const GitRepo& stashRepo() {
  static GitRepo repo = [] {
    GitRepo r = GitRepo::create();
    std::string text;
    for (int i = 1; i <= 200; ++i) text += "line " + std::to_string(i) + "\n";
    for (int f = 0; f < 20; ++f) r.write("src/file" + std::to_string(f) + ".ts", text);
    r.commitAll("base");
    for (int s = 0; s < 100; ++s) {
      for (int f = 0; f < 20; ++f) {
        std::string changed = text;
        std::string needle = "line " + std::to_string(10 + s) + "\n";
        // One line becomes two, which gives every file in every stash a single small hunk.
        changed.replace(changed.find(needle), needle.size(), "stash " + std::to_string(s) + " edit\nextra\n");
        std::string rel = "src/file" + std::to_string(f) + ".ts";
        r.write(rel, changed);
        touchOld(r, rel);
      }
      // Git numbers stashes from the newest, so the one made with s = 0 ends up as stash@{99}.
      r.git({"stash", "push", "-q", "-m", "Zenk: Auto-stash for main (" + std::to_string(s) + ")"});
    }
    return r;
  }();
  return repo;
}

// The output is only kept from being optimized away; the caller wants the time the process takes,
// not its result.
void runGit(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  rerev::RunOptions opts;
  opts.dir = dir;
  auto r = rerev::runProcess(Context::background(), args, opts);
  benchmark::DoNotOptimize(r);
}

// Each pass times one collection, then 201 git processes: one list, and two for each of the 100
// stashes.
void BM_CollectStashMarkers(benchmark::State& state) {
  const GitRepo& repo = stashRepo();
  const auto& git = rerev::git::systemGitRunner();
  double collectSec = 0, gitSec = 0;
  size_t markers = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto got = rerev::markers::getZenkStashMarkers(Context::background(), git, repo.root());
    auto t1 = Clock::now();
    // Shows 0 when the collection failed, so the counter also tells whether the timing stands for
    // real work.
    markers = got ? got->size() : 0;
    runGit(repo.root(), {"stash", "list"});
    for (int s = 0; s < 100; ++s) {
      std::string ref = "stash@{" + std::to_string(s) + "}";
      // The first parent of a stash commit is the commit it was made on.
      runGit(repo.root(), {"rev-parse", ref + "^1"});
      // The -c settings and prefix options fix the patch format whatever the user's git
      // configuration says, and -U0 leaves out context lines.
      runGit(repo.root(), {"-c", "core.quotePath=false", "-c", "diff.noprefix=false", "-c",
                           "diff.mnemonicPrefix=false", "stash", "show", "-U0", "--no-color", "--no-ext-diff",
                           "--no-textconv", "--src-prefix=a/", "--dst-prefix=b/", "-p", ref});
    }
    auto t2 = Clock::now();
    collectSec += std::chrono::duration<double>(t1 - t0).count();
    gitSec += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["markers"] = static_cast<double>(markers);
  state.counters["collect_ms"] = 1000 * collectSec / static_cast<double>(state.iterations());
  state.counters["git_ms"] = 1000 * gitSec / static_cast<double>(state.iterations());
  // Both sums cover the same passes, so no division by the iteration count is needed. Below 1
  // means the collection was faster than the bare git commands.
  state.counters["ratio"] = collectSec / gitSec;
}
BENCHMARK(BM_CollectStashMarkers)->Unit(benchmark::kMillisecond)->Iterations(5);

// Member order matters: mappers is built from tracker, and the tracker's clock reads now through
// this object's address. An instance must therefore stay where it was built. The clock stands
// still, so no time passes for the tracker during the loop.
struct ProjectionSetup {
  GitRepo repo = GitRepo::create();
  std::string head;
  int64_t now = 1'800'000'000'000;
  rerev::tracker::Tracker tracker{rerev::tracker::TrackerOptions{[this] { return now; }, {}}};
  rerev::rpc::TrackerLineMappers mappers{tracker};
  rerev::markers::RemoteProjectionRequest request;

  explicit ProjectionSetup(bool legacy) {
    std::string text;
    for (int i = 1; i <= 10000; ++i) text += "line " + std::to_string(i) + "\n";
    head = repo.commitFile("big.ts", text, "base");
    request.workspaceRoot = repo.root();
    request.currentBranch = "main";
    // With a fixed seed the current and legacy setups draw identical markers and differ only in
    // the metadata filled in below.
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int64_t> line(1, 9990), kind(0, 2), len(0, 5);
    for (int i = 0; i < 1000; ++i) {
      rerev::markers::RenderableRemoteMarkerInput m;
      m.filePath = "big.ts";
      m.clientId = "client-" + std::to_string(i % 7);
      m.sourceBranch = "main";
      m.sourceRevision = head;
      int64_t start = line(rng);
      int k = static_cast<int>(kind(rng));
      m.changeKind = k == 0 ? "insertion" : k == 1 ? "deletion" : "edit";
      m.baselineStart = start;
      // An insertion covers no range, so its end equals its start. Otherwise up to 5 is added: the
      // highest start, 9990, reaches at most 9995 and stays inside the file.
      m.baselineEnd = k == 0 ? start : start + len(rng);
      if (k != 1) m.changeContent = "changed " + std::to_string(i) + "\nmore text";
      // Runs last because it works from the fields set above.
      if (!legacy) m = rerev::markers::fillRemoteMarkerMetadata(m);
      request.markers.push_back(m);
    }
    rerev::markers::RenderableStashMarkerDocumentState doc;
    doc.filePath = "big.ts";
    // The buffer: the file's lines (the editor counts the empty one after the last line
    // break) after its 200 unsaved changes.
    doc.lineCount = 10001;
    // Changes start 50 lines apart, from 1 to 9951. Their old and new line counts cycle through 0
    // to 1, 1 to 2 and 2 to 0, adding 1, 1 and -2 lines. Each three cancel out; the two left over
    // from 200 bring lineCount to 10,003.
    for (int i = 0; i < 200; ++i) {
      doc.documentMutations.push_back({50 * i + 1, i % 3, (i + 1) % 3, 0});
      doc.lineCount += (i + 1) % 3 - i % 3;
    }
    request.documentStates = {doc};
  }
};

void BM_ProjectRemoteMarkers(benchmark::State& state) {
  static ProjectionSetup current(false);
  static ProjectionSetup legacy(true);
  ProjectionSetup& setup = state.range(0) != 0 ? legacy : current;
  rerev::markers::MarkerServices svc;
  svc.mappers = &setup.mappers;
  svc.git = setup.tracker.git();
  // This untimed projection fills the caches. The run count is read after it, so git_runs_in_loop
  // covers only the timed passes and stays 0 when the caches answer everything.
  auto warm = rerev::markers::getRenderableRemoteMarkers(Context::background(), svc, setup.request).value();
  int64_t runsBefore = setup.tracker.gitRuns();
  for (auto _ : state) {
    auto r = rerev::markers::getRenderableRemoteMarkers(Context::background(), svc, setup.request);
    benchmark::DoNotOptimize(r);
  }
  state.counters["markers"] = static_cast<double>(warm.markerCount);
  state.counters["git_runs_in_loop"] = static_cast<double>(setup.tracker.gitRuns() - runsBefore);
}
BENCHMARK(BM_ProjectRemoteMarkers)->ArgName("legacy")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
