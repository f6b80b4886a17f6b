/*
 * Checks how line numbers are carried between two branches' versions of a file by way of their
 * merge base. A line on A is taken back to its merge-base line and from there forward to B, using
 * each branch's diff hunks. The same hunks show which edits meet in the merge base and so
 * conflict, and which stand alone. The edits are made to a 30-line file, so that the expected
 * numbers can be worked out by hand.
 */
#include "mapping/cross_branch_mapper.h"

#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/numbered_lines.h"

namespace rerev::mapping {
namespace {

using testing::GitRepo;
using testing::numberedLines;

// Replaces lines [from, to] of the 30-line base with `with` on a new branch.
std::string replaced(int from, int to, const std::string& with) {
  // The new text may have a different number of lines than it replaces; the lines after it keep
  // their base text either way.
  return numberedLines(1, from - 1) + with + numberedLines(to + 1, 30);
}

// Both branches start at the base commit on main and then get one commit each, so that commit is
// their merge base.
struct TwoBranches {
  GitRepo repo = GitRepo::create();
  std::string base;
  TwoBranches(const std::string& contentA, const std::string& contentB) {
    base = repo.commitFile("f.txt", numberedLines(1, 30), "base");
    repo.branch("a");
    repo.branch("b");
    commitOn("a", contentA);
    commitOn("b", contentB);
    repo.checkout("main");
  }
  // A branch whose file stays as in the base still gets a commit of its own.
  void commitOn(const std::string& branch, const std::string& content) {
    repo.checkout(branch);
    // Committing f.txt with its old content would leave git nothing to commit, so another file is
    // used.
    if (content == numberedLines(1, 30)) {
      repo.commitFile(branch + "-only.txt", "x\n", "other file on " + branch);
    } else {
      repo.commitFile("f.txt", content, "on " + branch);
    }
  }
  CrossBranchMapper mapper() const {
    auto m = newCrossBranchMapper(Context::background(), repo.root(), "a", "b", "f.txt");
    EXPECT_TRUE(m) << m.error().text();
    return std::move(*m);
  }
};

TEST(CrossBranch, ConflictTypes) {
  // The edited ranges are inclusive, and the conflict is the part they share: 10-12 against 11-15
  // gives 11-12. In these cases one shared line is "same_line", two are "adjacent" and seven are
  // "overlap".
  struct Case {
    int aFrom, aTo, bFrom, bTo;
    int64_t mbStart, mbEnd;
    const char* type;
  };
  const Case cases[] = {
      {10, 12, 12, 15, 12, 12, "same_line"},
      {10, 12, 11, 15, 11, 12, "adjacent"},
      {10, 20, 12, 18, 12, 18, "overlap"},
  };
  for (const Case& c : cases) {
    auto editLines = [](int from, int to, const char* tag) {
      std::string text;
      for (int i = from; i <= to; ++i) text += std::string(tag) + " " + std::to_string(i) + "\n";
      return text;
    };
    TwoBranches t(replaced(c.aFrom, c.aTo, editLines(c.aFrom, c.aTo, "A")),
                  replaced(c.bFrom, c.bTo, editLines(c.bFrom, c.bTo, "B")));
    auto m = t.mapper();
    EXPECT_EQ(m.mergeBase(), t.base);
    auto conflicts = m.detectConflicts();
    ASSERT_EQ(conflicts.size(), 1u) << c.type;
    EXPECT_EQ(conflicts[0].mergeBaseStart, c.mbStart);
    EXPECT_EQ(conflicts[0].mergeBaseEnd, c.mbEnd);
    // Each edit keeps its number of lines, so branch lines and merge-base lines have the same
    // numbers here.
    EXPECT_EQ(conflicts[0].branchAStart, c.mbStart);
    EXPECT_EQ(conflicts[0].branchBEnd, c.mbEnd);
    EXPECT_EQ(conflicts[0].type, c.type);
    auto [changesA, changesB] = m.getNonConflictingChanges();
    // An edit reported as a conflict must not be listed again as a change of its own.
    EXPECT_TRUE(changesA.empty());
    EXPECT_TRUE(changesB.empty());
  }
}

TEST(CrossBranch, InsertionAgainstEditIsNoConflict) {
  // A inserts two lines after merge-base line 12; B edits lines 12-13.
  TwoBranches t(numberedLines(1, 12) + "ins 1\nins 2\n" + numberedLines(13, 30), replaced(12, 13, "B 12\nB 13\n"));
  auto m = t.mapper();
  EXPECT_TRUE(m.detectConflicts().empty());
  auto [changesA, changesB] = m.getNonConflictingChanges();
  ASSERT_EQ(changesA.size(), 1u);
  EXPECT_EQ(changesA[0], (NonConflictingChange{"A", 12, 12, 13, 14, true, false}));
  ASSERT_EQ(changesB.size(), 1u);
  EXPECT_EQ(changesB[0], (NonConflictingChange{"B", 12, 13, 12, 13, false, false}));
  // A line inside A's insertion maps to the B line of the merge-base line it follows.
  EXPECT_EQ(m.mapBranchAToBranchB(13), 12);
  // Past the two inserted lines, A's 15 is merge-base 13, and B's edit keeps the line count, so it
  // stays 13. In the same way 20 becomes 18.
  EXPECT_EQ(m.mapBranchAToBranchB(15), 13);
  EXPECT_EQ(m.mapBranchAToBranchB(20), 18);
}

TEST(CrossBranch, MapsLinesThroughMergeBase) {
  // A deletes lines 1-5; B inserts 30 lines at the top: a shift well past 20 lines.
  std::string top;
  for (int i = 0; i < 30; ++i) top += "top " + std::to_string(i) + "\n";
  TwoBranches t(numberedLines(6, 30), top + numberedLines(1, 30));
  auto m = t.mapper();
  // A's line 1 stands where the deleted lines were: merge-base line 1 maps onto it first.
  EXPECT_EQ(m.mapBranchAToBranchB(1), 31);
  EXPECT_EQ(m.mapBranchAToBranchB(2), 37);   // merge-base 7
  EXPECT_EQ(m.mapBranchAToBranchB(25), 60);  // merge-base 30
  // The ends are given in reverse: 25 maps to 60 and 2 to 37, and the result comes back with the
  // smaller first.
  EXPECT_EQ(m.mapRangeBranchAToBranchB(25, 2), (std::pair<int64_t, int64_t>{37, 60}));
  // And back: B's line 100 (merge-base 70, past the end) maps to A's line 65.
  auto back = newCrossBranchMapper(Context::background(), t.repo.root(), "b", "a", "f.txt");
  ASSERT_TRUE(back);
  // Lines past the end are shifted like the others and not cut off: 100 - 30 = 70, then 70 - 5 =
  // 65.
  EXPECT_EQ(back->mapBranchAToBranchB(100), 65);
  EXPECT_EQ(back->mapBranchAToBranchB(40), 5);
}

TEST(CrossBranch, UnchangedFileMapsToItself) {
  TwoBranches t(numberedLines(1, 30), numberedLines(1, 30));
  auto m = newCrossBranchMapper(Context::background(), t.repo.root(), "a", "b", "f.txt");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->mapperA().hunks().empty());
  EXPECT_TRUE(m->mapperB().hunks().empty());
  EXPECT_EQ(m->mapBranchAToBranchB(17), 17);
  EXPECT_TRUE(m->detectConflicts().empty());
  auto [changesA, changesB] = m->getNonConflictingChanges();
  EXPECT_TRUE(changesA.empty());
  EXPECT_TRUE(changesB.empty());
}

TEST(CrossBranch, Errors) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("f.txt", "a\n", "base");
  // An orphan branch shares no commit with main, so git finds no merge base and exits with status
  // 1.
  repo.git({"checkout", "--orphan", "lonely"});
  repo.commitFile("g.txt", "b\n", "unrelated");
  auto none = newCrossBranchMapper(Context::background(), repo.root(), "main", "lonely", "f.txt");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "failed to get merge-base between main and lonely: exit status 1");
  EXPECT_TRUE(none.error().is(ErrorKind::kExit));

  auto unknown = newCrossBranchMapper(Context::background(), repo.root(), "main", "nope", "f.txt");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text().rfind("failed to get merge-base between main and nope: ", 0), 0u);

  // Counts the commands and passes them on to the real git. A count of zero at the end shows that
  // "--all" was refused before git could read it as an option.
  int runs = 0;
  git::GitRunner counting = [&](const Context& ctx, const git::GitCommand& cmd, RunResult* partial) {
    ++runs;
    return git::systemGitRunner()(ctx, cmd, partial);
  };
  auto option = newCrossBranchMapper(Context::background(), repo.root(), "--all", "main", "f.txt", counting);
  ASSERT_FALSE(option);
  EXPECT_EQ(option.error().text().rfind("failed to get merge-base between --all and main: ", 0), 0u);
  EXPECT_EQ(runs, 0);
}

TEST(CrossBranch, FileMissingOnOneSide) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("keep.txt", "k\n", "base");
  repo.branch("a");
  repo.checkout("a");
  repo.commitFile("f.txt", "1\n2\n3\n", "add on a");
  repo.checkout("main");
  auto m = newCrossBranchMapper(Context::background(), repo.root(), "a", "main", "f.txt");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->mapperA().hunks(), (std::vector<DiffHunk>{{0, 0, 1, 3}}));
  EXPECT_TRUE(m->mapperB().hunks().empty());
  EXPECT_EQ(m->mapBranchAToBranchB(2), 1);
}

}  // namespace
}  // namespace rerev::mapping
