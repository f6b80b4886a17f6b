/*
 * Runs normalizeGitPath over a table of path and root pairs and compares each result with the text
 * it must give.
 */
#include "git/git_path.h"

#include <gtest/gtest.h>

namespace rerev::git {
namespace {

TEST(GitPath, Normalize) {
  struct Case {
    const char* path;
    const char* root;
    const char* want;
  };
  // "/repo/../other/b.txt" must come out as "/other/b.txt": the ".." counts before the root is
  // taken off.
  const Case cases[] = {
      {"a/b.txt", "/repo", "a/b.txt"},
      {"./a//b/../c.txt", "/repo", "a/c.txt"},
      {"/repo/a/b.txt", "/repo", "a/b.txt"},
      {"/repo/a/b.txt", "/repo/", "a/b.txt"},
      {"/repo", "/repo", "."},
      {"/other/b.txt", "/repo", "/other/b.txt"},
      {"/repo/../other/b.txt", "/repo", "/other/b.txt"},
      {"/repo/b.txt", "relative-root", "/repo/b.txt"},
      {"a\\b.txt", "/repo", "a/b.txt"},
      {"", "/repo", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeGitPath(c.path, c.root), c.want) << c.path << " in " << c.root;
}

}  // namespace
}  // namespace rerev::git
