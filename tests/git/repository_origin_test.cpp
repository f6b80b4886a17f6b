// The one judge of whether a workspace file came with the repository, over real
// repositories: tracked in the index or in HEAD, below a submodule (checked out or
// only in the index), below a repository of its own, or where git cannot answer; and
// the workspace's own file, in a repository or in none.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "git/repository_origin.h"
#include "support/fake_git.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace rerev::git {
namespace {

using rerev::testing::GitRepo;

constexpr std::string_view kStore = ".zenk/merge-patterns.json";

TEST(RepositoryOrigin, EachWayAFileComesWithTheRepository) {
  struct Case {
    const char* name;
    std::function<void(GitRepo&)> arrange;
    GitRunner git;
    std::optional<std::string> why;  // none: the workspace's own
  };
  const Context ctx = Context::background();
  GitRepo patterns = GitRepo::create();
  patterns.commitFile("merge-patterns.json", "{}", "patterns");
  const Case cases[] = {
      {"untracked", [](GitRepo& r) { r.write(kStore, "{}"); }, systemGitRunner(), std::nullopt},
      {"in the index", [](GitRepo& r) {
         r.write(kStore, "{}");
         r.git({"add", std::string(kStore)});
       },
       systemGitRunner(), "git tracks it"},
      {"in HEAD only", [](GitRepo& r) {
         r.commitFile(kStore, "{}", "store");
         r.git({"rm", "-q", "--cached", std::string(kStore)});
       },
       systemGitRunner(), "git tracks it"},
      {"below a checked-out submodule",
       [&](GitRepo& r) {
         r.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", patterns.root(), ".zenk"});
       },
       systemGitRunner(), ".zenk holds a repository of its own"},
      {"below a submodule in the index only",
       [&](GitRepo& r) {
         r.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", patterns.root(), ".zenk"});
         r.git({"commit", "-q", "-m", "submodule"});
         r.git({"submodule", "deinit", "-q", "-f", ".zenk"});
         r.write(kStore, "{}");
       },
       systemGitRunner(), ".zenk is a submodule"},
      {"below a repository of its own", [](GitRepo& r) {
         r.write(".zenk/.git/HEAD", "ref: refs/heads/main\n");
         r.write(kStore, "{}");
       },
       systemGitRunner(), ".zenk holds a repository of its own"},
      {"below a link git tracks", [](GitRepo& r) {
         r.commitFile("vendor/merge-patterns.json", "{}", "store");
         ASSERT_EQ(::symlink("vendor", r.path(".zenk").c_str()), 0);
         r.git({"add", ".zenk"});
         r.git({"commit", "-q", "-m", "link"});
       },
       systemGitRunner(), ".zenk is a link git tracks"},
      {"where git cannot start", [](GitRepo& r) { r.write(kStore, "{}"); }, testing::gitThatCannotStart(),
       "git could not tell whether it tracks it"},
      {"where ls-files fails", [](GitRepo& r) { r.write(kStore, "{}"); },
       testing::gitThatFails("", "fatal: index file corrupt\n"), "git could not tell whether it tracks it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo = GitRepo::create();
    repo.commitFile("README", "r\n", "base");
    c.arrange(repo);
    auto why = cameWithRepository(ctx, repo.root(), kStore, c.git);
    if (!c.why) {
      EXPECT_FALSE(why) << *why;
    } else {
      ASSERT_TRUE(why);
      EXPECT_EQ(why->substr(0, c.why->size()), *c.why) << *why;
    }
  }
}

// A folder in no repository: nothing in it came with one, and git is not asked.
TEST(RepositoryOrigin, AFolderInNoRepositoryHoldsItsOwnFiles) {
  rerev::testing::TempDir dir;
  dir.write(std::string(kStore), "{}");
  int runs = 0;
  EXPECT_FALSE(cameWithRepository(Context::background(), dir.path(), kStore,
                                  testing::countingGit(runs, testing::gitThatCannotStart())));
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace rerev::git
