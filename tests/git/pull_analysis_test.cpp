/*
 * Checks the questions asked of git before a pull or sync: which paths conflict or changed, how
 * far two branches are apart, and which commit or ref to sync with. Each test builds a small
 * history and compares the answer with what that history implies. The list and ref lookups turn
 * git's failures into empty answers, while branchDivergence and resolveSyncTarget return errors
 * with a text. The sync tests share SyncFixture, whose clone is one commit behind its origin, so a
 * result shows whether it came from a fetch or from the older origin/main.
 */
#include "git/pull_analysis.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "support/git_repo.h"

namespace rerev::git {
namespace {

using testing::GitRepo;

TEST(GitPathListFromOutputTest, TrimsSplitsDropsBlanks) {
  EXPECT_EQ(gitPathListFromOutput("  \n\t "), std::vector<std::string>{});
  EXPECT_EQ(gitPathListFromOutput(""), std::vector<std::string>{});
  // Each line is trimmed by itself: " a.txt " loses its blanks, "src/b.ts" its carriage return and
  // "c" its indent, while the empty line between them gives no entry.
  EXPECT_EQ(gitPathListFromOutput("\n a.txt \n\nsrc/b.ts\r\n  c\n"), (std::vector<std::string>{"a.txt", "src/b.ts", "c"}));
}

TEST(GitPathListFromOutputTest, QuotedNamesAreUnquoted) {
  struct Case {
    const char* printed;
    std::vector<std::string> names;
  };
  // Git prints unusual names in quotes with C-style escapes, bytes outside ASCII in octal:
  // \303\251 stands for the bytes 0xc3 0xa9, the UTF-8 form of one accented letter.
  const Case cases[] = {
      {"\"caf\\303\\251.txt\"\n", {"caf\xc3\xa9.txt"}},
      {"\"say \\\"hi\\\".txt\"\na.txt\n", {"say \"hi\".txt", "a.txt"}},
      {"\"tab\\there\"\n", {"tab\there"}},
      // Not one quoted name: kept as printed.
      {"\"open\n\"a\" b\n", {"\"open", "\"a\" b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(gitPathListFromOutput(c.printed), c.names) << c.printed;
}

TEST(GetUnmergedFilesTest, ListsConflictedPathsOnly) {
  GitRepo repo = GitRepo::create();
  repo.write("a.txt", "base\n");
  repo.write("b.txt", "base\n");
  repo.write("c.txt", "base\n");
  repo.commitAll("base");
  repo.git({"checkout", "-q", "-b", "theirs"});
  repo.write("a.txt", "theirs\n");
  repo.write("c.txt", "theirs\n");
  repo.commitAll("theirs");
  repo.checkout("main");
  repo.write("a.txt", "ours\n");
  // Only ours changes b.txt, so it merges cleanly and must be missing from the list, although it
  // differs from the base.
  repo.write("b.txt", "ours\n");
  repo.write("c.txt", "ours\n");
  repo.commitAll("ours");
  EXPECT_TRUE(getUnmergedFilesTaskRuntime(Context::background(), repo.root()).empty());
  // The merge has to stop with conflicts, as the index holds unmerged entries only while it is
  // unfinished.
  EXPECT_FALSE(repo.tryGit({"merge", "theirs"}).ok());
  EXPECT_EQ(getUnmergedFilesTaskRuntime(Context::background(), repo.root()), (std::vector<std::string>{"a.txt", "c.txt"}));

  testing::TempDir notARepo;
  // Outside a repository the answer is empty as well, so a caller cannot tell "no conflicts" from
  // "git failed" by this list.
  EXPECT_TRUE(getUnmergedFilesTaskRuntime(Context::background(), notARepo.path()).empty());
}

TEST(ResolveGitRefOrEmptyTest, CommitOrEmpty) {
  GitRepo repo = GitRepo::create();
  std::string head = repo.commitFile("a.txt", "a\n", "first");
  EXPECT_EQ(resolveGitRefOrEmpty(Context::background(), repo.root(), "main"), head);
  EXPECT_EQ(resolveGitRefOrEmpty(Context::background(), repo.root(), "nope"), "");
  // "--all" is an option to rev-parse, not a ref, and FETCH_HEAD does not exist before a first
  // fetch; both give the empty string.
  EXPECT_EQ(resolveGitRefOrEmpty(Context::background(), repo.root(), "--all"), "");
  EXPECT_EQ(resolveGitRefOrEmpty(Context::background(), repo.root(), "FETCH_HEAD"), "");
}

TEST(ChangedFilesSinceMergeBaseTest, PathsBetweenBaseAndRef) {
  GitRepo repo = GitRepo::create();
  std::string base = repo.commitFile("a.txt", "a\n", "first");
  repo.git({"checkout", "-q", "-b", "feature"});
  repo.commitFile("b.txt", "b\n", "b");
  repo.commitFile("dir/c.txt", "c\n", "c");
  // The caller passes the base itself, here as a commit hash; the two commits on feature add one
  // file each.
  EXPECT_EQ(changedFilesSinceMergeBase(Context::background(), repo.root(), base, "feature"),
            (std::vector<std::string>{"b.txt", "dir/c.txt"}));
  EXPECT_TRUE(changedFilesSinceMergeBase(Context::background(), repo.root(), base, "no-such").empty());
  // As an option to git diff, "--output=x" would write the result to a file named x; the check
  // below makes sure that no such file appears.
  EXPECT_TRUE(changedFilesSinceMergeBase(Context::background(), repo.root(), "--output=x", "feature").empty());
  EXPECT_FALSE(repo.exists("x"));
}

TEST(BranchDivergenceTest, CountsBothSides) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("a.txt", "a\n", "first");
  repo.branch("same");
  // Two branches on one commit are a valid answer of 0 and 0, not a failure.
  auto zero = branchDivergence(Context::background(), repo.root(), "main", "same");
  ASSERT_TRUE(zero) << zero.error().text();
  EXPECT_EQ(zero->ahead, 0);
  EXPECT_EQ(zero->behind, 0);

  repo.git({"checkout", "-q", "-b", "theirs"});
  repo.commitFile("t.txt", "t\n", "t1");
  repo.commitFile("t.txt", "t2\n", "t2");
  repo.checkout("main");
  repo.commitFile("o.txt", "o\n", "o1");
  auto d = branchDivergence(Context::background(), repo.root(), "main", "theirs");
  ASSERT_TRUE(d) << d.error().text();
  // Ahead counts the commits found only in the first ref and behind those only in the second: main
  // has o1, theirs has t1 and t2, hence 1 and 2.
  EXPECT_EQ(d->ahead, 1);
  EXPECT_EQ(d->behind, 2);
}

TEST(BranchDivergenceTest, AmbiguousRefWarningIsNotAField) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("a.txt", "a\n", "first");
  // With a tag and a branch both named twin, git warns that the name is ambiguous. Taken for part
  // of the counts, the warning would break their parsing. Both point at the first commit, so
  // either reading gives 1 and 0.
  repo.git({"tag", "twin"});
  repo.branch("twin");
  repo.commitFile("a.txt", "b\n", "second");
  auto d = branchDivergence(Context::background(), repo.root(), "main", "twin");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->ahead, 1);
  EXPECT_EQ(d->behind, 0);
}

TEST(BranchDivergenceTest, Errors) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("a.txt", "a\n", "first");
  auto missing = branchDivergence(Context::background(), repo.root(), "main", "nope");
  ASSERT_FALSE(missing);
  // Git's own message follows the first line, so only the start of the text is compared.
  EXPECT_EQ(missing.error().text().rfind("git rev-list --left-right --count main...nope failed: exit status 128\n", 0),
            0u)
      << missing.error().text();
  auto option = branchDivergence(Context::background(), repo.root(), "--all", "main");
  ASSERT_FALSE(option);
  EXPECT_EQ(option.error().text(), "invalid ref \"--all\": must not begin with \"-\"");
}

// An origin with main at two commits, and a clone that knows only the first.
struct SyncFixture {
  GitRepo origin = GitRepo::createBare();
  GitRepo upstream = GitRepo::cloneOf(origin);
  std::string first;
  std::string second;
  // The clone must stay declared after the other members: members are built in order of
  // declaration, and initClone uses upstream and assigns both strings.
  GitRepo clone;
  SyncFixture() : clone(initClone()) {}
  GitRepo initClone() {
    first = upstream.commitFile("a.txt", "1\n", "first");
    upstream.git({"push", "-q", "origin", "main"});
    // Cloning between the two pushes is what leaves the clone's origin/main at the first commit.
    GitRepo c = GitRepo::cloneOf(origin);
    second = upstream.commitFile("a.txt", "2\n", "second");
    upstream.git({"push", "-q", "origin", "main"});
    // The branch other points at the same second commit as main, so a FETCH_HEAD from either
    // branch holds the same hash and only its recorded branch tells them apart.
    upstream.git({"push", "-q", "origin", "main:other"});
    return c;
  }
};

TEST(ResolveSyncTargetTest, DifferentBranchesRunNothing) {
  testing::TempDir notARepo;
  // The folder is no repository, so a fetch would fail here even though one is asked for; success
  // shows that the target is handed back as given.
  auto t = resolveSyncTarget(Context::background(), notARepo.path(), "main", "feature", true);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "feature");
  // The names are compared as they stand, so "main " with its blank is another branch than "main".
  auto spaced = resolveSyncTarget(Context::background(), notARepo.path(), "main", "main ", false);
  ASSERT_TRUE(spaced);
  EXPECT_EQ(*spaced, "main ");
  EXPECT_FALSE(resolveSyncTarget(Context::background(), notARepo.path(), "main", "-x", false));
}

TEST(ResolveSyncTargetTest, FetchGivesTheFetchedCommit) {
  SyncFixture f;
  auto t = resolveSyncTarget(Context::background(), f.clone.root(), "main", "main", true);
  ASSERT_TRUE(t) << t.error().text();
  // The answer is the hash of the second commit, which the clone did not have before the call.
  EXPECT_EQ(*t, f.second);
}

TEST(ResolveSyncTargetTest, WithoutFetchUsesAnEarlierFetchOfThatBranch) {
  SyncFixture f;
  f.clone.git({"fetch", "-q", "origin", "main"});
  auto t = resolveSyncTarget(Context::background(), f.clone.root(), "main", "main", false);
  ASSERT_TRUE(t) << t.error().text();
  // The hash, not the name "origin/main", shows that FETCH_HEAD was used.
  EXPECT_EQ(*t, f.second);
}

TEST(ResolveSyncTargetTest, WithoutFetchIgnoresAnotherBranchesFetchHead) {
  SyncFixture f;
  f.clone.git({"fetch", "-q", "origin", "other"});
  ASSERT_FALSE(f.clone.revParse("FETCH_HEAD").empty());
  auto t = resolveSyncTarget(Context::background(), f.clone.root(), "main", "main", false);
  ASSERT_TRUE(t) << t.error().text();
  // FETCH_HEAD resolves but belongs to other, so the answer is the ref name and not the second
  // commit's hash.
  EXPECT_EQ(*t, "origin/main");
}

TEST(ResolveSyncTargetTest, WithoutFetchFallsBackToOriginRef) {
  SyncFixture f;
  auto t = resolveSyncTarget(Context::background(), f.clone.root(), "main", "main", false);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(*t, "origin/main");
}

TEST(ResolveSyncTargetTest, NothingAvailable) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("a.txt", "a\n", "first");
  auto t = resolveSyncTarget(Context::background(), repo.root(), "main", "main", false);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "fetched main but no FETCH_HEAD or origin/main ref is available");
}

TEST(ResolveSyncTargetTest, FetchFailureIsWrapped) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("a.txt", "a\n", "first");
  auto t = resolveSyncTarget(Context::background(), repo.root(), "main", "main", true);
  ASSERT_FALSE(t);
  // The repository has no remote named origin, so the fetch itself fails.
  EXPECT_EQ(t.error().text().rfind("git fetch origin main failed: exit status 128\n", 0), 0u) << t.error().text();
}

TEST(ResolveSyncTargetTest, RefspecLikeBranchesAreRefusedBeforeFetch) {
  SyncFixture f;
  // Git fetch would give each of these a meaning of its own: a forced or plain refspec that writes
  // a local x, an option, a negative refspec and a pattern.
  for (const std::string bad : {"+main:refs/heads/x", "main:x", "-q", "^main", "ma*"}) {
    // The same text is passed on both sides, since two different branches would return before the
    // fetch path is reached.
    auto t = resolveSyncTarget(Context::background(), f.clone.root(), bad, bad, true);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().text(), "invalid branch name " + quote(bad));
  }
  EXPECT_TRUE(f.clone.revParse("x").empty());
  // A fetch would have moved origin/main to the second commit; still at the first, it shows that
  // none ran.
  EXPECT_EQ(f.clone.revParse("origin/main"), f.first);
}

}  // namespace
}  // namespace rerev::git
