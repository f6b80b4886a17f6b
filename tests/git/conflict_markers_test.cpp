/*
 * Checks how a three-way merge of a file's texts ends up in the worktree, with fixed conflict
 * labels, and how such markers are recognised again. One route takes the three texts as arguments,
 * the other reads them from the unmerged stages of the index; both are expected to give the same
 * text for the same input. The constants below supply that input and its result, so a change to
 * one must be carried through to the others. Temporary entries are listed before and after some
 * calls to show that none are left behind.
 */
#include "git/conflict_markers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/file_ops.h"
#include "common/text.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace rerev::git {
namespace {

using testing::GitRepo;
using testing::tempEntries;

// Enough common lines between the two changes that git keeps them apart.
const std::string kMiddle = "1\n2\n3\n4\n5\n6\n7\n8\n";
// The first and last lines are the changed ones: a becomes A or a1, e becomes E or e1, giving two
// conflicts around kMiddle. These strings are built at program start from top to bottom, so
// kMiddle has to stay above them.
const std::string kBase = "a\n" + kMiddle + "e\n";
const std::string kOurs = "A\n" + kMiddle + "E\n";
const std::string kTheirs = "a1\n" + kMiddle + "e1\n";
const std::string kTwoConflicts = "<<<<<<< Updated upstream\nA\n=======\na1\n>>>>>>> Stashed changes\n" + kMiddle +
                                  "<<<<<<< Updated upstream\nE\n=======\ne1\n>>>>>>> Stashed changes\n";

TEST(WriteConflictMarkersFromBlobsTest, TwoConflictsAreNoFailure) {
  GitRepo repo = GitRepo::create();
  // Taking the list now and comparing it later also works when entries with this prefix are
  // already there.
  auto before = tempEntries("zenk-three-way-conflict-");
  // The parent directory does not exist: the open of the folder fails, returned as it is.
  auto missingParent = writeConflictMarkersFromBlobs(Context::background(), repo.root(), "src/a.txt", kBase, kOurs, kTheirs);
  ASSERT_FALSE(missingParent);
  EXPECT_EQ(missingParent.error().text(), "open " + repo.path("src") + ": no such file or directory");

  auto st = writeConflictMarkersFromBlobs(Context::background(), repo.root(), "a.txt", kBase, kOurs, kTheirs);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(repo.read("a.txt"), kTwoConflicts);
  EXPECT_TRUE(worktreeFileHasConflictMarkers(repo.root(), "a.txt"));
  EXPECT_EQ(tempEntries("zenk-three-way-conflict-"), before);
}

TEST(WriteConflictMarkersFromBlobsTest, CleanMergeIsWrittenToo) {
  GitRepo repo = GitRepo::create();
  repo.write("a.txt", "old\n");
  // Ours changes the first line and theirs the last, so both edits are taken without a conflict;
  // the result still has to replace "old".
  auto st = writeConflictMarkersFromBlobs(Context::background(), repo.root(), "a.txt", kBase, "A\n" + kMiddle + "e\n", "a\n" + kMiddle + "e1\n");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(repo.read("a.txt"), "A\n" + kMiddle + "e1\n");
}

TEST(WriteConflictMarkersFromBlobsTest, TheFileIsReplacedWholeKeepingItsMode) {
  GitRepo repo = GitRepo::create();
  testing::TempDir outside;
  repo.write("run.sh", "old\n");
  ASSERT_EQ(::chmod(repo.path("run.sh").c_str(), 0755), 0);
  ASSERT_TRUE(writeConflictMarkersFromBlobs(Context::background(), repo.root(), "run.sh", kBase, kOurs, kTheirs));
  EXPECT_EQ(repo.read("run.sh"), kTwoConflicts);
  EXPECT_EQ(fs::lstat(repo.path("run.sh"))->mode, 0755u);
  // Nothing beside it.
  std::vector<std::string> names;
  auto entries = fs::readDir(repo.root());
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) names.push_back(e.name);
  // These two names alone show that no helper file stays next to the target; readDir returns them
  // sorted.
  EXPECT_EQ(names, (std::vector<std::string>{".git", "run.sh"}));
  // A folder that links outside is no way out.
  outside.write("a.txt", "outside\n");
  ASSERT_EQ(::symlink(outside.path().c_str(), repo.path("out").c_str()), 0);
  // The path is relative and has no "..", so it is refused for where the link leads, not for its
  // spelling.
  auto st = writeConflictMarkersFromBlobs(Context::background(), repo.root(), "out/a.txt", kBase, kOurs, kTheirs);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "unsafe conflict file path: out/a.txt");
  EXPECT_EQ(outside.read("a.txt"), "outside\n");
}

TEST(WriteConflictMarkersFromBlobsTest, UnsafePathsWriteNothing) {
  GitRepo repo = GitRepo::create();
  auto before = tempEntries("zenk-three-way-conflict-");
  testing::TempDir outside;
  // "a/../../x.txt" goes down one level and up two, so it ends above the root. The backslash
  // spelling is refused too, although on POSIX it is an ordinary file name.
  for (const std::string& bad : {outside.file("abs.txt"), std::string("../escape.txt"), std::string("a/../../x.txt"),
                                std::string("a\\..\\b.txt")}) {
    auto st = writeConflictMarkersFromBlobs(Context::background(), repo.root(), bad, kBase, kOurs, kTheirs);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().text(), "unsafe conflict file path: " + bad);
  }
  EXPECT_FALSE(fs::lstat(outside.file("abs.txt")));
  EXPECT_EQ(tempEntries("zenk-three-way-conflict-"), before);
}

TEST(WriteConflictMarkersFromBlobsTest, GitFailureWithoutOutputIsAnError) {
  testing::isolateGitEnvironment();
  auto st = writeConflictMarkersFromBlobs(Context::background(), "/nonexistent-rerev-dir", "a.txt", kBase, kOurs, kTheirs);
  ASSERT_FALSE(st);
  // The root folder cannot be entered, so the error comes from the attempt to start git there and
  // not from an exit status.
  EXPECT_EQ(st.error().text(), "chdir /nonexistent-rerev-dir: no such file or directory");
}

// The cases place the limit between 127 and 128: with output, 0, 1 and 127 are accepted, while 128
// and 200 are errors. Status 3 is below the limit but fails because nothing was printed.
TEST(WriteConflictMarkersFromBlobsTest, ExitStatusRules) {
  testing::TempDir root;
  struct Case {
    std::string script;
    std::string error;  // "" when the output is accepted
  } cases[] = {
      {"echo merged; exit 0\n", ""},
      {"echo merged; exit 1\n", ""},
      {"echo merged; exit 127\n", ""},
      {"echo merged; exit 128\n", "exit status 128"},
      {"echo merged; exit 200\n", "exit status 200"},
      {"exit 3\n", "exit status 3"},
  };
  for (const auto& c : cases) {
    // The file is reset in each round, so finding "before" after a failure proves that this round
    // wrote nothing to it.
    ASSERT_TRUE(fs::writeFileByPath(root.file("a.txt"), "before\n", 0644));
    // The script stands in for git, so a plain temporary folder is enough as the root.
    testing::FakeGit fake(c.script);
    auto st = writeConflictMarkersFromBlobs(Context::background(), root.path(), "a.txt", kBase, kOurs, kTheirs);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << c.script << st.error().text();
      EXPECT_EQ(fs::readFile(root.file("a.txt")).value(), "merged\n");
    } else {
      ASSERT_FALSE(st) << c.script;
      EXPECT_EQ(st.error().text(), c.error);
      EXPECT_EQ(fs::readFile(root.file("a.txt")).value(), "before\n");
    }
  }
}

// A repository with a.txt unmerged after a conflicting merge of "theirs" into main.
GitRepo conflictedRepo() {
  GitRepo repo = GitRepo::create();
  repo.commitFile("a.txt", kBase, "base");
  // Theirs changes this file and main deletes it, so after the merge the index has a base and a
  // theirs stage for it but no ours stage.
  repo.write("gone.txt", "x\n");
  repo.commitAll("gone");
  repo.git({"checkout", "-q", "-b", "theirs"});
  repo.write("a.txt", kTheirs);
  repo.write("gone.txt", "changed on theirs\n");
  repo.commitAll("theirs");
  repo.checkout("main");
  repo.write("a.txt", kOurs);
  repo.remove("gone.txt");
  repo.commitAll("ours");
  // The merge must stop on conflicts. A gtest ASSERT returns without a value, so it could not
  // stand in a function that returns a GitRepo; EXPECT can.
  EXPECT_FALSE(repo.tryGit({"merge", "theirs"}).ok());
  return repo;
}

TEST(WriteConflictMarkersFromIndexTest, UsesTheThreeStagesWithFixedLabels) {
  GitRepo repo = conflictedRepo();
  auto before = tempEntries("zenk-stash-conflict-");
  // Overwriting the worktree file shows that the texts come from the index, as this line could not
  // yield the expected markers.
  repo.write("a.txt", "whatever the merge left\n");
  auto st = writeConflictMarkersFromIndex(Context::background(), repo.root(), "a.txt");
  ASSERT_TRUE(st) << st.error().text();
  // The labels are the same as on the other route, not the "HEAD" and "theirs" that the merge
  // itself would write.
  EXPECT_EQ(repo.read("a.txt"), kTwoConflicts);
  EXPECT_EQ(tempEntries("zenk-stash-conflict-"), before);
}

TEST(WriteConflictMarkersFromIndexTest, MissingStageFails) {
  GitRepo repo = conflictedRepo();
  auto st = writeConflictMarkersFromIndex(Context::background(), repo.root(), "gone.txt");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "missing unmerged index stages for gone.txt");
}

TEST(WorktreeFileHasConflictMarkersTest, Cases) {
  GitRepo repo = GitRepo::create();
  // An opening line must start with seven signs and a blank, and a separator and a closing line
  // must follow. "========= longer" still passes as the separator, while opening signs in the
  // middle of a line do not count.
  struct Case {
    std::string content;
    bool expected;
  } cases[] = {
      {kTwoConflicts, true},
      {"<<<<<<< Updated upstream\r\nA\r\n=======\r\nB\r\n>>>>>>> Stashed changes\r\n", true},
      {"x\n<<<<<<<\nA\n=======\nB\n>>>>>>> theirs\n", false},  // no blank after the opening signs
      {"<<<<<<< a\nA\n=======\nB\n", false},
      {"<<<<<<< a\nA\n>>>>>>> b\n", false},
      {"text <<<<<<< a\n=======\n>>>>>>> b\n", false},
      {"<<<<<<< a\n========= longer\n>>>>>>> b\n", true},
      {"", false},
  };
  for (const auto& c : cases) {
    repo.write("f.txt", c.content);
    EXPECT_EQ(worktreeFileHasConflictMarkers(repo.root(), "f.txt"), c.expected) << c.content;
  }
  // A missing file counts as having no markers, not as an error.
  EXPECT_FALSE(worktreeFileHasConflictMarkers(repo.root(), "missing.txt"));
  // The file exists with markers, but the guard refuses the spellings.
  repo.write("sub/x.txt", kTwoConflicts);
  repo.write("x.txt", kTwoConflicts);
  EXPECT_TRUE(worktreeFileHasConflictMarkers(repo.root(), "sub/x.txt"));
  // This spelling resolves to x.txt inside the repository and is refused all the same, as is the
  // absolute path below.
  EXPECT_FALSE(worktreeFileHasConflictMarkers(repo.root(), "sub/../x.txt"));
  EXPECT_FALSE(worktreeFileHasConflictMarkers(repo.root(), repo.path("x.txt")));
}

}  // namespace
}  // namespace rerev::git
