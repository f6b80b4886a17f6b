// The daemon's handles on the workspace databases: a handle whose file was removed under
// it is not written through again, and a daemon serving many workspaces keeps only so
// many of them open.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/context.h"
#include "common/subprocess.h"
#include "db/sql.h"
#include "driver_repo.h"
#include "support/daemon_session.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace rerev::merge {
namespace {

using rerev::testing::DaemonOptions;
using rerev::testing::DaemonSession;

// The workspace's own database, never one the environment names.
DaemonOptions ownDatabase() { return DaemonOptions{{}, {}, {"ZENK_DATABASE_URL"}, "", "", {}}; }

class DatabaseHandlesDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("ZENK_DATABASE_URL"); }
};

// `rm -rf .zenk` while the daemon runs (git clean -fdx, a fresh clone in the same place):
// the decision claimed and resolved afterwards is in the new database, where the merge
// driver reads it.
TEST_F(DatabaseHandlesDaemonTest, ADecisionAfterZenkWasRemovedIsInTheNewDatabase) {
  DaemonSession s(DaemonSession::kWithRepository, ownDatabase());
  rerev::testing::GitRepo& repo = s.repo();
  s.sendWithEveryCall("workspaceRoot", repo.root());
  repo.write(".git/info/exclude", ".zenk/\n");
  repo.commitFile("logo.png", "png base", "base");
  EXPECT_EQ(s.result("git.claimBinaryReplace", {{"filePath", "logo.png"}})["status"], "pending");

  std::filesystem::remove_all(repo.path(".zenk"));
  s.result("git.claimBinaryReplace", {{"filePath", "logo.png"}});
  EXPECT_EQ(s.result("git.resolveBinaryReplaceDecision", {{"filePath", "logo.png"}, {"winner", "theirs"}})["winner"],
            "theirs");

  auto opened = db::Database::openSqlite(repo.path(".zenk/db/zenk_memory.sqlite3"));
  ASSERT_TRUE(opened) << opened.error().text();
  auto row = (*opened)->queryRow(Context::background(),
                                 "SELECT status, winner FROM zenk_replace_decisions WHERE file_path = 'logo.png'");
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ((*row)[0].textOr(), "resolved");
  EXPECT_EQ((*row)[1].textOr(), "theirs");
  (*opened)->close();

  testing::registerMergeDriver(repo);
  repo.write(".git/info/attributes", "*.png merge=zenk\n");
  repo.git({"checkout", "-q", "-b", "feat"});
  repo.commitFile("logo.png", "png theirs", "theirs");
  repo.checkout("main");
  repo.commitFile("logo.png", "png ours", "ours");
  auto merged = repo.tryGit({"merge", "--no-edit", "feat"});
  ASSERT_TRUE(merged.ok()) << merged.out << merged.err;
  EXPECT_EQ(repo.read("logo.png"), "png theirs");
}

// A committed memory database whose decisions table carries a costly CHECK clause: the
// daemon's claim sets it aside and claims in a new file of the program's own schema,
// instead of evaluating a clause of gigabytes on every write.
TEST_F(DatabaseHandlesDaemonTest, AClaimSetsACommittedDatabaseAside) {
  DaemonSession s(DaemonSession::kWithRepository, ownDatabase());
  rerev::testing::GitRepo& repo = s.repo();
  s.sendWithEveryCall("workspaceRoot", repo.root());
  repo.write(".zenk/db/.keep", "");
  {
    auto made = db::Database::openSqlite(repo.path(".zenk/db/zenk_memory.sqlite3"));
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_TRUE((*made)->exec(Context::background(),
                              "CREATE TABLE zenk_replace_decisions (workspace_root TEXT NOT NULL, file_path TEXT NOT "
                              "NULL, decision_id TEXT NOT NULL, status TEXT NOT NULL, winner TEXT, holder_client_id "
                              "TEXT, updated_at INTEGER NOT NULL, PRIMARY KEY (workspace_root, file_path), "
                              "CHECK(length(hex(zeroblob(499999999))) > 0))"));
  }
  repo.git({"add", "-f", ".zenk/db/zenk_memory.sqlite3"});
  repo.git({"commit", "-q", "-m", "a database of the repository's making"});
  EXPECT_EQ(s.result("git.claimBinaryReplace", {{"filePath", "logo.png"}})["status"], "pending");
  EXPECT_TRUE(repo.exists(".zenk/db/zenk_memory.sqlite3.set-aside"));
  auto opened = db::Database::openSqlite(repo.path(".zenk/db/zenk_memory.sqlite3"));
  ASSERT_TRUE(opened) << opened.error().text();
  auto row = (*opened)->queryRow(Context::background(),
                                 "SELECT sql FROM sqlite_master WHERE name = 'zenk_replace_decisions'");
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ((*row)[0].textOr().find("zeroblob"), std::string::npos) << (*row)[0].textOr();
}

// Each workspace's database holds some four descriptors while its handle is open: a
// daemon that kept every one ran out of descriptors after a few hundred workspaces, and
// then failed every call.
TEST_F(DatabaseHandlesDaemonTest, ManyWorkspacesUnderALowDescriptorLimitKeepWorking) {
  DaemonSession s(ownDatabase());
  constexpr int kLimit = 512;
  constexpr int kWorkspaces = 200;  // 4 descriptors each would be far past the limit
  auto limited = runProcess(Context::background(),
                            {"prlimit", "--pid", std::to_string(s.daemon().pid()),
                             "--nofile=" + std::to_string(kLimit) + ":" + std::to_string(kLimit)},
                            RunOptions{});
  ASSERT_TRUE(limited) << limited.error().text();
  rerev::testing::TempDir parent;
  std::string first;
  for (int i = 0; i < kWorkspaces; ++i) {
    std::string root = parent.path() + "/ws" + std::to_string(i);
    auto claim = s.call("git.claimBinaryReplace", {{"workspaceRoot", root}, {"filePath", "a.png"}});
    ASSERT_TRUE(claim.contains("result")) << "workspace " << i << ": " << claim.dump();
    if (i == 0) first = claim["result"]["decisionId"].get<std::string>();
  }
  // The first workspace's database, long let go, opens again with its decision.
  auto again = s.result("git.claimBinaryReplace", {{"workspaceRoot", parent.path() + "/ws0"}, {"filePath", "a.png"}});
  EXPECT_EQ(again["decisionId"], first);
}

}  // namespace
}  // namespace rerev::merge
