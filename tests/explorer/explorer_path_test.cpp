/*
 * Pins down the text rules for explorer paths: normalizing, finding the parent, testing
 * containment, building and splitting cache keys, and joining a path to its root. They work on
 * strings, so the names used here need not exist on disk.
 */
#include "explorer/explorer_path.h"

#include <gtest/gtest.h>

namespace rerev::explorer {
namespace {

TEST(NormalizeExplorerPathTest, Table) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {".", ""},
      {"/", ""},
      {"./", ""},
      {"..", ""},
      {"  src/app  ", "src/app"},
      {"src\\app\\main.ts", "src/app/main.ts"},
      {"./src//app/", "src/app"},
      {"/src/app", "src/app"},
      {"src/../lib", "lib"},
      {"../../secret", "secret"},
      {"a/./b/../c", "a/c"},
      {".hidden", ".hidden"},
      {"./.git", ".git"},
      {"//double", "double"},
  };
  // Segments are resolved from left to right and ".." at the top has no effect: "a/./b/../c" loses
  // b and gives "a/c", and "../../secret" becomes "secret". A leading dot in a name is kept.
  for (const auto& c : cases) EXPECT_EQ(normalizeExplorerPath(c.in), c.out) << "[" << c.in << "]";
}

TEST(ExplorerParentPathTest, Table) {
  EXPECT_EQ(explorerParentPath(""), "");
  EXPECT_EQ(explorerParentPath("file.txt"), "");
  EXPECT_EQ(explorerParentPath("a/b/c.txt"), "a/b");
  // The input is normalized first, so "./a/b/" is read as "a/b" and its parent is "a". The root is
  // its own parent.
  EXPECT_EQ(explorerParentPath("./a/b/"), "a");
}

TEST(IsExplorerPathWithinTest, Table) {
  EXPECT_TRUE(isExplorerPathWithin("", "anything/at/all"));
  EXPECT_TRUE(isExplorerPathWithin("src", "src"));
  EXPECT_TRUE(isExplorerPathWithin("src", "src/a.ts"));
  EXPECT_TRUE(isExplorerPathWithin("./src/", "src\\a.ts"));
  // Containment ends at a slash, so "srcx" is not within "src".
  EXPECT_FALSE(isExplorerPathWithin("src", "srcx/a.ts"));
  EXPECT_FALSE(isExplorerPathWithin("src/a", "src"));
  EXPECT_FALSE(isExplorerPathWithin("src", ""));
}

TEST(ExplorerCacheKeyTest, RoundTrip) {
  std::string key = explorerCacheKey("/ws", "src/a");
  // The explicit length is needed because the key has a NUL between root and path: 3 + 1 + 5 = 9
  // bytes. Without it the string would stop at "/ws".
  EXPECT_EQ(key, std::string("/ws\0src/a", 9));
  EXPECT_EQ(parseExplorerCacheKey(key), (std::pair<std::string, std::string>{"/ws", "src/a"}));
  EXPECT_EQ(parseExplorerCacheKey("/no-nul"), (std::pair<std::string, std::string>{"/no-nul", ""}));
  EXPECT_EQ(parseExplorerCacheKey(explorerCacheKey("/ws", "")), (std::pair<std::string, std::string>{"/ws", ""}));
}

TEST(ResolveExplorerAbsolutePathTest, Table) {
  EXPECT_EQ(resolveExplorerAbsolutePath("/ws/", "src/a").value(), "/ws/src/a");
  EXPECT_EQ(resolveExplorerAbsolutePath("/ws", "").value(), "/ws");
  // The path is normalized before it is joined, so the result stays below the root.
  EXPECT_EQ(resolveExplorerAbsolutePath("/ws", "../../etc/passwd").value(), "/ws/etc/passwd");
  EXPECT_EQ(resolveExplorerAbsolutePath("/ws/./x/..", "a").value(), "/ws/a");
  for (const std::string blank : {"", "   ", "\t\n"}) {
    auto r = resolveExplorerAbsolutePath(blank, "a");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "workspaceRoot is required");
  }
}

}  // namespace
}  // namespace rerev::explorer
