// tasks.syncPreflight through the daemon over a repository that commits its own
// structured-sync database.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

#include "support/daemon_session.h"
#include "support/git_repo.h"
#include "support/looping_database.h"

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

}  // namespace
}  // namespace rerev::tasks
