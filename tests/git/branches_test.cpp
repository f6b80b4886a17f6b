/*
 * Runs the branch helpers against git repositories built for the test and checks both the value
 * returned and the state git is left in. A test builds its history with GitRepo, calls a helper
 * with the repository root, then asks git again through revParse or currentBranch, where an empty
 * revParse means that the name does not resolve. Error texts are compared word for word, so their
 * wording is part of what is kept. The order of setup matters: the branch checked out before a
 * call decides whether a wrong checkout would show.
 */
#include "git/branches.h"

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/json.h"
#include "common/record.h"
#include "common/text.h"
#include "support/git_repo.h"

namespace rerev::git {
namespace {

using testing::GitRepo;

TEST(ResolveBaseBranchTest, PrefersGivenThenMainThenMaster) {
  GitRepo onlyMaster = GitRepo::create();
  // Switching before the first commit moves the unborn branch, so no main exists yet; switching
  // after it would leave main behind and the next lookup would answer "main".
  onlyMaster.git({"checkout", "-q", "-b", "master"});
  onlyMaster.commitFile("a.txt", "a\n", "first");
  EXPECT_EQ(resolveBaseBranch(Context::background(), onlyMaster.root(), ""), "master");
  EXPECT_EQ(resolveBaseBranch(Context::background(), onlyMaster.root(), "develop"), "develop");
  // Only the empty string counts as not given. A single blank comes back untrimmed, just as
  // "develop" comes back though no such branch exists.
  EXPECT_EQ(resolveBaseBranch(Context::background(), onlyMaster.root(), " "), " ");

  onlyMaster.branch("main");
  EXPECT_EQ(resolveBaseBranch(Context::background(), onlyMaster.root(), ""), "main");

  GitRepo neither = GitRepo::create();
  neither.git({"checkout", "-q", "-b", "trunk"});
  neither.commitFile("a.txt", "a\n", "first");
  EXPECT_EQ(resolveBaseBranch(Context::background(), neither.root(), ""), "main");
  // Without a root there is no repository to ask, and the answer is still the last fallback,
  // "main", not an error.
  EXPECT_EQ(resolveBaseBranch(Context::background(), "", ""), "main");
}

TEST(CurrentBranchOrEmptyTest, BranchDetachedAndFailure) {
  GitRepo repo = GitRepo::create();
  std::string first = repo.commitFile("a.txt", "a\n", "first");
  EXPECT_EQ(currentBranchOrEmpty(Context::background(), repo.root()), "main");
  repo.git({"checkout", "-q", "--detach", first});
  // A detached commit gives the word "HEAD" and a failure gives the empty string, so a caller can
  // tell the two apart.
  EXPECT_EQ(currentBranchOrEmpty(Context::background(), repo.root()), "HEAD");
  testing::TempDir notARepo;
  EXPECT_EQ(currentBranchOrEmpty(Context::background(), notARepo.path()), "");
}

TEST(EnsureBranchTest, ExistingBranchRunsNoCheckout) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("a.txt", "a\n", "first");
  repo.branch("feature");
  // The tree is left on a third branch, so a checkout of either "feature" or "main" would be seen
  // below.
  repo.git({"checkout", "-q", "-b", "other"});
  ASSERT_TRUE(ensureBranch(Context::background(), repo.root(), "feature", "main"));
  EXPECT_EQ(repo.currentBranch(), "other");
}

TEST(EnsureBranchTest, NewBranchPointsAtBaseAndTreeEndsOnBase) {
  GitRepo repo = GitRepo::create();
  std::string base = repo.commitFile("a.txt", "a\n", "first");
  // With side one commit ahead of main, a branch started from HEAD instead of the given base would
  // not resolve to base.
  repo.git({"checkout", "-q", "-b", "side"});
  repo.commitFile("b.txt", "b\n", "side work");
  ASSERT_TRUE(ensureBranch(Context::background(), repo.root(), "fresh", "main"));
  EXPECT_EQ(repo.currentBranch(), "main");
  EXPECT_EQ(repo.revParse("fresh"), base);
}

TEST(EnsureBranchTest, FileNamedLikeTheBaseIsNotCheckedOut) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("main", "tracked\n", "a file called main");
  // A local change to the file "main" must survive the checkouts of the branch "main".
  repo.write("main", "local edit\n");
  // Were "main" taken as a path, checkout would restore the file from the index and the edit would
  // be replaced by "tracked\n".
  ASSERT_TRUE(ensureBranch(Context::background(), repo.root(), "task", "main"));
  EXPECT_EQ(repo.read("main"), "local edit\n");
  EXPECT_EQ(repo.currentBranch(), "main");
  EXPECT_FALSE(repo.revParse("task").empty());
}

TEST(EnsureBranchTest, CheckoutFailureIsWrapped) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("a.txt", "a\n", "first");
  auto st = ensureBranch(Context::background(), repo.root(), "fresh", "no-such-base");
  ASSERT_FALSE(st);
  // rfind with start 0 can match only at position 0, so this is a starts-with test. Git's own
  // message follows the line break and is left uncompared; 128 is the status git gives on fatal
  // errors.
  EXPECT_EQ(st.error().text().rfind("git checkout -b fresh no-such-base failed: exit status 128\n", 0), 0u)
      << st.error().text();
  EXPECT_TRUE(repo.revParse("fresh").empty());
}

TEST(EnsureBranchTest, OptionLikeNamesAreRefusedBeforeGit) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("a.txt", "a\n", "first");
  for (const std::string bad : {"-f", "--orphan"}) {
    // The name is tried first as the branch and then as the base, since either would stand where
    // git could read an option.
    auto st = ensureBranch(Context::background(), repo.root(), bad, "main");
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().text(), "invalid ref " + quote(bad) + ": must not begin with \"-\"");
    auto st2 = ensureBranch(Context::background(), repo.root(), "ok-name", bad);
    ASSERT_FALSE(st2) << bad;
    EXPECT_EQ(st2.error().text(), "invalid ref " + quote(bad) + ": must not begin with \"-\"");
  }
  // A lone "* main" proves that no branch was created, not even "ok-name", whose own spelling was
  // fine; the star marks the current branch.
  EXPECT_EQ(trimSpace(repo.git({"branch", "--list"})), "* main");
}

TEST(EnsureBranchTest, OtherBadNamesFailInGitsWords) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("a.txt", "a\n", "first");
  struct Case {
    std::string branch;
    std::string wantPrefix;
  };
  // A blank and ".." are both barred by git's naming rules but pass the helper's own check, so the
  // error carries git's exit status instead of "invalid ref".
  const Case cases[] = {
      {"x y", "git checkout -b x y main failed: exit status 128\n"},
      {"a..b", "git checkout -b a..b main failed: exit status 128\n"},
  };
  for (const auto& c : cases) {
    auto st = ensureBranch(Context::background(), repo.root(), c.branch, "main");
    ASSERT_FALSE(st) << c.branch;
    EXPECT_EQ(st.error().text().rfind(c.wantPrefix, 0), 0u) << st.error().text();
  }
  // A base that is a revision rather than a branch name is git's to resolve.
  std::string first = repo.revParse("HEAD");
  // The second commit makes main~1 name the first one.
  repo.commitFile("b.txt", "b\n", "second");
  auto fromParent = ensureBranch(Context::background(), repo.root(), "from-parent", "main~1");
  ASSERT_TRUE(fromParent) << fromParent.error().text();
  EXPECT_EQ(repo.revParse("from-parent"), first);
  EXPECT_EQ(repo.revParse("HEAD"), first);  // the tree ends on the base: here a detached commit
}

TEST(EnsureTaskBranchTest, NameReturnedAlsoOnFailure) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("a.txt", "a\n", "first");
  EnsuredTaskBranch made = ensureTaskBranch(Context::background(), repo.root(), "42", "main");
  EXPECT_EQ(made.branch, "zenk/task-42");
  EXPECT_TRUE(made.status);
  EXPECT_FALSE(repo.revParse("zenk/task-42").empty());

  // The base cannot be resolved, yet the branch name is still filled in, so a caller can name the
  // branch it failed to make.
  EnsuredTaskBranch failed = ensureTaskBranch(Context::background(), repo.root(), "43", "missing-base");
  EXPECT_EQ(failed.branch, "zenk/task-43");
  EXPECT_FALSE(failed.status);
}

TEST(DeleteLocalBranchTest, DeletesIgnoresMissingAndCheckedOut) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("a.txt", "a\n", "first");
  repo.branch("doomed");
  deleteLocalBranch(Context::background(), repo.root(), "doomed");
  EXPECT_TRUE(repo.revParse("doomed").empty());
  deleteLocalBranch(Context::background(), repo.root(), "");
  deleteLocalBranch(Context::background(), repo.root(), "never-existed");
  deleteLocalBranch(Context::background(), repo.root(), "main");  // git refuses to delete the checked-out branch
  EXPECT_FALSE(repo.revParse("main").empty());
  // "-D" must not act as an option; main still resolving afterwards shows that it was not deleted
  // through it.
  deleteLocalBranch(Context::background(), repo.root(), "-D");
  EXPECT_FALSE(repo.revParse("main").empty());
}

TEST(AssessBranchHealthTest, ValidQuarantinedInvalid) {
  GitRepo origin = GitRepo::createBare();
  GitRepo seed = GitRepo::cloneOf(origin);
  seed.commitFile("a.txt", "a\n", "first");
  seed.git({"push", "-q", "origin", "main"});
  // This branch exists in origin alone, so the later clone has it as origin/remote-only and has no
  // local branch of that name.
  seed.git({"push", "-q", "origin", "main:remote-only"});
  GitRepo clone = GitRepo::cloneOf(origin);

  // Reading the clock on both sides bounds verifiedAt without a fixed time: before <= verifiedAt
  // <= after, ends included.
  int64_t before = unixMillis();
  TaskBranchHealth valid = assessBranchHealth(Context::background(), clone.root(), "main");
  int64_t after = unixMillis();
  EXPECT_EQ(valid.branch, "main");
  EXPECT_EQ(valid.status, "valid");
  EXPECT_GE(valid.verifiedAt, before);
  EXPECT_LE(valid.verifiedAt, after);
  EXPECT_EQ(valid.reasonCode, "");
  EXPECT_EQ(valid.quarantineExpiresAt, 0);

  // A remote-tracking branch does not count as present. The code "remote_missing" stands here for
  // an absent local branch.
  TaskBranchHealth remoteOnly = assessBranchHealth(Context::background(), clone.root(), "remote-only");
  EXPECT_EQ(remoteOnly.status, "quarantined");
  EXPECT_EQ(remoteOnly.reasonCode, "remote_missing");
  EXPECT_EQ(remoteOnly.reasonMessage, "Branch remote-only does not exist locally");

  TaskBranchHealth empty = assessBranchHealth(Context::background(), clone.root(), "");
  EXPECT_EQ(empty.branch, "");
  EXPECT_EQ(empty.status, "invalid");
  EXPECT_EQ(empty.reasonCode, "manual_quarantine");
  EXPECT_EQ(empty.reasonMessage, "Branch is missing");

  // An option-like name gets no error of its own: it is reported like an absent branch, while the
  // empty name above is "invalid".
  TaskBranchHealth optionLike = assessBranchHealth(Context::background(), clone.root(), "--all");
  EXPECT_EQ(optionLike.status, "quarantined");
  EXPECT_EQ(optionLike.reasonMessage, "Branch --all does not exist locally");

  // Whatever `rev-parse --verify` accepts is valid, a revision expression included.
  EXPECT_EQ(assessBranchHealth(Context::background(), clone.root(), "HEAD").status, "valid");
  EXPECT_EQ(assessBranchHealth(Context::background(), clone.root(), "x y").status, "quarantined");
}

TEST(AssessBranchHealthTest, JsonOmitsEmptyMembers) {
  // quarantineExpiresAt is left untouched and appears in neither text; the reason members show up
  // once they are set. Comparing whole strings also fixes the order of the keys.
  TaskBranchHealth h;
  h.branch = "main";
  h.status = "valid";
  h.verifiedAt = 1700000000000;
  EXPECT_EQ(json::toText(h).value(), R"({"branch":"main","status":"valid","verifiedAt":1700000000000})");
  h.reasonCode = "remote_missing";
  h.reasonMessage = "Branch main does not exist locally";
  EXPECT_EQ(json::toText(h).value(),
            R"({"branch":"main","status":"valid","verifiedAt":1700000000000,"reasonCode":"remote_missing",)"
            R"("reasonMessage":"Branch main does not exist locally"})");
}

}  // namespace
}  // namespace rerev::git
