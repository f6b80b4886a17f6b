// A repository's DIF migration that passes its budget (the largest value, memory, the
// pages it may add, a pragma that would lift them) fails the call with a reason in the
// budget's words, leaves no large write-ahead log in .zenk/db, and leaves the daemon
// with its memory about where it was.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "common/json.h"
#include "support/repo_daemon.h"

namespace rerev::testing {
namespace {

// The peak resident size of a process in KiB (VmHWM), or -1.
int64_t peakResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// The size of a file, 0 when there is none.
int64_t sizeOf(const std::string& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

std::string manyColumns(int count, const std::string& column) {
  std::string s = "SELECT ";
  for (int i = 0; i < count; ++i) s += (i ? ", " : "") + column;
  return s + ";";
}

class DifMigrationBudget : public RepoDaemonTest {
 protected:
  DifMigrationBudget() : RepoDaemonTest("rerev-dif-budget-") {}
};

TEST_F(DifMigrationBudget, AMigrationPastItsBudgetFailsAndLeavesNoLog) {
  // Each failed run is tried again by the next call; a successful one would not be.
  ASSERT_TRUE(session_.result("daemon.health").is_object());
  const int64_t before = peakResidentKiB(session_.daemon().pid());
  ASSERT_GT(before, 0);
  const std::string wal = repo_.file(".zenk/db/zenk_runtime.sqlite3-wal");
  const std::string rows =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 160) SELECT randomblob(1000000) FROM n";
  struct Case {
    const char* name;
    std::string script;
    std::string error;  // after "apply runtime migration 009_budget.sql: "
  } cases[] = {
      {"a value of a gigabyte", "SELECT length(hex(randomblob(499000000)) || 'x');",
       "the script made a value larger than 8 MiB, the most a repository's script may"},
      {"a row of 800 MB in values of 8 MB", manyColumns(100, "randomblob(8000000)"),
       "the script needed more than 128 MiB of memory, the most a repository's script may use"},
      {"160 MB of rows", "CREATE TABLE IF NOT EXISTS filler(x); INSERT INTO filler " + rows + ";",
       "the database is full: a repository's script may grow it by 64 MiB at most (or the disk is full)"},
      {"160 MB of rows in a temporary table", "CREATE TEMP TABLE filler(x); INSERT INTO filler " + rows + ";",
       "the database is full: a repository's script may grow it by 64 MiB at most (or the disk is full)"},
      {"the growth bound lifted", "PRAGMA max_page_count=4294967294;", "not authorized"},
      {"the log's checkpoints switched off", "PRAGMA wal_autocheckpoint=0;", "not authorized"},
      // 40 MB written in a transaction the deadline then ends: rolled back, the log
      // truncated.
      {"a transaction left open by the deadline",
       "BEGIN; CREATE TABLE IF NOT EXISTS held(x);"
       " INSERT INTO held WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)"
       " SELECT randomblob(1000000) FROM n;"
       " WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c;",
       "the operation ran past its deadline"},
  };
  for (const auto& c : cases) {
    repo_.write(".zenk/db/migrations/009_budget.sql", c.script);
    json::Value a = call("dif.open", json::Value::object());
    EXPECT_EQ(a["error"]["data"], "apply runtime migration 009_budget.sql: " + c.error) << c.name;
    EXPECT_LT(sizeOf(wal), int64_t{1} << 20) << c.name;
    if (&c == &cases[1]) {
      // The two that would take memory held no more than the memory budget and some
      // slack: unbounded, the first takes some 3 GB and the second 800 MB. (Later
      // cases free and take again what the sanitizer's quarantine of freed memory
      // keeps resident, which is no growth of SQLite's.)
      const int64_t after = peakResidentKiB(session_.daemon().pid());
      EXPECT_LT(after - before, int64_t{320} << 10) << before << " KiB before, " << after << " KiB after";
    }
  }
  // Nothing the failed scripts wrote stayed, and the daemon goes on serving.
  ::unlink(repo_.file(".zenk/db/migrations/009_budget.sql").c_str());
  json::Value opened = result("dif.open", json::Value::object());
  EXPECT_TRUE(opened["dif"].is_object()) << opened.dump();
  EXPECT_LT(sizeOf(wal), int64_t{1} << 20);
}

// The code a migration leaves in the schema (a trigger on the runs table, an expression
// index on it) runs later under the program's own writes, and keeps the budget there:
// the call that writes a run fails in the budget's words instead of taking gigabytes,
// and once the code is gone the runtime serves again.
TEST_F(DifMigrationBudget, CodeAMigrationLeavesStaysWithinTheBudget) {
  ASSERT_TRUE(session_.result("daemon.health").is_object());
  const int64_t before = peakResidentKiB(session_.daemon().pid());
  ASSERT_GT(before, 0);
  const std::string value = "a value larger than 8 MiB, the most a database of the repository's making takes";
  struct Case {
    const char* name;
    std::string script;
    std::string error;
  } cases[] = {
      {"a trigger that makes a value of a gigabyte",
       "CREATE TRIGGER costly AFTER INSERT ON dif_runs BEGIN SELECT length(hex(zeroblob(499999999))); END;", value},
      {"an expression index of a gigabyte value",
       "CREATE INDEX costly ON dif_runs(length(hex(zeroblob(499999999))));", value},
      {"a trigger that makes a row of 800 MB",
       "CREATE TRIGGER costly AFTER INSERT ON dif_runs BEGIN " + manyColumns(100, "randomblob(8000000)") + " END;",
       "the statement needed more than 128 MiB of memory, the most one may use on a database of the repository's "
       "making"},
  };
  for (const auto& c : cases) {
    // A new database file, so that its handle applies the migrations again.
    for (const char* companion : {"", "-wal", "-shm"}) {
      ::unlink(repo_.file(std::string(".zenk/db/zenk_runtime.sqlite3") + companion).c_str());
    }
    repo_.write(".zenk/db/migrations/009_code.sql", c.script);
    json::Value a = call("dif.open", json::Value::object());
    EXPECT_EQ(a["error"]["data"], c.error) << c.name << ": " << a.dump();
  }
  // Unbounded, each of these takes some 2.5 to 4 GB.
  const int64_t after = peakResidentKiB(session_.daemon().pid());
  EXPECT_LT(after - before, int64_t{320} << 10) << before << " KiB before, " << after << " KiB after";
  for (const char* companion : {"", "-wal", "-shm"}) {
    ::unlink(repo_.file(std::string(".zenk/db/zenk_runtime.sqlite3") + companion).c_str());
  }
  ::unlink(repo_.file(".zenk/db/migrations/009_code.sql").c_str());
  json::Value opened = result("dif.open", json::Value::object());
  EXPECT_TRUE(opened["dif"].is_object()) << opened.dump();
}

}  // namespace
}  // namespace rerev::testing
