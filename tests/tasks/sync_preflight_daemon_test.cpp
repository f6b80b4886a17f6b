// tasks.syncPreflight through the daemon over a repository that commits its own
// structured-sync database.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <string>

#include "support/daemon_session.h"
#include "support/git_repo.h"
#include "support/looping_database.h"
#include "support/poll.h"

namespace rerev::tasks {
namespace {

using testing::DaemonOptions;
using testing::DaemonSession;

// A document whose two values stand lines apart, so that git merges the two edits.
std::string document(int a, int b) {
  return "{\n  \"a\": " + std::to_string(a) + ",\n  \"k1\": 0,\n  \"k2\": 0,\n  \"k3\": 0,\n  \"b\": " +
         std::to_string(b) + "\n}\n";
}

// The fence check of the file both branches changed writes a row, which fires the
// committed database's looping triggers if anything lets them run: the call then never
// answered, nor did the daemon answer anything after it.
TEST(SyncPreflightDaemonTest, ACommittedDatabaseWithLoopingTriggersStillAnswers) {
  ::unsetenv("ZENK_DATABASE_URL");
  DaemonSession s(DaemonSession::kWithRepository, DaemonOptions{{}, {}, {"ZENK_DATABASE_URL"}, "", "", {}});
  testing::GitRepo& repo = s.repo();
  repo.write(".zenk/db/.keep", "");
  testing::writeDatabaseWithLoopingTriggers(repo.path(".zenk/db/zenk_memory.sqlite3"));
  repo.write("config/app.json", document(1, 1));
  repo.git({"add", "-f", ".zenk/db/zenk_memory.sqlite3", "config/app.json"});
  repo.git({"commit", "-q", "-m", "base"});
  repo.git({"checkout", "-q", "-b", "feature"});
  repo.commitFile("config/app.json", document(1, 2), "theirs");
  repo.checkout("main");
  repo.commitFile("config/app.json", document(2, 1), "ours");

  auto r =
      s.result("tasks.syncPreflight",
               {{"workspaceRoot", repo.root()}, {"oursBranch", "main"}, {"theirsBranch", "feature"}, {"fetch", false}});
  EXPECT_EQ(r["disposition"], "auto_mergeable") << r.dump();
  EXPECT_EQ(r["files"], json::Value::array({"config/app.json"}));
  EXPECT_TRUE(s.result("daemon.health").is_object());
}

// A policy file within every bound a policy file has (3,000 entries of 1,022 bytes,
// some 3 MB), each entry "**a" 339 times and then "**b*c": a path of 500 "a" and then a
// "b" with no "c" after it in its segment passes every quick test and is stepped
// through the automaton of entry after entry without a match, so each question spends
// its whole match budget.
std::string policySpendingEveryQuestion() {
  std::string glob;
  for (int i = 0; i < 339; ++i) glob += "**a";
  glob += "**b*c";
  std::string doc = R"({"pathPolicies":[)";
  for (int i = 0; i < 3000; ++i) {
    if (i) doc += ",";
    doc += R"({"pattern":")" + glob + R"(","classification":"binary","resolver":"manual"})";
  }
  return doc + "]}";
}

size_t policyWarnings(const std::string& err) {
  constexpr std::string_view kWarning = "zenk merge policy file ignored for";
  size_t n = 0;
  for (size_t at = err.find(kWarning); at != std::string::npos; at = err.find(kWarning, at + 1)) ++n;
  return n;
}

// Both branches changed 40 paths A/A/b<i>/c (A: 250 "a"). Each of the preflight's
// questions spent its own budget, one after the other, and the context was looked at
// only after all of them: 40 warnings, and with 3,000 paths an answer "ran past its
// deadline" after minutes. The call's questions share one budget now: the first spends
// it, the rest are the built-in rows' (no row, the fallback: nothing blocks), with one
// warning.
TEST(SyncPreflightDaemonTest, OneCallsPolicyQuestionsShareOneBudget) {
  DaemonSession s(DaemonSession::kWithRepository);
  testing::GitRepo& repo = s.repo();
  const std::string a(250, 'a');
  constexpr int kPaths = 40;
  auto pathOf = [&](int i) { return a + "/" + a + "/b" + std::to_string(i) + "/c"; };
  repo.write(".zenk/merge-policy.json", policySpendingEveryQuestion());
  for (int i = 0; i < kPaths; ++i) repo.write(pathOf(i), "base\n");
  repo.commitAll("base");
  repo.git({"checkout", "-q", "-b", "feature"});
  for (int i = 0; i < kPaths; ++i) repo.write(pathOf(i), "theirs\n");
  repo.commitAll("theirs");
  repo.checkout("main");
  for (int i = 0; i < kPaths; ++i) repo.write(pathOf(i), "ours\n");
  repo.commitAll("ours");

  json::Value r =
      s.result("tasks.syncPreflight",
               {{"workspaceRoot", repo.root()}, {"oursBranch", "main"}, {"theirsBranch", "feature"}, {"fetch", false}});
  EXPECT_EQ(r["disposition"], "blocked_overlap") << r.dump();
  EXPECT_EQ(r["files"].size(), static_cast<size_t>(kPaths)) << r.dump();
  // The warning was written before the answer; wait for the reader to take it in, and
  // for an answer written after it.
  EXPECT_TRUE(s.result("daemon.health").is_object());
  EXPECT_TRUE(testing::pollUntil([&] { return policyWarnings(s.daemon().stderrText()) >= 1; },
                                 std::chrono::seconds(60)));
  const std::string err = s.daemon().stderrText();
  EXPECT_EQ(policyWarnings(err), 1u) << err.substr(0, 4000);
  EXPECT_NE(err.find("for the rest of the call"), std::string::npos) << err.substr(0, 4000);
}

}  // namespace
}  // namespace rerev::tasks
