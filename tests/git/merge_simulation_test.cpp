/*
 * Exercises the temporary merge attributes override and the throwaway merge built for conflict
 * checks, on real repositories. The override tests pass an action that looks at
 * .git/info/attributes while the block is in place, then compare the file again once the call has
 * returned. The simulation tests start from divergedRepo, note the temporary entries beforehand,
 * and afterwards check that worktrees, attributes and temporary folders are as they were. A
 * conflict is a successful answer with clean set to false; an error means that the simulation
 * itself could not be done.
 */
#include "git/merge_simulation.h"

#include <gtest/gtest.h>

#include "common/file_ops.h"
#include "common/text.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace rerev::git {
namespace {

using testing::GitRepo;
using testing::tempEntries;

// The other tests compare the file with the constant itself, so a changed block would pass them;
// the fixed length makes such a change show.
TEST(PlainTextMergeDriverTest, BlockHasFiftyNineBytes) { EXPECT_EQ(kPlainTextMergeOverride.size(), 59u); }

TEST(PlainTextMergeDriverTest, NoAttributesFileLeavesNoneBehind) {
  GitRepo repo = GitRepo::create();
  const std::string attributes = repo.path(".git/info/attributes");
  // With the whole info folder gone, the call has to create the folder as well as the file.
  repo.remove(".git/info");
  std::string seen;
  auto r = withPlainTextMergeDriver(Context::background(), repo.root(), [&]() -> Result<std::string> {
    seen = fs::readFile(attributes).value_or("<missing>");
    auto info = fs::stat(attributes);
    // The mode can be read only inside the action, since the file is gone once the call returns.
    EXPECT_TRUE(info && info->mode == 0600);
    return "action output";
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "action output");
  EXPECT_EQ(seen, std::string(kPlainTextMergeOverride));
  // lstat does not follow links, so even a dangling link left at this path would count as a
  // leftover.
  EXPECT_FALSE(fs::lstat(attributes));
}

TEST(PlainTextMergeDriverTest, OldBytesComeBackExactly) {
  GitRepo repo = GitRepo::create();
  const std::string attributes = repo.path(".git/info/attributes");
  const std::string old = "*.json merge=zenk\n*.lock binary";  // last line without a line end
  ASSERT_TRUE(fs::mkdirAllByPath(repo.path(".git/info"), 0755));
  ASSERT_TRUE(fs::writeFileByPath(attributes, old, 0644));
  std::string seen;
  auto r = withPlainTextMergeDriver(Context::background(), repo.root(), [&]() -> Result<std::string> {
    seen = fs::readFile(attributes).value_or("");
    // The action fails on purpose: the old bytes must come back on this path too, and the action's
    // error must arrive without added text.
    return fail("merge failed");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "merge failed");
  // One line end is put between the old text and the block. Without it the block's first line
  // would run on from "*.lock binary" and spoil both rules.
  EXPECT_EQ(seen, old + "\n" + std::string(kPlainTextMergeOverride));
  EXPECT_EQ(fs::readFile(attributes).value(), old);
}

TEST(PlainTextMergeDriverTest, SetupFailureSkipsTheAction) {
  testing::isolateGitEnvironment();
  testing::TempDir notARepo;
  bool ran = false;
  std::string printed;
  auto r = withPlainTextMergeDriver(Context::background(), notARepo.path(), [&] {
    ran = true;
    return gitOutputAllowFailure(Context::background(), notARepo.path(), {"status"}, printed);
  });
  ASSERT_FALSE(r);
  // The text is git's bare exit status, with no command in front, and the action's own "status"
  // command never gets to run.
  EXPECT_EQ(r.error().text(), "exit status 128");
  EXPECT_EQ(printed, "");
  EXPECT_FALSE(ran);
}

TEST(PlainTextMergeDriverTest, UnreadableAttributesFileSkipsTheAction) {
  GitRepo repo = GitRepo::create();
  // The attributes path is a directory: reading it fails with "is a directory".
  ASSERT_TRUE(fs::mkdirAllByPath(repo.path(".git/info/attributes"), 0755));
  bool ran = false;
  auto r = withPlainTextMergeDriver(Context::background(), repo.root(), [&]() -> Result<std::string> {
    ran = true;
    return "";
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read " + repo.path(".git/info/attributes") + ": is a directory");
  EXPECT_FALSE(ran);
  // A failed read must leave what stands at the path alone, so the directory is still there.
  EXPECT_TRUE(fs::stat(repo.path(".git/info/attributes"))->isDir());
}

TEST(PlainTextMergeDriverTest, OverrideBeatsAConfiguredDriver) {
  GitRepo repo = GitRepo::create();
  // A driver that always "resolves" to its own text.
  repo.git({"config", "merge.always.driver", "echo resolved > %A"});
  // Git gives info/attributes precedence over .gitattributes, which is what lets the override win
  // against this rule.
  repo.write(".gitattributes", "*.txt merge=always\n");
  repo.commitFile("a.txt", "base\n", "base");
  repo.git({"checkout", "-q", "-b", "theirs"});
  repo.commitFile("a.txt", "theirs\n", "theirs");
  repo.checkout("main");
  // Both branches change the only line of a.txt. With the configured driver the merge would
  // succeed and leave "resolved"; with the plain text merge it must stop with markers.
  repo.commitFile("a.txt", "ours\n", "ours");

  auto merge = withPlainTextMergeDriver(Context::background(), 
      repo.root(), [&] { return gitOutputAllowFailure(Context::background(), repo.root(), {"merge", "--no-edit", "--no-commit", "theirs"}); });
  EXPECT_FALSE(merge);
  EXPECT_TRUE(contains(repo.read("a.txt"), "<<<<<<< "));
  repo.git({"merge", "--abort"});
}

// ours and theirs branch from one base; `conflict` decides whether they touch the same line.
GitRepo divergedRepo(bool conflict) {
  GitRepo repo = GitRepo::create();
  repo.write("a.txt", "1\n2\n3\n");
  repo.write("b.txt", "b\n");
  repo.commitAll("base");
  repo.git({"checkout", "-q", "-b", "theirs"});
  // In the clean case theirs adds a line at the end and ours one at the start, so the edits to "1
  // 2 3" do not overlap and merge into "ours 1 2 3 theirs".
  repo.write("a.txt", conflict ? "1\ntheirs\n3\n" : "1\n2\n3\ntheirs\n");
  repo.write("b.txt", "b theirs\n");
  repo.commitAll("theirs");
  repo.checkout("main");
  repo.write("a.txt", conflict ? "1\nours\n3\n" : "ours\n1\n2\n3\n");
  // In the clean case ours keeps the base text of b.txt, so git simply takes the change from
  // theirs.
  repo.write("b.txt", conflict ? "b ours\n" : "b\n");
  repo.commitAll("ours");
  return repo;
}

TEST(DisposableMergeSimulationTest, CleanMergeTouchesNothing) {
  GitRepo repo = divergedRepo(false);
  repo.write("local.txt", "untracked user file\n");
  std::string head = repo.revParse("HEAD");
  // The entries are compared before and after rather than expected to be none, so leftovers of
  // other runs do not fail the test.
  auto before = tempEntries("zenk-task-sync-");
  auto sim = disposableMergeSimulation(Context::background(), repo.root(), "main", "theirs");
  ASSERT_TRUE(sim) << sim.error().text();
  EXPECT_TRUE(sim->clean);
  EXPECT_TRUE(sim->conflictFiles.empty());
  EXPECT_EQ(repo.revParse("HEAD"), head);
  EXPECT_EQ(trimSpace(repo.git({"status", "--porcelain"})), "?? local.txt");
  EXPECT_EQ(repo.worktrees().size(), 1u);
  EXPECT_EQ(tempEntries("zenk-task-sync-"), before);
  // Linked worktrees share the info/attributes of the main repository, so an override left over
  // from the temporary worktree would show here.
  EXPECT_FALSE(fs::lstat(repo.path(".git/info/attributes")));
}

TEST(DisposableMergeSimulationTest, ConflictsAreReportedAndCleanedUp) {
  GitRepo repo = divergedRepo(true);
  repo.git({"config", "merge.always.driver", "echo resolved > %A"});
  // The rule stands in the very file the override goes into. Both conflicts must still be
  // reported, and the file must hold just this line afterwards.
  repo.write(".git/info/attributes", "*.txt merge=always\n");
  auto before = tempEntries("zenk-task-sync-");
  auto sim = disposableMergeSimulation(Context::background(), repo.root(), "main", "theirs");
  ASSERT_TRUE(sim) << sim.error().text();
  EXPECT_FALSE(sim->clean);
  EXPECT_EQ(sim->conflictFiles, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(repo.worktrees().size(), 1u);
  EXPECT_EQ(tempEntries("zenk-task-sync-"), before);
  EXPECT_EQ(repo.read(".git/info/attributes"), "*.txt merge=always\n");
  EXPECT_EQ(trimSpace(repo.git({"status", "--porcelain"})), "");
}

TEST(DisposableMergeSimulationTest, InvalidOursGivesTheWrappedWorktreeError) {
  GitRepo repo = divergedRepo(false);
  auto before = tempEntries("zenk-task-sync-");
  auto sim = disposableMergeSimulation(Context::background(), repo.root(), "no-such-ref", "theirs");
  ASSERT_FALSE(sim);
  // The temporary path in the middle of the message varies, so only the text before it and the
  // text after it are checked.
  EXPECT_EQ(sim.error().text().rfind("git worktree add --detach ", 0), 0u) << sim.error().text();
  EXPECT_NE(sim.error().text().find(" no-such-ref failed: exit status 128\n"), std::string::npos) << sim.error().text();
  EXPECT_EQ(tempEntries("zenk-task-sync-"), before);
  EXPECT_EQ(repo.worktrees().size(), 1u);
}

TEST(DisposableMergeSimulationTest, OptionLikeRefsAreRefused) {
  GitRepo repo = divergedRepo(false);
  // Git would read "--orphan" and "--abort" as options of worktree add and merge instead of refs,
  // so either side is refused when it begins with a dash.
  EXPECT_FALSE(disposableMergeSimulation(Context::background(), repo.root(), "--orphan", "theirs"));
  auto sim = disposableMergeSimulation(Context::background(), repo.root(), "main", "--abort");
  ASSERT_FALSE(sim);
  EXPECT_EQ(sim.error().text(), "invalid ref \"--abort\": must not begin with \"-\"");
}

}  // namespace
}  // namespace rerev::git
