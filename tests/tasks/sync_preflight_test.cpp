// The pull preflight on real clones of a local bare origin.
#include "tasks/sync_preflight.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/context.h"
#include "merge/binary_replace.h"
#include "merge/path_policy.h"
#include "merge/structured_sync_state.h"
#include "support/git_repo.h"
#include "support/must.h"

namespace rerev::tasks {
namespace {

using testing::FakeGit;
using testing::GitRepo;

using testing::must;

// Alice pushes to the origin; Bob pulls main from it.
class SyncPreflightTest : public ::testing::Test {
 protected:
  // The variable is cleared so that the preflight and the merge:: calls the tests make directly
  // look for their state in the same place, whatever the environment held before.
  void SetUp() override {
    ::unsetenv("ZENK_DATABASE_URL");
    // Five lines leave room for both kinds of overlap: edits to the first and last line merge,
    // edits to the same line conflict.
    alice_.write("shared.txt", "one\ntwo\nthree\nfour\nfive\n");
    alice_.write("config.json", "{\"a\": 1}\n");
    alice_.write("logo.png", "png0");
    alice_.write("icon.png", "ico0");
    alice_.commitAll("seed");
    alice_.git({"push", "-q", "origin", "main"});
    // The clones are made when the members are constructed, before anything is committed. This
    // pull gives Bob the seed commit, which is the merge base the tests build on.
    bob_.git({"pull", "-q", "origin", "main"});
  }

  // Only Alice's clone and the origin move. Bob's clone knows nothing of the commit until
  // something fetches, so each call adds one to the "behind" count of a fetching preflight.
  void alicePushes(const std::string& file, const std::string& content) {
    alice_.commitFile(file, content, "alice " + file);
    alice_.git({"push", "-q", "origin", "main"});
  }

  // Naming main on both sides means a pull of the branch from its own remote, and leaving fetch
  // unset lets the preflight fetch first. Tests that expect an error call taskSyncPreflight
  // themselves, since must unwraps the result.
  TaskSyncPreflightResult preflight(std::optional<bool> fetch = std::nullopt) {
    return must(taskSyncPreflight(Context::background(), policies_, bob_.root(), "main", "main", fetch, ""));
  }

  merge::PathPolicies policies_;
  // Members are initialised in the order they are declared, so origin_ has to stay above the two
  // clones that are made from it.
  GitRepo origin_ = GitRepo::createBare();
  GitRepo alice_ = GitRepo::cloneOf(origin_);
  GitRepo bob_ = GitRepo::cloneOf(origin_);
};

TEST_F(SyncPreflightTest, NothingIncomingIsClean) {
  bob_.commitFile("b1.txt", "1\n", "b1");
  bob_.commitFile("b2.txt", "2\n", "b2");
  bob_.commitFile("b3.txt", "3\n", "b3");
  TaskSyncPreflightResult r = preflight();
  EXPECT_EQ(r.disposition, "clean");
  EXPECT_EQ(r.ahead, 3);
  EXPECT_EQ(r.behind, 0);
  EXPECT_TRUE(r.files.empty());
  // Empty files and reasons are left out of the JSON, not written as empty arrays.
  EXPECT_EQ(*json::toText(r), R"({"disposition":"clean","ahead":3,"behind":0})");
}

TEST_F(SyncPreflightTest, IncomingWithoutOverlapIsAutoMergeable) {
  alicePushes("alice.txt", "a\n");
  bob_.commitFile("bob.txt", "b\n", "bob");
  std::string before = bob_.git({"status", "--porcelain"});
  TaskSyncPreflightResult r = preflight();
  EXPECT_EQ(r.disposition, "auto_mergeable");
  EXPECT_EQ(r.ahead, 1);
  EXPECT_EQ(r.behind, 1);
  EXPECT_TRUE(r.files.empty());
  EXPECT_TRUE(r.reasons.empty());
  // The preflight changes nothing the user sees and leaves no worktree behind.
  EXPECT_EQ(bob_.git({"status", "--porcelain"}), before);
  // The one entry is Bob's own checkout; a worktree left over from the merge simulation would make
  // it two.
  EXPECT_EQ(bob_.worktrees().size(), 1u);
  EXPECT_EQ(bob_.currentBranch(), "main");
  EXPECT_FALSE(bob_.exists("alice.txt"));
}

TEST_F(SyncPreflightTest, OverlapThatMergesNamesTheFiles) {
  // Alice edits line one and Bob line five. The three untouched lines between them let git merge
  // both, yet the path is still listed because both sides changed it.
  alicePushes("shared.txt", "ONE\ntwo\nthree\nfour\nfive\n");
  bob_.commitFile("shared.txt", "one\ntwo\nthree\nfour\nFIVE\n", "bob");
  TaskSyncPreflightResult r = preflight();
  EXPECT_EQ(r.disposition, "auto_mergeable");
  EXPECT_EQ(r.files, std::vector<std::string>{"shared.txt"});
}

TEST_F(SyncPreflightTest, ConflictingOverlapIsBlocked) {
  alicePushes("shared.txt", "one\nALICE\nthree\nfour\nfive\n");
  bob_.commitFile("shared.txt", "one\nBOB\nthree\nfour\nfive\n", "bob");
  TaskSyncPreflightResult r = preflight();
  EXPECT_EQ(r.disposition, "blocked_overlap");
  EXPECT_EQ(r.files, std::vector<std::string>{"shared.txt"});
  EXPECT_EQ(r.reasons, std::vector<std::string>{"Overlapping changes require adoption or snatch before syncing."});
  EXPECT_EQ(bob_.read("shared.txt"), "one\nBOB\nthree\nfour\nfive\n");
  // MERGE_HEAD exists while a merge is unfinished, so its absence shows that the conflict never
  // reached Bob's own checkout.
  EXPECT_FALSE(bob_.tryGit({"rev-parse", "-q", "--verify", "MERGE_HEAD"}).ok());
}

TEST_F(SyncPreflightTest, BinaryOverlapNeedsADecision) {
  alicePushes("icon.png", "ico-alice");
  alicePushes("logo.png", "png-alice");
  bob_.commitFile("icon.png", "ico-bob", "bob icon");
  bob_.commitFile("logo.png", "png-bob", "bob logo");
  TaskSyncPreflightResult r = preflight();
  EXPECT_EQ(r.disposition, "blocked_binary_replace_decision_required");
  ASSERT_EQ(r.files.size(), 1u);
  // Either file may be checked first, so the test takes the name from the answer and works out the
  // other one from it.
  std::string first = r.files[0];
  EXPECT_EQ(r.reasons,
            std::vector<std::string>{"Binary/manual-only files require an explicit replace decision before sync."});
  Context ctx = Context::background();
  auto decision = must(merge::getBinaryReplaceDecision(ctx, bob_.root(), first));
  EXPECT_EQ(decision.status, "pending");
  EXPECT_EQ(decision.holderClientId, "task_sync_preflight");
  std::string second = first == "icon.png" ? "logo.png" : "icon.png";
  // The preflight stops at the first undecided path and records a pending decision for that one
  // alone; an empty status means nothing was recorded for the second.
  EXPECT_EQ(must(merge::getBinaryReplaceDecision(ctx, bob_.root(), second)).status, "");

  // Resolved decisions let the paths pass; then the simulation decides.
  must(merge::resolveBinaryReplaceDecision(ctx, bob_.root(), first, "", "theirs", "me"));
  r = preflight();
  EXPECT_EQ(r.files, std::vector<std::string>{second});
  must(merge::resolveBinaryReplaceDecision(ctx, bob_.root(), second, "", "theirs", "me"));
  r = preflight();
  // With both decisions resolved nothing stops the call before the simulated merge, and there the
  // two different replacements of the same content conflict.
  EXPECT_EQ(r.disposition, "blocked_overlap");
}

TEST_F(SyncPreflightTest, StructuredFilesAreFenced) {
  alicePushes("config.json", "{\"a\": 2}\n");
  bob_.commitFile("config.json", "{\"a\": 1, \"b\": 1}\n", "bob");
  Context ctx = Context::background();

  // The first preflight seeds the state from the merge base and passes.
  TaskSyncPreflightResult r = preflight();
  // Both sides rewrote the file's only line, so the text merge may still block. The test only
  // rules out the fence as the reason.
  EXPECT_NE(r.disposition, "blocked_structured_sync_fence_rejected");
  auto state = must(merge::getStructuredSyncState(ctx, policies_, bob_.root(), "config.json"));
  // The seeded hash is that of the seed commit's content, neither Alice's version nor Bob's.
  EXPECT_EQ(state.canonicalHash, merge::contentHash("{\"a\": 1}\n"));

  must(merge::setStructuredSyncPause(ctx, policies_, bob_.root(), "config.json", true, "carol"));
  r = preflight();
  EXPECT_EQ(r.disposition, "blocked_structured_sync_paused");
  EXPECT_EQ(r.files, std::vector<std::string>{"config.json"});
  EXPECT_EQ(r.reasons,
            std::vector<std::string>{"Structured sync is paused for this file and must be resumed before sync."});

  // The pause is lifted first so that the canonical revision is the only thing left for the
  // preflight to object to.
  must(merge::setStructuredSyncPause(ctx, policies_, bob_.root(), "config.json", false, "carol"));
  auto policy = policies_.getPathPolicyForFile(bob_.root(), "config.json");
  // The canonical content becomes "{}", whose hash differs from that of the merge base's {"a": 1},
  // so the fence rejects the path.
  must(merge::updateStructuredSyncCanonical(ctx, bob_.root(), "config.json", "{}", "carol", policy));
  r = preflight();
  EXPECT_EQ(r.disposition, "blocked_structured_sync_fence_rejected");
  EXPECT_EQ(r.reasons, std::vector<std::string>{"Structured sync canonical revision does not match the merge base."});
  EXPECT_EQ(r.behind, 1);
  EXPECT_EQ(r.ahead, 1);
}

// A structured path that both sides added after the merge base has no base bytes: no
// canonical hash is seeded from git's complaint.
TEST_F(SyncPreflightTest, StructuredPathAbsentAtTheBaseSeedsNothing) {
  alicePushes("new.json", "{\"x\": 1}\n");
  bob_.commitFile("new.json", "{\"y\": 1}\n", "bob");
  // The answer itself doesn't matter here, only what the call leaves in the database.
  preflight();
  Context ctx = Context::background();
  auto check = must(merge::structuredSyncFenceRejectedWithoutContent(ctx, bob_.root(), "new.json"));
  EXPECT_FALSE(check.rejected);
  // An empty filePath means that no state is recorded for new.json.
  EXPECT_TRUE(check.state.filePath.empty());
}

TEST_F(SyncPreflightTest, TargetResolution) {
  // Bob last heard from the origin in SetUp, so without a fetch he still compares against the seed
  // commit and sees nothing incoming.
  alicePushes("alice.txt", "a\n");
  // Without a fetch and with no FETCH_HEAD, origin/main (which lacks Alice's commit).
  EXPECT_EQ(preflight(false).disposition, "clean");
  bob_.git({"fetch", "-q", "origin", "main"});
  // An earlier fetch's FETCH_HEAD.
  EXPECT_EQ(preflight(false).behind, 1);
  alicePushes("alice2.txt", "a\n");
  // Bob never merged Alice's first commit, so the fresh fetch counts both.
  EXPECT_EQ(preflight().behind, 2);  // fetched afresh
}

TEST_F(SyncPreflightTest, Errors) {
  // A failing fetch (no such remote branch).
  auto r = taskSyncPreflight(Context::background(), policies_, bob_.root(), "nope", "nope", std::nullopt, "");
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix; what follows it is git's own wording.
  EXPECT_EQ(r.error().text().rfind("git fetch origin nope failed: ", 0), 0u) << r.error().text();
  // Two branches: no fetch, and a missing one fails the divergence count.
  r = taskSyncPreflight(Context::background(), policies_, bob_.root(), "main", "missing", std::nullopt, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("git rev-list --left-right --count main...missing failed: ", 0), 0u)
      << r.error().text();
  // Option-like names never reach git as options.
  r = taskSyncPreflight(Context::background(), policies_, bob_.root(), "main", "--upload-pack=x", std::nullopt, "");
  ASSERT_FALSE(r);
  // The three calls cover an option-like name as theirs, as both sides, and as ours with fetching
  // off.
  r = taskSyncPreflight(Context::background(), policies_, bob_.root(), "--all", "--all", std::nullopt, "");
  ASSERT_FALSE(r);
  r = taskSyncPreflight(Context::background(), policies_, bob_.root(), "-x", "main", false, "");
  ASSERT_FALSE(r);
}

TEST_F(SyncPreflightTest, SimulationThatCannotRunIsTheErrorDisposition) {
  alicePushes("alice.txt", "a\n");
  // The fetch runs before the fake git is in place, so the preflight below can skip its own.
  bob_.git({"fetch", "-q", "origin", "main"});
  // Only commands with the word "worktree" fail; the rest go on to the real git. The spaces around
  // $* let the word match in any position.
  FakeGit fake("case \" $* \" in *\" worktree \"*) echo 'no worktrees today' >&2; exit 1 ;; esac\n"
               "exec \"$REAL_GIT\" \"$@\"\n");
  TaskSyncPreflightResult r = preflight(false);
  // A simulation that can't start is reported as a disposition, not as a failed call, and the
  // counts taken before it are kept.
  EXPECT_EQ(r.disposition, "error");
  ASSERT_EQ(r.reasons.size(), 1u);
  EXPECT_NE(r.reasons[0].find("no worktrees today"), std::string::npos) << r.reasons[0];
  EXPECT_TRUE(r.files.empty());
  EXPECT_EQ(r.behind, 1);
}

TEST_F(SyncPreflightTest, TwoBranchesOfOneRepository) {
  bob_.git({"checkout", "-q", "-b", "feature"});
  bob_.commitFile("f.txt", "f\n", "feature");
  bob_.checkout("main");
  TaskSyncPreflightResult r =
      must(taskSyncPreflight(Context::background(), policies_, bob_.root(), "main", "feature", std::nullopt, ""));
  EXPECT_EQ(r.disposition, "auto_mergeable");
  EXPECT_EQ(r.behind, 1);
  // feature starts at main and adds one commit, while main has none that feature lacks.
  EXPECT_EQ(r.ahead, 0);
}

}  // namespace
}  // namespace rerev::tasks

namespace rerev::tasks {
namespace {

// A preflight whose deadline passes while it checks the paths both sides changed fails
// with the deadline; it never answers for the paths it reached.
TEST_F(SyncPreflightTest, APreflightCutByItsDeadlineFails) {
  // Both sides change config.json so that there is a shared path to check.
  alicePushes("config.json", "{\"a\": 2}\n");
  bob_.commitFile("config.json", "{\"a\": 1, \"b\": 1}\n", "bob");
  bob_.git({"fetch", "-q", "origin"});
  // A timeout of zero has already run out when the call begins, so the outcome doesn't depend on
  // how fast the machine is.
  Context ended = Context::withTimeout(Context::background(), std::chrono::nanoseconds(0));
  auto r = computeTaskSyncPreflight(ended, policies_, bob_.root(), "main", "origin/main");
  ASSERT_FALSE(r) << r->disposition;
  EXPECT_NE(r.error().text().find("ran past its deadline"), std::string::npos) << r.error().text();
  // With time to spare the same preflight answers.
  EXPECT_TRUE(computeTaskSyncPreflight(Context::background(), policies_, bob_.root(), "main", "origin/main"));
}

}  // namespace
}  // namespace rerev::tasks
