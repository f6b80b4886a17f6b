/*
 * Commits a baseline into a small git repository, rewrites the working tree and checks the hunks
 * and baseline lines that come back through git. Most tests go through hunksOf, which reports a
 * failed call as a test failure; tests of failing calls use getDiffHunks and its siblings
 * directly, so they can look at the error. A hunk reads old start, old count, new start, new
 * count, and a side with count 0 gives the line before the change. The placeholder tests then
 * check which pure insertions are filtered out of such a list.
 */
#include "mapping/diff.h"

#include <gtest/gtest.h>

#include "support/fake_git.h"
#include "support/git_repo.h"
#include "support/numbered_lines.h"

namespace rerev::mapping {
namespace {

using testing::GitRepo;
using testing::numberedLines;

std::vector<DiffHunk> hunksOf(const GitRepo& repo, const std::string& baseline, const std::string& path) {
  auto hunks = getDiffHunks(Context::background(), baseline, path, repo.root());
  EXPECT_TRUE(hunks) << hunks.error().text();
  // EXPECT_TRUE records a failure but lets the function run on, so the empty list keeps a failed
  // result from being dereferenced.
  return hunks ? *hunks : std::vector<DiffHunk>{};
}

TEST(DiffHunks, WorkingTreeAgainstBaseline) {
  GitRepo repo = GitRepo::create();
  std::string base = repo.commitFile("f.txt", numberedLines(1, 20), "base");
  struct Case {
    const char* name;
    std::string content;
    std::vector<DiffHunk> want;
  };
  std::string insertTop = "new a\nnew b\n" + numberedLines(1, 20);
  std::string deleteMiddle = numberedLines(1, 4) + numberedLines(7, 20);
  std::string editOne = numberedLines(1, 9) + "changed\n" + numberedLines(11, 20);
  std::string several = numberedLines(1, 2) + "x\n" + numberedLines(3, 9) + numberedLines(12, 19) + "end a\nend b\n";
  const Case cases[] = {
      {"unchanged", numberedLines(1, 20), {}},
      {"insertion at the top", insertTop, {{0, 0, 1, 2}}},
      {"deletion", deleteMiddle, {{5, 2, 4, 0}}},
      {"edit", editOne, {{10, 1, 10, 1}}},
      {"several hunks", several, {{2, 0, 3, 1}, {10, 2, 10, 0}, {20, 1, 19, 2}}},
      {"no newline at end", numberedLines(1, 19) + "line 20", {{20, 1, 20, 1}}},
      {"file emptied", "", {{1, 20, 0, 0}}},
  };
  for (const Case& c : cases) {
    // The content is written but not committed, so each case is compared with the same base commit
    // and not with the case before it.
    repo.write("f.txt", c.content);
    EXPECT_EQ(hunksOf(repo, base, "f.txt"), c.want) << c.name;
  }
}

TEST(DiffHunks, AbsolutePathsAndRootPaths) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("dir/f.txt", "a\n", "base");
  repo.write("dir/f.txt", "a\nb\n");
  std::vector<DiffHunk> want{{1, 0, 2, 1}};
  EXPECT_EQ(hunksOf(repo, "HEAD", repo.path("dir/f.txt")), want);
  EXPECT_EQ(hunksOf(repo, "HEAD", "./dir//f.txt"), want);
  // The literal holds a single backslash, which has to be taken as a directory separator.
  EXPECT_EQ(hunksOf(repo, "HEAD", "dir\\f.txt"), want);
  // The root itself, an empty path or "." would diff the whole tree: no hunks.
  for (std::string path : {std::string(), std::string("."), repo.root(), std::string("dir/..")}) {
    // dir/f.txt still differs from HEAD here, so a diff of the whole tree would return its hunk
    // and fail the check.
    EXPECT_TRUE(hunksOf(repo, "HEAD", path).empty()) << "path '" << path << "'";
  }
  // A file outside the repository makes git fail: no hunks, no error.
  EXPECT_TRUE(hunksOf(repo, "HEAD", "/definitely/outside/f.txt").empty());
}

TEST(DiffHunks, PathsAreLiteralNotPathspecs) {
  GitRepo repo = GitRepo::create();
  repo.write("a*.txt", "star\n");
  repo.write("ab.txt", "plain\n");
  repo.write(":(glob)x.txt", "magic\n");
  std::string base = repo.commitAll("base");
  repo.write("a*.txt", "star\nmore\n");
  // As a wildcard, a*.txt would match this file too. It gains two lines where the others gain one,
  // so its hunk would show up as {1, 0, 2, 2}.
  repo.write("ab.txt", "plain\nmore\nand more\n");
  repo.write(":(glob)x.txt", "magic\nmore\n");
  EXPECT_EQ(hunksOf(repo, base, "a*.txt"), (std::vector<DiffHunk>{{1, 0, 2, 1}}));
  // Read as pathspec magic, this name would look for x.txt, which does not exist, and the hunk
  // would be lost.
  EXPECT_EQ(hunksOf(repo, base, ":(glob)x.txt"), (std::vector<DiffHunk>{{1, 0, 2, 1}}));
  // A pathspec that names no file literally matches nothing.
  EXPECT_TRUE(hunksOf(repo, base, "*.txt").empty());
}

TEST(DiffHunks, NoExternalDiffOrTextconv) {
  GitRepo repo = GitRepo::create();
  // Ties the txt files to the diff driver whose textconv is configured below; without this
  // attribute that textconv would not apply to f.txt.
  repo.write(".gitattributes", "*.txt diff=upper\n");
  repo.write("f.txt", "one\ntwo\n");
  std::string base = repo.commitAll("base");
  // A textconv that changes the line count and an external diff that prints a fake
  // hunk would both move the line numbers away from the file's text.
  repo.git({"config", "diff.upper.textconv", "sed -e p"});
  repo.git({"config", "diff.external", "sh -c 'echo \"@@ -90 +90 @@\"'"});
  repo.write("f.txt", "one\nTWO\n");
  // The sed command prints each line twice, so with the textconv the edit would appear as {3, 2,
  // 3, 2}; the external diff would give {90, 1, 90, 1}.
  EXPECT_EQ(hunksOf(repo, base, "f.txt"), (std::vector<DiffHunk>{{2, 1, 2, 1}}));
}

// A path is compared only with the same path in the baseline. The new name has no baseline side,
// so its 3 lines are all added, and the old name has no current side, so its 3 lines are all
// removed.
TEST(DiffHunks, RenamedBaselineShowsWholeFileAsNew) {
  GitRepo repo = GitRepo::create();
  std::string base = repo.commitFile("old.txt", numberedLines(1, 3), "base");
  repo.git({"mv", "old.txt", "new.txt"});
  repo.commitAll("rename");
  EXPECT_EQ(hunksOf(repo, base, "new.txt"), (std::vector<DiffHunk>{{0, 0, 1, 3}}));
  EXPECT_EQ(hunksOf(repo, base, "old.txt"), (std::vector<DiffHunk>{{1, 3, 0, 0}}));
}

TEST(DiffHunks, UnknownAndOptionLikeRevisionsGiveNoHunks) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("f.txt", "a\n", "base");
  // The file must differ from the commit, or an empty result would prove nothing about the
  // revision.
  repo.write("f.txt", "b\n");
  EXPECT_TRUE(hunksOf(repo, "no-such-revision", "f.txt").empty());
  int runs = 0;
  // Passes each command on to the real runner and counts it, so the test can tell an empty answer
  // from git apart from one given without starting git.
  git::GitRunner counting = [&](const Context& ctx, const git::GitCommand& cmd, RunResult* partial) {
    ++runs;
    return git::systemGitRunner()(ctx, cmd, partial);
  };
  for (const char* rev : {"-p", "--output=/tmp/x", "-"}) {
    auto hunks = getDiffHunks(Context::background(), rev, "f.txt", repo.root(), counting);
    ASSERT_TRUE(hunks);
    EXPECT_TRUE(hunks->empty()) << rev;
    auto lines = getBaselineContent(Context::background(), rev, "f.txt", repo.root(), counting);
    ASSERT_TRUE(lines);
    EXPECT_TRUE(lines->empty()) << rev;
  }
  // Revisions that begin with a dash are answered before git starts, so git never gets to read
  // them as options.
  EXPECT_EQ(runs, 0);
}

// For getDiffHunks, git that runs and rejects its arguments means no hunks, while git that cannot
// be started at all is an error the caller sees.
TEST(DiffHunks, GitThatCannotRunIsAnError) {
  git::GitRunner missing = testing::gitThatCannotStart();
  GitRepo repo = GitRepo::create();
  auto hunks = getDiffHunks(Context::background(), "HEAD", "f.txt", repo.root(), missing);
  ASSERT_FALSE(hunks);
  EXPECT_NE(hunks.error().text().find("no executable of that name on PATH"), std::string::npos) << hunks.error().text();
  EXPECT_FALSE(getBaselineContent(Context::background(), "HEAD", "f.txt", repo.root(), missing));
  // A workspace root that does not exist cannot be entered: also an error.
  EXPECT_FALSE(getDiffHunks(Context::background(), "HEAD", "f.txt", repo.root() + "/missing"));
}

TEST(DiffHunks, PlaceholderVariants) {
  GitRepo repo = GitRepo::create();
  std::string base = repo.commitFile("f.txt", numberedLines(1, 6), "base");
  // Two lines inserted after line 3 (current 4-5), three after line 5 (current 8-10).
  repo.write("f.txt", numberedLines(1, 3) + "p\np\n" + numberedLines(4, 5) + "q\nq\nq\n" + numberedLines(6, 6));
  std::vector<DiffHunk> all{{3, 0, 4, 2}, {5, 0, 8, 3}};
  EXPECT_EQ(hunksOf(repo, base, "f.txt"), all);
  auto ctx = Context::background();
  // An insertion is dropped when its new lines are exactly the given range: {3, 0, 4, 2} covers 4
  // to 4 + 2 - 1 = 5.
  EXPECT_EQ(*getDiffHunksForPropagation(ctx, base, "f.txt", repo.root(), {4, 5}),
            (std::vector<DiffHunk>{{5, 0, 8, 3}}));
  EXPECT_EQ(*getDiffHunksForPropagation(ctx, base, "f.txt", repo.root(), {8, 9}), all);
  EXPECT_EQ(*getDiffHunksForPropagation(ctx, base, "f.txt", repo.root(), {0, -1}), all);
  // Here the match is on the second number, the baseline line an insertion follows: 5 drops {5, 0,
  // 8, 3}, though 99 fits no hunk.
  EXPECT_EQ(*getDiffHunksForPropagationWithBaseline(ctx, base, "f.txt", repo.root(), {{99, 5}}),
            (std::vector<DiffHunk>{{3, 0, 4, 2}}));
  EXPECT_EQ(*getDiffHunksForPropagationWithBaseline(ctx, base, "f.txt", repo.root(), {{1, 0}}), all);
}

TEST(DiffHunks, PlaceholderFilterTable) {
  std::vector<DiffHunk> hunks{{3, 0, 4, 2}, {3, 0, 4, 3}, {7, 1, 9, 2}};
  EXPECT_EQ(dropPlaceholderInsertions(hunks, {4, 5}), (std::vector<DiffHunk>{{3, 0, 4, 3}, {7, 1, 9, 2}}));
  EXPECT_EQ(dropPlaceholderInsertions(hunks, {9, 10}), hunks);  // edits are never dropped
  EXPECT_EQ(dropAnchoredInsertions(hunks, {{0, 3}}), (std::vector<DiffHunk>{{7, 1, 9, 2}}));
  EXPECT_EQ(dropAnchoredInsertions(hunks, {{0, 7}}), hunks);
}

TEST(BaselineContent, Lines) {
  GitRepo repo = GitRepo::create();
  repo.write("crlf.txt", "a\r\nb\r\n");
  repo.write("nonl.txt", "a\nlast");
  repo.write("empty.txt", "");
  repo.write("blank.txt", "\n\n");
  repo.write("dir/f.txt", "deep\n");
  std::string base = repo.commitAll("base");
  auto ctx = Context::background();
  auto lines = [&](const std::string& path) {
    auto got = getBaselineContent(ctx, base, path, repo.root());
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : std::vector<std::string>{};
  };
  // Lines are split at the newline only, so the carriage return stays part of the text.
  EXPECT_EQ(lines("crlf.txt"), (std::vector<std::string>{"a\r", "b\r"}));
  EXPECT_EQ(lines("nonl.txt"), (std::vector<std::string>{"a", "last"}));
  EXPECT_TRUE(lines("empty.txt").empty());
  // A newline ends a line and does not open another: two newlines are two blank lines, not three.
  EXPECT_EQ(lines("blank.txt"), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(lines("dir\\f.txt"), (std::vector<std::string>{"deep"}));
  EXPECT_TRUE(lines("missing.txt").empty());
  auto unknown = getBaselineContent(ctx, "no-such-rev", "crlf.txt", repo.root());
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->empty());
}

TEST(DiffHunksBetweenCommits, CommitsAndErrors) {
  GitRepo repo = GitRepo::create();
  std::string a = repo.commitFile("f.txt", numberedLines(1, 5), "a");
  std::string b = repo.commitFile("f.txt", numberedLines(1, 2) + numberedLines(4, 5) + "tail\n", "b");
  auto ctx = Context::background();
  auto hunks = getDiffHunksBetweenCommits(ctx, a, b, "f.txt", repo.root());
  ASSERT_TRUE(hunks) << hunks.error().text();
  EXPECT_EQ(*hunks, (std::vector<DiffHunk>{{3, 1, 2, 0}, {5, 0, 5, 1}}));
  // Unknown commits: git complains on stderr.
  auto bad = getDiffHunksBetweenCommits(ctx, a, "no-such-commit", "f.txt", repo.root());
  // Unlike getDiffHunks, which gives an empty list for an unknown revision, the comparison of two
  // commits reports an error.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("git diff failed: ", 0), 0u) << bad.error().text();
  auto option = getDiffHunksBetweenCommits(ctx, "--output=/tmp/x", b, "f.txt", repo.root());
  ASSERT_FALSE(option);
  EXPECT_EQ(option.error().text().rfind("git diff failed: ", 0), 0u);
}

}  // namespace
}  // namespace rerev::mapping
