// The pull ("tasks.syncExecute") of a clean fast-forward and of a true merge from a
// local bare origin, in a repository of 10,000 files, beside the git commands that the
// pull runs (recorded from one pull, then replayed alone) and `git pull --no-rebase
// --autostash` of the same state.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_git.h"
#include "common/file_ops.h"
#include "common/path.h"
#include "common/subprocess.h"
#include "merge/local_first_scope.h"
#include "merge/path_policy.h"
#include "tasks/sync_execute.h"

namespace rerev {
namespace {

// Times three ways of bringing one clone up to date, each from a fast-forward start and from a
// true-merge start. The first benchmark body to run builds a shared world: the repositories, the
// two starting commits, and the git commands logged from one real pull of each kind. Every
// iteration then rewinds the clone with the timer paused and times one way alone. The world is
// mutable shared state, so a run must reset it before it pulls, and nothing here may run in
// parallel.
constexpr int kDirs = 100;
constexpr int kFilesPerDir = 100;

struct Command {
  std::string dir;
  std::vector<std::string> args;
};

// An origin with 10,000 files and two commits of Alice on top of Bob's state; Bob has
// one commit of his own for the true merge.
struct PullWorld {
  bench::ScratchHome home{"rerev-bench-pull-*"};
  std::string origin, alice, bob;
  std::string before;  // Bob's main before the pull (fast-forward)
  std::string local;   // Bob's own commit on top of it (true merge)
  std::vector<Command> fastForwardCommands, mergeCommands;

  PullWorld() {
    origin = home.dir + "/origin.git";
    alice = home.dir + "/alice";
    bob = home.dir + "/bob";
    bench::git(home.dir, {"init", "-q", "--bare", "-b", "main", origin});
    bench::git(home.dir, {"clone", "-q", origin, alice});
    for (int d = 0; d < kDirs; ++d) {
      for (int f = 0; f < kFilesPerDir; ++f) {
        std::string file = alice + "/src/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt";
        (void)fs::mkdirAllByPath(path::dir(file), 0755);
        // The text holds the file's own path, so each of the 100 x 100 files becomes a distinct
        // blob.
        bench::must(fs::writeFileByPath(file, "line one of " + file + "\nline two\nline three\n", 0644).has_value(), "write");
      }
    }
    bench::git(alice, {"add", "-A"});
    bench::git(alice, {"commit", "-q", "-m", "seed"});
    bench::git(alice, {"push", "-q", "origin", "main"});
    bench::git(home.dir, {"clone", "-q", origin, bob});
    // Must be read before Alice's second push and Bob's own commit: a pull from here has only her
    // commit to take, which makes it a fast-forward.
    before = trimmed(bench::git(bob, {"rev-parse", "HEAD"}));
    for (int i = 0; i < 10; ++i) {
      std::string file = alice + "/src/d" + std::to_string(i) + "/f0.txt";
      bench::must(fs::writeFileByPath(file, "alice changed " + std::to_string(i) + "\n", 0644).has_value(), "write");
    }
    bench::git(alice, {"commit", "-q", "-am", "alice"});
    bench::git(alice, {"push", "-q", "origin", "main"});
    // Alice touched f0.txt in d0 to d9, so this edit shares no file with hers and the merge has no
    // conflict. The file must already be tracked for "commit -a" to take it, so both constants
    // above have to stay at 100 or more.
    bench::must(fs::writeFileByPath(bob + "/src/d99/f99.txt", "bob changed\n", 0644).has_value(), "write");
    bench::git(bob, {"commit", "-q", "-am", "bob"});
    local = trimmed(bench::git(bob, {"rev-parse", "HEAD"}));
    fastForwardCommands = record(before);
    mergeCommands = record(local);
  }

  // rev-parse ends its output with a newline, which would otherwise become part of the commit
  // argument given to git later.
  static std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  // Puts Bob's branch, index and files at `head`, then moves the tracking ref back as well, since
  // a pull advances both. Objects fetched by earlier pulls stay in his store, so later pulls start
  // with Alice's commit already there.
  void reset(const std::string& head) const {
    bench::git(bob, {"reset", "-q", "--hard", head});
    bench::git(bob, {"update-ref", "refs/remotes/origin/main", before});
  }

  Result<tasks::TaskSyncExecuteResult> pull() const {
    merge::PathPolicies policies;
    merge::LocalFirstScope scope;
    return tasks::taskSyncExecute(Context::background(), policies, scope, bob, "main", "main", std::nullopt, "");
  }

  // The git commands of one pull from `head`, as a wrapper first on PATH saw them.
  std::vector<Command> record(const std::string& head) {
    // Runs before PATH changes, so the reset's own git commands stay out of the log.
    reset(head);
    std::string wrapDir = home.dir + "/wrap";
    std::string log = home.dir + "/git.log";
    (void)fs::removeByPath(log);
    (void)fs::mkdirAllByPath(wrapDir, 0755);
    // Resolved while PATH is still the old one; otherwise the wrapper would find and exec itself.
    auto real = lookPath("git");
    bench::must(real.has_value(), "git on PATH");
    // The shell's printf repeats its format for each argument, so the directory, the argument
    // count and every argument each end with a NUL. That keeps arguments with spaces or newlines
    // whole, and the count marks where one command stops. The script appends, which is why an
    // older log is removed first.
    std::string script = "#!/bin/sh\nprintf '%s\\0' \"$PWD\" \"$#\" \"$@\" >> '" + log + "'\nexec '" + *real +
                         "' \"$@\"\n";
    bench::must(fs::writeFileByPath(wrapDir + "/git", script, 0755).has_value(), "wrapper");
    std::string oldPath = std::getenv("PATH");
    setProcessEnv("PATH", wrapDir + ":" + oldPath);
    auto r = pull();
    setProcessEnv("PATH", oldPath);
    bench::must(r.has_value() && r->success, "recorded pull");
    auto text = fs::readFile(log);
    bench::must(text.has_value(), "git log");
    std::vector<std::string> parts;
    // Every field ends with a NUL, so each search finds one and the last step lands exactly on the
    // end of the text.
    for (size_t at = 0; at < text->size();) {
      size_t end = text->find('\0', at);
      parts.push_back(text->substr(at, end - at));
      at = end + 1;
    }
    std::vector<Command> commands;
    // Fields come as directory, count, arguments. For "rev-parse HEAD" run in /x they are "/x",
    // "2", "rev-parse", "HEAD": n is 2, the arguments are parts 2 and 3, and i moves on by 4 to
    // the next directory.
    for (size_t i = 0; i + 1 < parts.size();) {
      Command c{parts[i], {}};
      size_t n = std::stoul(parts[i + 1]);
      c.args.assign(parts.begin() + static_cast<std::ptrdiff_t>(i + 2),
                    parts.begin() + static_cast<std::ptrdiff_t>(i + 2 + n));
      commands.push_back(std::move(c));
      i += 2 + n;
    }
    return commands;
  }

  // The recorded commands run one after the other, failures included, as the pull did.
  static void replay(const std::vector<Command>& commands) {
    // Only the directory and the arguments are carried over from the recorded pull.
    for (const auto& c : commands) {
      std::vector<std::string> argv{"git"};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      RunOptions opts;
      opts.dir = c.dir;
      opts.output = OutputMode::kCombined;
      (void)runProcess(Context::background(), argv, opts);
    }
  }
};

PullWorld& world() {
  // Built on the first call, which each runner makes before its timed loop, so the costly setup is
  // not measured.
  static PullWorld w;
  return w;
}

void runPull(benchmark::State& state, bool merge) {
  PullWorld& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    w.reset(merge ? w.local : w.before);
    state.ResumeTiming();
    auto r = w.pull();
    // Requiring `changed` makes an iteration that found nothing to pull fail instead of counting
    // as a fast one.
    bench::must(r.has_value() && r->success && r->changed, "pull");
  }
  // Taken from the recorded pull, not counted during the timed ones.
  state.counters["gitCommands"] =
      static_cast<double>((merge ? w.mergeCommands : w.fastForwardCommands).size());
}

void runCommandsAlone(benchmark::State& state, bool merge) {
  PullWorld& w = world();
  const auto& commands = merge ? w.mergeCommands : w.fastForwardCommands;
  for (auto _ : state) {
    state.PauseTiming();
    w.reset(merge ? w.local : w.before);
    state.ResumeTiming();
    PullWorld::replay(commands);
  }
}

void runGitPull(benchmark::State& state, bool merge) {
  PullWorld& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    w.reset(merge ? w.local : w.before);
    state.ResumeTiming();
    // --no-edit keeps the true merge from opening an editor for its message.
    bench::git(w.bob, {"pull", "-q", "--no-rebase", "--autostash", "--no-edit", "origin", "main"});
  }
}

void BM_PullFastForward(benchmark::State& s) { runPull(s, false); }
void BM_PullFastForwardGitCommandsAlone(benchmark::State& s) { runCommandsAlone(s, false); }
void BM_PullFastForwardGitPullAutostash(benchmark::State& s) { runGitPull(s, false); }
void BM_PullTrueMerge(benchmark::State& s) { runPull(s, true); }
void BM_PullTrueMergeGitCommandsAlone(benchmark::State& s) { runCommandsAlone(s, true); }
void BM_PullTrueMergeGitPullAutostash(benchmark::State& s) { runGitPull(s, true); }

// A fixed count stops the library from choosing its own, which would also multiply the untimed
// resets.
BENCHMARK(BM_PullFastForward)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_PullFastForwardGitCommandsAlone)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_PullFastForwardGitPullAutostash)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_PullTrueMerge)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_PullTrueMergeGitCommandsAlone)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_PullTrueMergeGitPullAutostash)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
}  // namespace rerev

BENCHMARK_MAIN();
