// What one policy question may cost matching: a policy file within what it may hold
// compiled, asked about a long path (or a request's path of a megabyte), is answered
// as an unreadable file is (the built-in table) once the match passes its budget, with
// a warning naming the file, through the daemon and through the merge driver git runs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/json.h"
#include "driver_repo.h"
#include "explosive_policy.h"
#include "merge/path_policy.h"
#include "support/daemon_session.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace rerev::merge {
namespace {

using rerev::testing::DaemonSession;
using testing::costlyPath;
using testing::costlyToMatchPolicy;

constexpr const char* kWarning = "zenk merge policy file ignored for a path";

// Requests whose match would cost the 2,000 entries far past the budget, and two that
// cost little: one the first entry matches, one that every entry's quick tests refuse.
TEST(PolicyMatchBudget, AQuestionPastTheMatchBudgetIsAnsweredByTheBuiltinTable) {
  rerev::testing::TempDir root;
  root.write(".zenk/merge-policy.json", costlyToMatchPolicy(2000));
  DaemonSession s;
  s.sendWithEveryCall("workspaceRoot", root.path());
  const std::string file = root.file(".zenk/merge-policy.json");
  struct Case {
    const char* name;
    std::string path;
    const char* origin;
    const char* pattern;
    bool warned;
  } cases[] = {
      {"a path of 3,800 bytes", costlyPath(3800, "x.json"), "builtin", "**/*.json", true},
      {"a path of a megabyte", costlyPath(size_t{1} << 20, "x.json"), "builtin", "**/*.json", true},
      {"a path past PATH_MAX that only the table answers", std::string(5000, 'q') + ".png", "builtin", "**/*.png",
       true},
      {"a path the first entry matches", std::string(340, 'a') + "b.json", "repo", nullptr, false},
      {"a path no entry's quick tests let through", "src/app.json", "builtin", "**/*.json", false},
  };
  ASSERT_LE(costlyPath(3800, "x.json").size(), kPolicyMatchBudget.maxPathBytes);
  for (const auto& c : cases) {
    const size_t seen = s.daemon().stderrText().size();
    json::Value answer = s.result("git.getPathPolicyForFile", {{"filePath", c.path}});
    EXPECT_EQ(answer["origin"], c.origin) << c.name;
    if (c.pattern != nullptr) {
      EXPECT_EQ(answer["pattern"], c.pattern) << c.name;
    }
    if (c.warned) {
      EXPECT_TRUE(rerev::testing::pollUntil(
          [&] {
            std::string err = s.daemon().stderrText();
            size_t at = err.find(kWarning, seen);
            return at != std::string::npos && err.find(file, at) != std::string::npos;
          },
          std::chrono::seconds(60)))
          << c.name << "\n"
          << s.daemon().stderrText().substr(seen);
    }
  }
  // A later question of the first kind still warns: the file is not dropped for good.
  s.result("git.getPathPolicyForFile", {{"filePath", costlyPath(3800, "y.json")}});
  // Every question came in order, so the earlier ones' warnings, if any, are written.
  std::string err = s.daemon().stderrText();
  size_t warnings = 0;
  for (size_t at = err.find(kWarning); at != std::string::npos; at = err.find(kWarning, at + 1)) ++warnings;
  EXPECT_GE(warnings, 3u) << err;
}

// The questions of one call share one budget: once one has spent what it may, the
// later ones are the built-in rows' (a path the file's first entry matches included),
// a later call matches the file again, a call's own budget bounds questions that each
// cost little, and a call whose context has ended fails its next question.
TEST(PolicyMatchBudget, OneCallsQuestionsShareOneBudget) {
  rerev::testing::TempDir root;
  root.write(".zenk/merge-policy.json", costlyToMatchPolicy(2000));
  const std::string matched = std::string(340, 'a') + "b.json";  // the first entry's
  PathPolicies policies;
  {
    PolicySession call(policies, Context::background());
    auto first = call.policyFor(root.path(), matched);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->origin, "repo");
    EXPECT_FALSE(call.spent());
    auto costly = call.policyFor(root.path(), costlyPath(3800, "x.json"));
    ASSERT_TRUE(costly);
    EXPECT_EQ(costly->origin, "builtin");
    EXPECT_TRUE(call.spent());
    auto after = call.policyFor(root.path(), matched);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->origin, "builtin");
    EXPECT_EQ(after->pattern, "**/*.json");
  }
  PolicySession next(policies, Context::background());
  EXPECT_EQ(next.policyFor(root.path(), matched)->origin, "repo");
  EXPECT_FALSE(next.spent());

  PolicySession tight(policies, Context::background(), 1);
  EXPECT_EQ(tight.policyFor(root.path(), matched)->origin, "builtin");
  EXPECT_TRUE(tight.spent());

  Context ended = Context::withCancel(Context::background());
  ended.cancel();
  PolicySession late(policies, ended);
  auto refused = late.policyFor(root.path(), "src/app.json");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the operation was canceled");
}

class PolicyMatchBudgetDriver : public testing::DriverRepoTest {};

// A real `git merge` of a file whose path is some 3,800 bytes long, with the policy file
// in the workspace: the driver answers the file by the built-in table (no entry here),
// merges the lines and says why on git's output.
TEST_F(PolicyMatchBudgetDriver, TheDriverAnswersALongPathByTheBuiltinTable) {
  testing::registerMergeDriver(repo_);
  repo_.write(".git/info/attributes", "* merge=zenk\n");
  repo_.write(".zenk/merge-policy.json", costlyToMatchPolicy(2000));
  const std::string path = costlyPath(3800, "notes.txt");
  auto merged = mergeFile(path, "a\nb\nc\nd\n", "A\nb\nc\nd\n", "a\nb\nc\nD\n");
  EXPECT_TRUE(merged.ok()) << merged.out << merged.err;
  EXPECT_EQ(repo_.read(path), "A\nb\nc\nD\n");
  EXPECT_NE((merged.out + merged.err).find(kWarning), std::string::npos) << merged.out << merged.err;
}

}  // namespace
}  // namespace rerev::merge
