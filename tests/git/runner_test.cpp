#include "git/runner.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/git_repo.h"

namespace rerev {
namespace {

using testing::GitRepo;

TEST(GitRunnerTest, OutputCombinesStreamsAndWrapsFailures) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("a.txt", "one\n", "first");

  GitResult okRun = gitOutput(repo.root(), {"rev-parse", "--abbrev-ref", "HEAD"});
  ASSERT_TRUE(okRun.ok());
  EXPECT_EQ(okRun.out, "main\n");

  GitResult bad = gitOutput(repo.root(), {"rev-parse", "--verify", "nope"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.out, "fatal: Needed a single revision\n");
  EXPECT_EQ(bad.err->text(), "git rev-parse --verify nope failed: exit status 128\nfatal: Needed a single revision\n");
  // The process error stays reachable in the chain.
  EXPECT_TRUE(bad.err->is(ErrorKind::kExit));
  EXPECT_EQ(bad.err->exitCode(), 128);
}

TEST(GitRunnerTest, AllowFailureRunnersReturnTheProcessErrorItself) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("a.txt", "one\n", "first");

  GitResult combined = gitOutputAllowFailure(repo.root(), {"rev-parse", "--verify", "nope"});
  ASSERT_FALSE(combined.ok());
  EXPECT_EQ(combined.err->text(), "exit status 128");
  EXPECT_EQ(combined.out, "fatal: Needed a single revision\n");

  GitResult stdoutOnly = gitStdoutAllowFailure(repo.root(), {"rev-parse", "--verify", "nope"});
  ASSERT_FALSE(stdoutOnly.ok());
  EXPECT_EQ(stdoutOnly.err->text(), "exit status 128");
  EXPECT_EQ(stdoutOnly.out, "");
}

TEST(GitRunnerTest, BytesRunnerKeepsExactBytes) {
  GitRepo repo = GitRepo::create();
  const std::string content("a\r\nb\0c\xff\n", 9);
  repo.commitFile("bin.dat", content, "binary");
  GitResult r = gitBytesAllowFailure(repo.root(), {"show", "HEAD:bin.dat"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out, content);
}

TEST(GitRunnerTest, StdoutRunnerKeepsWarningsOutOfData) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("a.txt", "one\n", "first");
  repo.git({"tag", "twin"});
  repo.git({"branch", "twin"});
  // "warning: refname 'twin' is ambiguous." goes to stderr.
  GitResult combined = gitOutput(repo.root(), {"rev-parse", "twin"});
  ASSERT_TRUE(combined.ok());
  EXPECT_NE(combined.out.find("ambiguous"), std::string::npos);

  GitResult data = gitStdout(repo.root(), {"rev-parse", "twin"});
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data.out, repo.revParse("HEAD") + "\n");

  GitResult bad = gitStdout(repo.root(), {"rev-parse", "--verify", "nope"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err->text(), "git rev-parse --verify nope failed: exit status 128\nfatal: Needed a single revision\n");
}

TEST(GitRunnerTest, MissingDirectoryIsAStartFailure) {
  testing::isolateGitEnvironment();
  GitResult r = gitOutput("/nonexistent-rerev-dir", {"status"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->text(), "git status failed: chdir /nonexistent-rerev-dir: no such file or directory\n");
  EXPECT_FALSE(r.err->is(ErrorKind::kExit));
}

TEST(GitRunnerTest, NoPromptRunnerTurnsPromptsOffAndGivesNoInput) {
  GitRepo repo = GitRepo::create();
  ::unsetenv("GIT_TERMINAL_PROMPT");
  const std::vector<std::string> showPrompt{"-c", "alias.showprompt=!printenv GIT_TERMINAL_PROMPT || true",
                                            "showprompt"};
  EXPECT_EQ(gitOutput(repo.root(), showPrompt).out, "");
  EXPECT_EQ(gitOutputNoPrompt(repo.root(), showPrompt).out, "0\n");
  // Standard input is empty: a command that reads it ends at once.
  GitResult readsInput = gitOutputNoPrompt(repo.root(), {"-c", "alias.readin=!cat", "readin"});
  EXPECT_TRUE(readsInput.ok());
  EXPECT_EQ(readsInput.out, "");
  ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
}

}  // namespace
}  // namespace rerev
