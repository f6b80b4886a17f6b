/*
 * Runs real git in fresh repositories and checks what the runner functions hand back: the text on
 * success, the error on failure, and the output left in the caller's buffer. The plain runners put
 * the command line and git's output into the error text, while the AllowFailure ones return the
 * bare process error and leave the output to the out parameter. Further cases cover the
 * environment and input that a command is given. The last one covers groups, whose commands are
 * started first and waited for later by the index that start returned.
 */
#include "git/runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "common/text.h"
#include "git/git_group.h"
#include "support/fake_git.h"
#include "support/git_repo.h"

namespace rerev::git {
namespace {

using testing::GitRepo;

TEST(GitRunnerTest, OutputCombinesStreamsAndWrapsFailures) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("a.txt", "one\n", "first");

  auto okRun = gitOutput(Context::background(), repo.root(), {"rev-parse", "--abbrev-ref", "HEAD"});
  ASSERT_TRUE(okRun);
  EXPECT_EQ(*okRun, "main\n");

  std::string printed;
  // The last argument receives git's output even when the call fails, since the returned value
  // then holds only the error.
  auto bad = gitOutput(Context::background(), repo.root(), {"rev-parse", "--verify", "nope"}, printed);
  ASSERT_FALSE(bad);
  EXPECT_EQ(printed, "fatal: Needed a single revision\n");
  EXPECT_EQ(bad.error().text(), "git rev-parse --verify nope failed: exit status 128\nfatal: Needed a single revision\n");
  // The process error stays reachable in the chain.
  EXPECT_TRUE(bad.error().is(ErrorKind::kExit));
  EXPECT_EQ(bad.error().exitCode(), 128);
}

TEST(GitRunnerTest, AllowFailureRunnersReturnTheProcessErrorItself) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("a.txt", "one\n", "first");

  std::string combinedOut;
  auto combined = gitOutputAllowFailure(Context::background(), repo.root(), {"rev-parse", "--verify", "nope"}, combinedOut);
  ASSERT_FALSE(combined);
  EXPECT_EQ(combined.error().text(), "exit status 128");
  EXPECT_EQ(combinedOut, "fatal: Needed a single revision\n");

  // Begins non-empty so that the check for "" shows the runner overwrites the buffer. Git's
  // message went to standard error, which this variant leaves out.
  std::string stdoutOut = "stale";
  auto stdoutOnly = gitStdoutAllowFailure(Context::background(), repo.root(), {"rev-parse", "--verify", "nope"}, stdoutOut);
  ASSERT_FALSE(stdoutOnly);
  EXPECT_EQ(stdoutOnly.error().text(), "exit status 128");
  EXPECT_EQ(stdoutOut, "");
}

TEST(GitRunnerTest, BytesRunnerKeepsExactBytes) {
  GitRepo repo = GitRepo::create();
  // The length 9 counts the eight written characters and the literal's closing NUL, so there is a
  // NUL in the middle and another after the final newline. Without a length the string would end
  // at the first NUL, after four characters.
  const std::string content("a\r\nb\0c\xff\n", 9);
  repo.commitFile("bin.dat", content, "binary");
  auto r = gitBytesAllowFailure(Context::background(), repo.root(), {"show", "HEAD:bin.dat"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, content);
}

TEST(GitRunnerTest, StdoutRunnerKeepsWarningsOutOfData) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("a.txt", "one\n", "first");
  // The tag and the branch name the same commit, so the expected hash holds whichever of them git
  // picks.
  repo.git({"tag", "twin"});
  repo.git({"branch", "twin"});
  // "warning: refname 'twin' is ambiguous." goes to stderr.
  auto combined = gitOutput(Context::background(), repo.root(), {"rev-parse", "twin"});
  ASSERT_TRUE(combined);
  EXPECT_NE(combined->find("ambiguous"), std::string::npos);

  auto data = gitStdout(Context::background(), repo.root(), {"rev-parse", "twin"});
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, repo.revParse("HEAD") + "\n");

  std::string printed = "stale";
  auto bad = gitStdout(Context::background(), repo.root(), {"rev-parse", "--verify", "nope"}, printed);
  ASSERT_FALSE(bad);
  // The error text still quotes standard error, although the buffer gets standard output alone and
  // so ends up empty.
  EXPECT_EQ(bad.error().text(), "git rev-parse --verify nope failed: exit status 128\nfatal: Needed a single revision\n");
  EXPECT_EQ(printed, "");
}

// Which git commands keep the daemon's credential variables: those that may run a
// content merge, whose merge driver reads the structured-sync database.
TEST(GitRunnerTest, OnlyCommandsThatMergeKeepTheCredentials) {
  // The table fixes how the subcommand is found. Global options and their values are skipped, so
  // in "-c merge diff" the command is diff. For stash the action itself must be pop or apply, not
  // a later word as in "push -m apply". For checkout, -m counts only before "--", because after it
  // comes a path.
  struct Case {
    std::vector<std::string> args;
    bool merges;
  } cases[] = {
      {{"merge", "--no-edit", "origin/main"}, true},
      {{"--literal-pathspecs", "-c", "core.x=1", "-C", "d", "pull", "--ff"}, true},
      {{"rebase", "main"}, true},
      {{"cherry-pick", "c1"}, true},
      {{"merge-tree", "--write-tree", "a", "b"}, true},
      {{"stash", "pop", "--index"}, true},
      {{"stash", "-q", "apply"}, true},
      {{"stash", "push", "-m", "apply"}, false},
      {{"stash"}, false},
      {{"checkout", "-m", "main"}, true},
      {{"checkout", "main", "--", "-m"}, false},
      {{"status", "--porcelain"}, false},
      {{"diff", "merge"}, false},
      {{"-c", "merge", "diff"}, false},
      {{"show", "HEAD:merge"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runsContentMerges(c.args), c.merges) << join(c.args, " ");
    RunOptions opts = gitRunOptions(GitCommand{"", c.args, OutputMode::kSeparate, {}});
    // The environment must follow the classification: a variable listed in unsetEnv is withheld
    // from git, so a merging command must not have it there.
    bool stripped = std::find(opts.unsetEnv.begin(), opts.unsetEnv.end(), "ZENK_DATABASE_URL") != opts.unsetEnv.end();
    EXPECT_EQ(stripped, !c.merges) << join(c.args, " ");
  }
}

TEST(GitRunnerTest, MissingDirectoryIsAStartFailure) {
  testing::isolateGitEnvironment();
  auto r = gitOutput(Context::background(), "/nonexistent-rerev-dir", {"status"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "git status failed: chdir /nonexistent-rerev-dir: no such file or directory\n");
  // Git never ran, so there is no exit status to report. The error kind is what separates this
  // from a command that ran and failed.
  EXPECT_FALSE(r.error().is(ErrorKind::kExit));
}

TEST(GitRunnerTest, NoPromptRunnerTurnsPromptsOffAndGivesNoInput) {
  GitRepo repo = GitRepo::create();
  ::unsetenv("GIT_TERMINAL_PROMPT");
  // An alias that begins with "!" is run by the shell, so printenv shows the environment git was
  // given. "|| true" turns its failure on an unset variable into a success with empty output.
  const std::vector<std::string> showPrompt{"-c", "alias.showprompt=!printenv GIT_TERMINAL_PROMPT || true",
                                            "showprompt"};
  // The "<failed>" fallback keeps a failed run from passing as the empty output expected here.
  EXPECT_EQ(gitOutput(Context::background(), repo.root(), showPrompt).value_or("<failed>"), "");
  EXPECT_EQ(gitOutputNoPrompt(Context::background(), repo.root(), showPrompt).value_or("<failed>"), "0\n");
  // Standard input is empty: a command that reads it ends at once.
  auto readsInput = gitOutputNoPrompt(Context::background(), repo.root(), {"-c", "alias.readin=!cat", "readin"});
  ASSERT_TRUE(readsInput);
  EXPECT_EQ(*readsInput, "");
  ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
}

// A group's commands give what the single runner gives for each of them, the system's
// and a fake's alike, whatever order they are waited for in.
TEST(GitRunnerTest, GroupsGiveWhatTheRunnerGives) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("a.txt", "one\n", "first");
  // Filled only by the second case, so one pass of three commands gives the size 3 checked after
  // the loop.
  std::vector<GitCommand> seen;
  struct Case {
    const char* name;
    GitGroups groups;
  };
  const std::vector<Case> cases = {{"system", systemGitGroups()},
                                   {"through a runner", gitGroupsThrough(testing::recordingGit(seen))}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto group = c.groups(Context::background());
    size_t top = group->start(GitCommand{repo.root(), {"rev-parse", "--show-toplevel"}});
    // Combined mode is needed for the check on printed.out below, because git writes this message
    // to standard error.
    size_t bad = group->start(GitCommand{repo.root(), {"rev-parse", "--verify", "nope"}, OutputMode::kCombined});
    size_t missing = group->start(GitCommand{repo.path("no-such-dir"), {"status"}});
    RunResult printed;
    // Waiting for the second command first shows that results are kept by index and not by
    // arrival. The output comes through the pointer, as a failed result carries only the error.
    auto failed = group->wait(bad, &printed);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "exit status 128");
    EXPECT_EQ(printed.out, "fatal: Needed a single revision\n");
    auto answered = group->wait(top);
    ASSERT_TRUE(answered) << answered.error().text();
    EXPECT_EQ(answered->out, repo.root() + "\n");
    auto notStarted = group->wait(missing);
    ASSERT_FALSE(notStarted);
    // There is no "git status failed:" prefix here: a group returns the process error itself, as
    // the AllowFailure runners do.
    EXPECT_EQ(notStarted.error().text(), "chdir " + repo.path("no-such-dir") + ": no such file or directory");
  }
  // The fake ran each command as it was started.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].args, (std::vector<std::string>{"rev-parse", "--show-toplevel"}));
  EXPECT_EQ(seen[2].args, std::vector<std::string>{"status"});
}

}  // namespace
}  // namespace rerev::git
