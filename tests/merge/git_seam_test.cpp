// One fake git reaches every kind of caller: the run shapes of the git layer, line
// mapping, the tracker, markers and the merge analysis all start git through the same
// GitRunner, so a git that cannot start is reported by each of them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "git/runner.h"
#include "mapping/cross_branch_mapper.h"
#include "mapping/diff.h"
#include "markers/git_dir.h"
#include "merge/merge_analyzer.h"
#include "merge/path_policy.h"
#include "merge/tree_conflicts.h"
#include "support/fake_git.h"
#include "support/git_repo.h"
#include "tracker/tracker.h"

namespace rerev {
namespace {

using testing::GitRepo;

// Looked for with find rather than compared whole, so a caller may add context of its own around
// the message and still pass.
constexpr std::string_view kNotStarted =
    "cannot start \"rerev-no-such-git-program\": no executable of that name on PATH";

// Runs each entry of a table of callers against a git that cannot start and checks two things: the
// runner it was given was called, and the start error reached the caller's own result. The
// repository is real, so the root, the branches and the file that the callers name all exist.
TEST(GitSeam, AGitThatCannotStartIsReportedByEveryCaller) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("f.txt", "a\n", "base");
  repo.branch("other");
  repo.write("f.txt", "b\n");
  const std::string root = repo.root();
  const Context ctx = Context::background();
  merge::PathPolicies policies;

  // Has to be declared before the runner and outlive it, as the runner counts into it on each
  // call.
  int runs = 0;
  const git::GitRunner git = testing::countingGit(runs, testing::gitThatCannotStart());

  struct Case {
    const char* caller;
    std::function<std::string()> failure;  // the reported error text, "" when none was reported
  };
  // Generic because the callers return results of different types. A success becomes an empty
  // string, which cannot contain the expected message, so a caller that swallows the failure is
  // caught below.
  auto text = [](const auto& result) { return result ? std::string() : result.error().text(); };
  const std::vector<Case> cases = {
      {"gitOutput", [&] { return text(gitOutput(Context::background(), root, {"status"}, git)); }},
      {"gitOutputAllowFailure",
       [&] { return text(gitOutputAllowFailure(Context::background(), root, {"status"}, git)); }},
      {"gitStdout", [&] { return text(gitStdout(Context::background(), root, {"status"}, git)); }},
      {"gitStdoutAllowFailure",
       [&] { return text(gitStdoutAllowFailure(Context::background(), root, {"status"}, git)); }},
      {"gitBytesAllowFailure",
       [&] {
         return text(gitBytesAllowFailure(Context::background(), root, {"show", "HEAD:f.txt"}, git));
       }},
      {"gitOutputNoPrompt",
       [&] {
         // No remote is needed for this fetch, since the program never starts.
         return text(gitOutputNoPrompt(Context::background(), root, {"fetch", "origin"}, git));
       }},
      {"mapping getDiffHunks", [&] { return text(mapping::getDiffHunks(ctx, "HEAD", "f.txt", root, git)); }},
      {"mapping getBaselineContent",
       [&] { return text(mapping::getBaselineContent(ctx, "HEAD", "f.txt", root, git)); }},
      {"mapping newCrossBranchMapper",
       [&] { return text(mapping::newCrossBranchMapper(Context::background(), root, "main", "other", "f.txt", git)); }},
      {"tracker getDiffHunks",
       [&] {
         tracker::Tracker tracker(tracker::TrackerOptions{{}, git});
         return text(tracker.getDiffHunks(ctx, "HEAD", "f.txt", root));
       }},
      {"markers resolveGitDir", [&] { return text(markers::resolveGitDir(ctx, git, root)); }},
      {"merge detectTreeConflicts",
       [&] {
         merge::TreeConflictDetector detector(root, std::chrono::seconds(30), policies, git);
         return text(detector.detectTreeConflicts(ctx, "main", "main", "other"));
       }},
      {"merge analyzeMerge",
       [&] {
         merge::MergeAnalyzer analyzer(root, std::chrono::seconds(30), policies, git);
         auto r = analyzer.analyzeMerge(ctx, "main", "other");
         // The analysis can report a failure in two places: in the error field of a result that
         // itself succeeded, or as a failed result. Both are read, so either way of reporting
         // passes.
         return r ? r->error : r.error().text();
       }},
  };
  for (const Case& c : cases) {
    // The count runs on across all cases, so each caller is measured against the value just before
    // it. More than one start is accepted, as a caller may run git several times.
    const int before = runs;
    const std::string failure = c.failure();
    EXPECT_GT(runs, before) << c.caller << " did not run git through the runner it was given";
    EXPECT_NE(failure.find(kNotStarted), std::string::npos) << c.caller << ": " << failure;
  }
}

// Pins what each of the six run shapes passes to the runner: directory, arguments, output mode and
// environment. No process is started, so "/w" need not exist.
TEST(GitSeam, RunShapesHandTheRunnerTheirStreamsAndEnvironment) {
  std::vector<git::GitCommand> seen;
  // Keeps a copy of each command and answers with exit code 0, so every shape takes its success
  // path and the ASSERT_TRUE checks below hold.
  const git::GitRunner recording = [&](const Context&, const git::GitCommand& cmd, RunResult*) -> Result<RunResult> {
    seen.push_back(cmd);
    return RunResult{"out", "", 0};
  };
  // The one-letter argument tags each call and shows up in a failed check's message. The order of
  // these calls must match the order of the modes in want.
  ASSERT_TRUE(gitOutput(Context::background(), "/w", {"a"}, recording));
  ASSERT_TRUE(gitOutputAllowFailure(Context::background(), "/w", {"b"}, recording));
  ASSERT_TRUE(gitStdout(Context::background(), "/w", {"c"}, recording));
  ASSERT_TRUE(gitStdoutAllowFailure(Context::background(), "/w", {"d"}, recording));
  ASSERT_TRUE(gitBytesAllowFailure(Context::background(), "/w", {"e"}, recording));
  ASSERT_TRUE(gitOutputNoPrompt(Context::background(), "/w", {"f"}, recording));
  // Stops the test here on a wrong count: the loop indexes want by position in seen, and
  // seen.back() needs at least one entry.
  ASSERT_EQ(seen.size(), 6u);
  const OutputMode want[] = {OutputMode::kCombined, OutputMode::kCombined, OutputMode::kSeparate,
                             OutputMode::kSeparate, OutputMode::kSeparate, OutputMode::kCombined};
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].dir, "/w");
    EXPECT_EQ(seen[i].args.size(), 1u);
    EXPECT_EQ(seen[i].output, want[i]) << seen[i].args[0];
    // Skips only the last command, the no-prompt one: at i = 5, i + 1 is 6 and no longer below the
    // size.
    if (i + 1 < seen.size()) {
      EXPECT_TRUE(seen[i].env.empty()) << seen[i].args[0];
    }
  }
  // Compares the whole map, so an extra variable fails as surely as a missing one.
  EXPECT_EQ(seen.back().env, (std::map<std::string, std::string>{{"GIT_TERMINAL_PROMPT", "0"}}));
}

}  // namespace
}  // namespace rerev
