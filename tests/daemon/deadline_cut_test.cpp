// A call its deadline cuts fails: an answer read from a git that was stopped part-way is
// no answer, never an empty list or a clean result. The git on the daemon's PATH holds
// one kind of command until the 15 s call deadline kills it, while a file says so; with
// the file gone, the same call answers in full.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <unistd.h>

#include "common/text.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace rerev::testing {
namespace {

std::string lines(int from, int to, std::string_view tag = "line") {
  std::string text;
  for (int i = from; i <= to; ++i) text += std::string(tag) + std::to_string(i) + "\n";
  return text;
}

// A git that, while `hold` exists, blocks in every command with `word` among its
// arguments until it is killed (the daemon kills it when the call's deadline passes).
class HeldGit {
 public:
  explicit HeldGit(const std::string& word)
      : git_("if [ -e " + quote(hold()) + " ]; then for a in \"$@\"; do [ \"$a\" = " + quote(word) +
             " ] && exec sleep 3600; done; fi\nexec \"$REAL_GIT\" \"$@\"") {
    flag_.write("hold", "");
  }
  void release() { ASSERT_EQ(::unlink(hold().c_str()), 0); }

 private:
  std::string hold() const { return flag_.file("hold"); }
  TempDir flag_{"rerev-held-git-"};
  FakeGit git_;
};

bool cutByTheDeadline(const json::Value& answer) {
  return answer.contains("error") && !answer.contains("result") &&
         errorData(answer).find("the operation ran past its deadline") != std::string::npos;
}

// Two conflicting local branches (no origin/feature): cut at its merge base, the
// analysis fails; with git fast again it finds the conflict.
TEST(DeadlineCut, AMergeAnalysisCutAtItsMergeBaseFails) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("a.txt", lines(1, 20), "base");
  repo.git({"branch", "feature"});
  repo.commitFile("a.txt", lines(1, 2) + "ours3\n" + lines(4, 20), "ours");
  repo.git({"checkout", "-q", "feature"});
  repo.commitFile("a.txt", lines(1, 2) + "theirs3\n" + lines(4, 20), "theirs");
  repo.git({"checkout", "-q", "main"});

  HeldGit git("merge-base");
  Daemon d(DaemonOptions{.dir = repo.root()});
  const json::Value params{{"workspaceRoot", repo.root()}, {"oursBranch", "main"}, {"theirsBranch", "feature"}};
  auto cut = d.call(1, "git.analyzeMerge", params);
  ASSERT_TRUE(cut.has_value());
  EXPECT_TRUE(cutByTheDeadline(*cut)) << cut->dump();
  EXPECT_EQ(errorData(*cut), "Merge analysis stopped: the operation ran past its deadline");

  git.release();
  auto whole = d.call(2, "git.analyzeMerge", params);
  ASSERT_TRUE(whole.has_value());
  ASSERT_TRUE(whole->contains("result")) << whole->dump();
  const json::Value& r = (*whole)["result"];
  EXPECT_EQ(r["canMerge"], false) << r.dump();
  EXPECT_EQ(r["conflictFiles"], json::Value::array({"a.txt"}));
  EXPECT_EQ(r["ahead"], 1);
  EXPECT_EQ(r["behind"], 1);
}

// A file with two hunks: the diff cut by the deadline fails the call (it used to answer
// [], "no changes", and keep that in the cache); the next call gives both hunks.
TEST(DeadlineCut, DiffHunksCutByTheDeadlineFail) {
  GitRepo repo = GitRepo::create();
  const std::string base = repo.commitFile("a.txt", lines(1, 20), "base");
  repo.write("a.txt", "first\n" + lines(2, 19) + "last\n");

  HeldGit git("-U0");
  Daemon d(DaemonOptions{.dir = repo.root()});
  const json::Value params{{"workspaceRoot", repo.root()}, {"baselineCommit", base}, {"filePath", "a.txt"}};
  auto cut = d.call(1, "render.getDiffHunks", params);
  ASSERT_TRUE(cut.has_value());
  EXPECT_TRUE(cutByTheDeadline(*cut)) << cut->dump();

  git.release();
  auto whole = d.call(2, "render.getDiffHunks", params);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ((*whole)["result"], json::Value::parse(R"([{"oldStart":1,"oldCount":1,"newStart":1,"newCount":1},)"
                                                   R"({"oldStart":20,"oldCount":1,"newStart":20,"newCount":1}])"))
      << whole->dump();
}

}  // namespace
}  // namespace rerev::testing
