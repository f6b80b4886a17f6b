/*
 * Checks the guards that text passes before it is used as a file path or a git argument. Paths are
 * joined to a worktree root by their text, refs must not look like options, and branch names are
 * checked inside a real repository.
 */
#include "git/worktree_path.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "git/ref_guard.h"
#include "support/git_repo.h"

namespace rerev::git {
namespace {

TEST(WorktreeFilePathTest, RefusesAbsoluteAndDotDotSegments) {
  // A backslash separates segments too, and a ".." segment is refused even where the path would
  // stay inside the root, as in "a/../b".
  for (const std::string bad : {"..", "../a", "a/../b", "a/..", "a\\..\\b", "..\\a", "/etc/passwd", "/"}) {
    EXPECT_FALSE(worktreeFilePath("/repo", bad)) << bad;
  }
}

TEST(WorktreeFilePathTest, AcceptsRelativePaths) {
  // Only a whole ".." segment is refused, so "a..b" and "..." pass. A leading "./" is dropped from
  // the result.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"src/a.ts", "/repo/src/a.ts"},
      {"a..b/c", "/repo/a..b/c"},
      {"...", "/repo/..."},
      {"./x", "/repo/x"},
      {".hidden/.x", "/repo/.hidden/.x"},
  };
  for (const auto& c : cases) {
    auto p = worktreeFilePath("/repo", c.in);
    ASSERT_TRUE(p) << c.in;
    EXPECT_EQ(*p, c.out);
  }
}

TEST(RefGuardTest, RefArguments) {
  EXPECT_TRUE(checkRefArgument("main"));
  EXPECT_TRUE(checkRefArgument(":1"));
  EXPECT_TRUE(checkRefArgument(""));
  // Git would take a leading dash as the start of an option.
  auto bad = checkRefArgument("--upload-pack=x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid ref \"--upload-pack=x\": must not begin with \"-\"");
}

TEST(RefGuardTest, BranchNames) {
  testing::GitRepo repo = testing::GitRepo::create();
  for (const std::string good : {"main", "feature/x", "zenk/task-42", "origin/main", "a-b"}) {
    EXPECT_TRUE(checkBranchName(Context::background(), repo.root(), good)) << good;
  }
  for (const std::string bad : {"", "-x", "+x", "^x", "a:b", "a*", "a..b", "x y", "a.lock", "HEAD", "a~1", "a\\b"}) {
    auto st = checkBranchName(Context::background(), repo.root(), bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().text(), "invalid branch name " + quote(bad));
  }
}

}  // namespace
}  // namespace rerev::git
