/*
 * Checks which merge policy a file path gets, from three sources: entries in the workspace's
 * .zenk/merge-policy.json, then a built-in table, then a catch-all fallback. The origin field of
 * each answer tells which source spoke, so most tests assert on it. Tests of the built-in rows
 * pass a root that does not exist or is empty, while the others write a policy file into a
 * temporary directory and query through a PathPolicies object.
 */
#include "merge/path_policy.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include "support/temp_dir.h"

namespace rerev::merge {
namespace {

struct PolicyCase {
  const char* path;
  const char* pattern;
  const char* classification;
  const char* resolver;
  bool sourceOfTruth;
  const char* origin;
};

TEST(PathPolicy, BuiltinTableAndFallback) {
  PathPolicies policies;
  const PolicyCase cases[] = {
      {"web/package-lock.json", "**/package-lock.json", "lockfile", "npm_package_lock_v3", false, "builtin"},
      {"dist/app.js", "dist/**", "generated_artifact", "manual", true, "builtin"},
      {"src/a.ts", "**/*.ts", "code", "ts_ast", false, "builtin"},
      {"IMAGE.PNG", "**", "structured", "text", false, "fallback"},
      {"img/logo.png", "**/*.png", "binary", "manual", true, "builtin"},
      {"go.sum", "**/go.sum", "lockfile", "go_sum_graph", false, "builtin"},
      {"  ", "**", "structured", "text", false, "fallback"},
      {"Makefile", "**", "structured", "text", false, "fallback"},
      {".editorconfig", "**/.editorconfig", "structured", "text", false, "builtin"},
  };
  for (const auto& c : cases) {
    auto p = policies.getPathPolicyForFile("/nonexistent-root", c.path);
    EXPECT_EQ(p.pattern, c.pattern) << c.path;
    EXPECT_EQ(p.classification, c.classification) << c.path;
    EXPECT_EQ(p.resolver, c.resolver) << c.path;
    EXPECT_EQ(p.sourceOfTruth, c.sourceOfTruth) << c.path;
    EXPECT_EQ(p.origin, c.origin) << c.path;
  }
  // Comparing the serialized text pins the key order and the exact field names as well as the
  // values.
  EXPECT_EQ(json::toText(fallbackPathPolicy()).value(),
            R"({"pattern":"**","classification":"structured","resolver":"text","sourceOfTruth":false,"origin":"fallback"})");
}

TEST(PathPolicy, WholeFileAndImplicitTests) {
  PathPolicies policies;
  struct Case {
    const char* path;
    bool wholeFile;
    bool implicit;
  } cases[] = {
      {"config/settings.json", true, true}, {"Cargo.lock", false, false},   {"pnpm-lock.yaml", true, false},
      {"dist/x.min.json", false, false},    {"a/x.min.json", true, false},  {".zenk/cache/a.json", true, false},
      {".claude/worktrees/a.yaml", true, false}, {"notes.jsonc", true, true}, {"", false, false},
      {"a.txt", false, false},              {"package-lock.json", false, false}, {"a.toml", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policies.isWholeFileZenkableStructuredFile("/nonexistent-root", c.path), c.wholeFile) << c.path;
    EXPECT_EQ(policies.isImplicitWholeFileStructuredSync("/nonexistent-root", c.path), c.implicit) << c.path;
  }
}

TEST(PathPolicy, RepositoryEntriesWinAndBadFilesCountAsAbsent) {
  rerev::testing::TempDir dir;
  PathPolicies policies;
  // Both entries cover a/b.json, but only the second names a resolver. The answer carries
  // "manual", and its pattern comes back without the leading "./".
  dir.write(".zenk/merge-policy.json",
            R"({"pathPolicies":[{"pattern":"**/*.json","classification":"code","resolver":""},
                {"pattern":"./**/*.json","classification":"code","resolver":"manual"}]})");
  auto p = policies.getPathPolicyForFile(dir.path(), "a/b.json");
  EXPECT_EQ(p.origin, "repo");
  EXPECT_EQ(p.pattern, "**/*.json");
  EXPECT_EQ(p.resolver, "manual");
  // The repository entry classifies the file as code, which takes away the whole-file treatment a
  // .json path otherwise gets.
  EXPECT_FALSE(policies.isWholeFileZenkableStructuredFile(dir.path(), "a/b.json"));

  // A wrong type anywhere makes the whole file count as absent.
  dir.write(".zenk/merge-policy.json",
            R"({"pathPolicies":[{"pattern":"**/*.json","classification":"code","resolver":"manual","sourceOfTruth":"yes"}]})");
  EXPECT_EQ(policies.getPathPolicyForFile(dir.path(), "a/b.json").origin, "builtin");
  dir.write(".zenk/merge-policy.json", "{not json");
  EXPECT_EQ(policies.getPathPolicyForFile(dir.path(), "a/b.json").origin, "builtin");
}

TEST(PathPolicy, AnEditTakesEffectWithTheNextCall) {
  rerev::testing::TempDir dir;
  // One object serves all three lookups, so an answer kept from an earlier call would show up
  // here.
  PathPolicies policies;
  dir.write(".zenk/merge-policy.json", R"({"pathPolicies":[{"pattern":"**","classification":"binary","resolver":"manual"}]})");
  EXPECT_EQ(policies.getPathPolicyForFile(dir.path(), "x.txt").classification, "binary");
  // Same size, new content: the inode or the modification time tells them apart.
  dir.write(".zenk/merge-policy.json", R"({"pathPolicies":[{"pattern":"**","classification":"lockfi","resolver":"manual"}]})");
  EXPECT_EQ(policies.getPathPolicyForFile(dir.path(), "x.txt").classification, "lockfi");
  std::remove(dir.file(".zenk/merge-policy.json").c_str());
  EXPECT_EQ(policies.getPathPolicyForFile(dir.path(), "x.txt").origin, "fallback");
}

TEST(PathPolicy, ZenkSymlinkMeansNoPolicyFile) {
  rerev::testing::TempDir dir;
  rerev::testing::TempDir elsewhere;
  elsewhere.write("merge-policy.json", R"({"pathPolicies":[{"pattern":"**","classification":"binary","resolver":"manual"}]})");
  // This must be an ASSERT: without the link there would be no policy file at all, and the
  // fallback expected below would prove nothing.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), dir.file(".zenk").c_str()), 0);
  PathPolicies policies;
  EXPECT_EQ(policies.getPathPolicyForFile(dir.path(), "x.txt").origin, "fallback");
  EXPECT_EQ(readMergePolicy(dir.path()), nullptr);
}

TEST(PathPolicy, PathsAreNormalisedTwiceForMatching) {
  PathPolicies policies;
  // The trailing space has to go before the path can end in .ts.
  EXPECT_EQ(policies.getPathPolicyForFile("", " .\\src\\a.ts ").pattern, "**/*.ts");
  EXPECT_EQ(policies.getPathPolicyForFile("", "//dist/a.js").pattern, "dist/**");
}

}  // namespace
}  // namespace rerev::merge
