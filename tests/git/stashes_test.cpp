/*
 * Runs the stash helpers on real repositories, then reads back the stash list and the files to see
 * what happened. The creating helpers answer true for a new stash, false when there was nothing to
 * stash, and an error when git fails. The clean-up helpers recognise stashes by their message, so
 * the wording "Zenk: Auto-stash for" plus the branch name is what ties a stash to its branch. The
 * restoring helper pops the newest stash and reports success, git's output and the conflicted
 * files. Positions are renumbered at each push and drop, so the expected stash@{n} depend on the
 * order of the steps.
 */
#include "git/stashes.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "support/git_repo.h"

namespace rerev::git {
namespace {

using testing::GitRepo;

// Starts a test from a clean tree with two tracked files. The second file shows whether a helper
// touched something it was not asked to.
GitRepo repoWithFiles() {
  GitRepo repo = GitRepo::create();
  repo.write("a.txt", "a\n");
  repo.write("b.txt", "b\n");
  repo.commitAll("first");
  return repo;
}

TEST(CreateStashTest, CleanTreeMakesNoStash) {
  GitRepo repo = repoWithFiles();
  auto made = createStash(Context::background(), repo.root(), "Zenk: Auto-stash for main");
  // The result holds two answers: the outer one says whether the call worked, the inner one
  // whether a stash was made.
  ASSERT_TRUE(made);
  EXPECT_FALSE(*made);
  EXPECT_TRUE(repo.stashList().empty());
}

TEST(CreateStashTest, StashesUntrackedFilesToo) {
  GitRepo repo = repoWithFiles();
  repo.write("new.txt", "untracked\n");
  auto made = createStash(Context::background(), repo.root(), "Zenk: Auto-stash for main");
  ASSERT_TRUE(made);
  EXPECT_TRUE(*made);
  // A plain "git stash push" would leave an untracked file where it is, so its absence shows that
  // untracked files are included.
  EXPECT_FALSE(repo.exists("new.txt"));
  ASSERT_EQ(repo.stashList().size(), 1u);
  // Git itself puts "On main: " before the message, so code that matches messages in this list has
  // to allow for that prefix.
  EXPECT_EQ(repo.stashList()[0], "stash@{0}: On main: Zenk: Auto-stash for main");
}

TEST(CreateStashTest, WarningOnStderrIsNoDirtyTree) {
  GitRepo repo = repoWithFiles();
  // The script prints a warning and then hands over to the real git. If the status check read both
  // streams, the warning would pass for a changed file and the clean tree for a dirty one.
  testing::FakeGit warns(R"(echo "warning: something to say" >&2; exec "$REAL_GIT" "$@")");
  auto made = createStash(Context::background(), repo.root(), "msg");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_FALSE(*made);
  EXPECT_TRUE(repo.stashList().empty());
}

TEST(CreateStashTest, PushThatStashesNothingIsNoStash) {
  GitRepo repo = repoWithFiles();
  repo.write("a.txt", "changed\n");
  // With an older stash present, merely finding a stash after the push proves nothing; only a new
  // one may count.
  repo.git({"stash", "push", "-q", "-m", "older stash"});
  repo.write("a.txt", "changed again\n");
  // git may succeed without making a stash ("No local changes to save").
  testing::FakeGit noop(R"(command="$1 $2"
if [ "$1" = --literal-pathspecs ]; then command="$2 $3"; fi
if [ "$command" = "stash push" ]; then echo "No local changes to save"; exit 0; fi
exec "$REAL_GIT" "$@")");
  // The fake finds "stash push" either in the first two words or after a leading
  // --literal-pathspecs, which the path variant passes, so both helpers meet the same empty
  // success.
  auto made = createStash(Context::background(), repo.root(), "msg");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_FALSE(*made);
  auto pathMade = createPathStash(Context::background(), repo.root(), "msg", {"a.txt"});
  ASSERT_TRUE(pathMade) << pathMade.error().text();
  EXPECT_FALSE(*pathMade);
}

TEST(CreateStashTest, StatusFailureIsWrapped) {
  testing::TempDir notARepo;
  testing::isolateGitEnvironment();
  auto made = createStash(Context::background(), notARepo.path(), "msg");
  ASSERT_FALSE(made);
  // rfind with position 0 is a starts-with test. The rest of git's message is left open.
  EXPECT_EQ(made.error().text().rfind("git status --porcelain failed: exit status 128\n", 0), 0u)
      << made.error().text();
}

// The excluded folder neither makes a stash nor goes into one; everything else does.
TEST(CreateStashExcludingTest, LeavesTheExcludedPathsInPlace) {
  GitRepo repo = repoWithFiles();
  repo.write(".zenk/db/live.sqlite3", "live");
  // The excluded folder holds the only change at this point, so the check for changes has to apply
  // the exclusion as well as the push.
  auto made = createStashExcluding(Context::background(), repo.root(), "m", {".zenk/db"});
  ASSERT_TRUE(made);
  EXPECT_FALSE(*made);
  repo.write("a.txt", "dirty\n");
  repo.write("new.txt", "untracked\n");
  made = createStashExcluding(Context::background(), repo.root(), "m", {".zenk/db"});
  ASSERT_TRUE(made);
  EXPECT_TRUE(*made);
  EXPECT_EQ(repo.read("a.txt"), "a\n");
  EXPECT_FALSE(repo.exists("new.txt"));
  EXPECT_EQ(repo.read(".zenk/db/live.sqlite3"), "live");
  // The third parent of a stash commit holds its untracked files. The next check reads new.txt
  // from the same parent, so this failure means the database file is absent and not that the
  // parent is missing.
  EXPECT_FALSE(repo.tryGit({"show", "stash@{0}^3:.zenk/db/live.sqlite3"}).ok());
  EXPECT_EQ(repo.git({"show", "stash@{0}^3:new.txt"}), "untracked\n");
}

TEST(ZenkAutoStashCommitsTest, NamesTheBranchesOwnAutoStashesNewestFirst) {
  GitRepo repo = repoWithFiles();
  std::vector<std::string> messages = {"Zenk: Auto-stash for main", "Zenk: Auto-stash for main-hotfix", "mine",
                                       "Zenk: Auto-stash for main (manual conflict resolver)"};
  // The last message pushed ends as stash@{0} and the first as stash@{3}. Each round writes new
  // text because git makes no stash without a change.
  for (const auto& m : messages) {
    repo.write("a.txt", m + "\n");
    repo.git({"stash", "push", "-q", "-m", m});
  }
  std::vector<std::string> ids = zenkAutoStashCommits(Context::background(), repo.root(), "main");
  // A match is the branch name alone or followed by a note in brackets. "main-hotfix" at position
  // 2 only begins with the name, and "mine" at position 1 is the user's own.
  ASSERT_EQ(ids.size(), 2u);
  // The ids are commit hashes, which stay the same when later pushes or drops renumber the
  // positions.
  EXPECT_EQ(ids[0], repo.revParse("stash@{0}"));
  EXPECT_EQ(ids[1], repo.revParse("stash@{3}"));
  EXPECT_TRUE(zenkAutoStashCommits(Context::background(), repo.root(), "dev").empty());
}

TEST(CreatePathStashTest, BlankPathsRunNoGit) {
  // A directory that is no repository: any git run would fail.
  testing::TempDir notARepo;
  // Once the blank entries are dropped no path is left, and the answer must be false. "git stash
  // push" without paths would take the whole tree.
  auto made = createPathStash(Context::background(), notARepo.path(), "msg", {"", "  ", "\t"});
  ASSERT_TRUE(made);
  EXPECT_FALSE(*made);
}

TEST(CreatePathStashTest, StashesOnlyTheGivenTrackedPaths) {
  GitRepo repo = repoWithFiles();
  repo.write("a.txt", "a changed\n");
  repo.write("b.txt", "b changed\n");
  repo.write("untracked.txt", "u\n");
  // The first two entries are the same path once trimmed and the blank one is dropped, so a single
  // file is stashed.
  auto made = createPathStash(Context::background(), repo.root(), "Zenk: Auto-stash for main (pre-merge resolver)",
                              {" a.txt ", "a.txt", ""});
  ASSERT_TRUE(made);
  EXPECT_TRUE(*made);
  EXPECT_EQ(repo.read("a.txt"), "a\n");
  EXPECT_EQ(repo.read("b.txt"), "b changed\n");
  EXPECT_TRUE(repo.exists("untracked.txt"));
  EXPECT_EQ(trimSpace(repo.git({"stash", "show", "--name-only", "stash@{0}"})), "a.txt");
}

// A path git would read as a pattern (":(top)" the whole tree, "*" every file) stashes
// that one file.
TEST(CreatePathStashTest, APathNamedLikeAPatternStashesOnlyThatFile) {
  for (const std::string name : {":(top)", "*"}) {
    GitRepo repo = repoWithFiles();
    repo.write(name, "p\n");
    // The file has to be tracked first, since a path stash fails on an untracked one.
    repo.commitAll("pattern-like name");
    repo.write(name, "p changed\n");
    repo.write("b.txt", "b changed\n");
    auto made = createPathStash(Context::background(), repo.root(), "msg", {name});
    ASSERT_TRUE(made) << name << ": " << made.error().text();
    EXPECT_TRUE(*made) << name;
    EXPECT_EQ(repo.read(name), "p\n") << name;
    // Had the name been read as a pattern, the change in b.txt would have gone into the stash too.
    EXPECT_EQ(repo.read("b.txt"), "b changed\n") << name;
    EXPECT_EQ(trimSpace(repo.git({"stash", "show", "--name-only", "stash@{0}"})), name);
  }
}

TEST(CreatePathStashTest, UntrackedPathIsGitsFailure) {
  GitRepo repo = repoWithFiles();
  repo.write("untracked.txt", "u\n");
  auto made = createPathStash(Context::background(), repo.root(), "msg", {"untracked.txt"});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text().rfind(
                "git --literal-pathspecs stash push -m msg -- untracked.txt failed: exit status 1\n", 0),
            0u)
      << made.error().text();
  // The refused push changes nothing: the file stays in place and no stash is left behind.
  EXPECT_TRUE(repo.exists("untracked.txt"));
  EXPECT_TRUE(repo.stashList().empty());
}

TEST(CreatePathStashTest, CleanPathsMakeNoStash) {
  GitRepo repo = repoWithFiles();
  // The only change lies outside the given paths, so a check of the whole tree would wrongly find
  // something to stash.
  repo.write("b.txt", "b changed\n");
  auto made = createPathStash(Context::background(), repo.root(), "msg", {"a.txt"});
  ASSERT_TRUE(made);
  EXPECT_FALSE(*made);
  EXPECT_TRUE(repo.stashList().empty());
}

// Makes one stash with `message` from a change to a.txt.
void stashWith(const GitRepo& repo, const std::string& message, const std::string& content) {
  // The content must differ from the committed file, or git makes no stash. The push puts the
  // committed text back, so calls can follow one another.
  repo.write("a.txt", content);
  repo.git({"stash", "push", "-q", "-m", message});
}

TEST(DropOrphanedZenkStashesTest, DropsMatchesFromTheHighestDown) {
  GitRepo repo = repoWithFiles();
  stashWith(repo, "Zenk: Auto-stash for main", "3\n");        // ends as stash@{3}
  stashWith(repo, "user work", "2\n");                        // stash@{2}
  stashWith(repo, "Zenk: Auto-stash for main (manual conflict resolver)", "1\n");  // stash@{1}
  stashWith(repo, "Zenk: Auto-stash for main-hotfix", "0\n");  // stash@{0}
  // The matches are at 3 and 1. Dropping 1 first would move the other to 2, and a drop of
  // stash@{3} would then miss it. Going from the highest down leaves the lower positions valid.
  dropOrphanedZenkStashes(Context::background(), repo.root(), "main");
  std::vector<std::string> left = repo.stashList();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], "stash@{0}: On main: Zenk: Auto-stash for main-hotfix");
  EXPECT_EQ(left[1], "stash@{1}: On main: user work");
}

TEST(DropOrphanedZenkStashesTest, PositionsZeroAndTwoLeaveTheOtherAsZero) {
  GitRepo repo = repoWithFiles();
  stashWith(repo, "Zenk: Auto-stash for main", "2\n");
  stashWith(repo, "keep me", "1\n");
  stashWith(repo, "Zenk: Auto-stash for main (pre-merge resolver)", "0\n");
  // Here the matches are at 2 and 0. With 0 dropped first, only two stashes would remain and
  // position 2 would no longer exist.
  dropOrphanedZenkStashes(Context::background(), repo.root(), "main");
  std::vector<std::string> left = repo.stashList();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], "stash@{0}: On main: keep me");
  dropOrphanedZenkStashes(Context::background(), repo.root(), "main");  // nothing left to drop
  EXPECT_EQ(repo.stashList().size(), 1u);
}

TEST(DropLatestStashTaskRuntimeTest, DropsOnlyANewestAutoStash) {
  GitRepo repo = repoWithFiles();
  stashWith(repo, "Zenk: Auto-stash for main", "old\n");
  stashWith(repo, "user work", "new\n");
  // The newest stash is the user's, so nothing is dropped, although an auto-stash lies right below
  // it.
  dropLatestStashTaskRuntime(Context::background(), repo.root());
  EXPECT_EQ(repo.stashList().size(), 2u);

  stashWith(repo, "Zenk: Auto-stash for main (manual conflict resolver)", "newest\n");
  dropLatestStashTaskRuntime(Context::background(), repo.root());
  std::vector<std::string> left = repo.stashList();
  // One call drops one stash at most: the older auto-stash is still there under the user's.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], "stash@{0}: On main: user work");

  GitRepo empty = repoWithFiles();
  dropLatestStashTaskRuntime(Context::background(), empty.root());  // no stash: nothing happens
  EXPECT_TRUE(empty.stashList().empty());
}

TEST(RestoreStashTest, NothingToRestore) {
  GitRepo repo = repoWithFiles();
  StashRestore r = restoreStashWithoutAutoResolution(Context::background(), repo.root());
  EXPECT_FALSE(r.restored);
  // An empty output means there was nothing to pop. A pop that fails carries git's message
  // instead, as the next test shows, so a caller can tell the two apart.
  EXPECT_EQ(r.output, "");
  EXPECT_TRUE(r.conflictFiles.empty());
}

TEST(RestoreStashTest, OutsideARepositoryTheFailedPopIsReported) {
  testing::TempDir notARepo;
  StashRestore r = restoreStashWithoutAutoResolution(Context::background(), notARepo.path());
  EXPECT_FALSE(r.restored);
  EXPECT_EQ(r.output.rfind("fatal: not a git repository", 0), 0u) << r.output;
  EXPECT_TRUE(r.conflictFiles.empty());
}

TEST(RestoreStashTest, CleanPopRestoresAndDrops) {
  GitRepo repo = repoWithFiles();
  stashWith(repo, "mine", "mine\n");
  StashRestore r = restoreStashWithoutAutoResolution(Context::background(), repo.root());
  EXPECT_TRUE(r.restored);
  EXPECT_NE(r.output.find("Dropped"), std::string::npos) << r.output;
  EXPECT_TRUE(r.conflictFiles.empty());
  EXPECT_EQ(repo.read("a.txt"), "mine\n");
  EXPECT_TRUE(repo.stashList().empty());
}

TEST(RestoreStashTest, ConflictingPopLeavesLabelledMarkersAndTheStash) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("a.txt", "one\ntwo\nthree\n", "first");
  stashWith(repo, "Zenk: Auto-stash for main", "one\nstashed two\nthree\n");
  // Commits a different edit of the line that the stash also changed, so the pop has to merge and
  // cannot do so cleanly.
  repo.commitFile("a.txt", "one\nupstream two\nthree\n", "upstream");

  StashRestore r = restoreStashWithoutAutoResolution(Context::background(), repo.root());
  EXPECT_FALSE(r.restored);
  EXPECT_NE(r.output.find("CONFLICT"), std::string::npos) << r.output;
  ASSERT_EQ(r.conflictFiles, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(repo.read("a.txt"),
            "one\n<<<<<<< Updated upstream\nupstream two\n=======\nstashed two\n>>>>>>> Stashed changes\nthree\n");
  // Git keeps a stash whose pop conflicts, so the stashed version can still be recovered while the
  // markers are being resolved.
  EXPECT_EQ(repo.stashList().size(), 1u);
}

}  // namespace
}  // namespace rerev::git
