// The merge driver's structured-sync store calls share one deadline of the run: a database
// that another process keeps locked makes the driver fail (exit 2) with the store's error,
// so `git merge` goes on to its next file. A database whose reads would run on for good
// (its schema not the program's) is not read at all: it is set aside.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

#include "common/subprocess.h"
#include "db/sql.h"
#include "driver_repo.h"
#include "merge/structured_sync_db.h"

namespace rerev::merge {
namespace {

using namespace std::chrono_literals;

// Well past the driver's 15 s store deadline plus SQLite's 5 s busy wait: only a hang
// reaches it.
constexpr auto kDriverWait = 90s;

class DriverStoreDeadlineTest : public testing::DriverRepoTest {
 protected:
  // The merge driver run on three sides of `path` as git runs it, waited for up to
  // kDriverWait; answers the run's error (an exit, or the wait's end) and what it printed.
  std::pair<Error, std::string> driveFailing(const std::string& path, const std::string& base, const std::string& ours,
                                             const std::string& theirs) {
    repo_.write(".merge_file_b", base);
    repo_.write(".merge_file_o", ours);
    repo_.write(".merge_file_t", theirs);
    RunOptions opts;
    opts.dir = repo_.root();
    RunResult partial;
    auto r = runProcess(
        Context::withTimeout(Context::background(), kDriverWait),
        {REREV_BINARY, "merge-driver", "--file-path", path, ".merge_file_b", ".merge_file_o", ".merge_file_t"}, opts,
        &partial);
    if (r) return {Error("the run merged: " + r->err), r->err};
    return {r.error(), partial.err};
  }
};

TEST_F(DriverStoreDeadlineTest, ADatabaseLockedElsewhereEndsTheRunWithTheStoreError) {
  const std::string base = "{\"a\":1,\"b\":1}\n";
  const std::string ours = "{\"a\":2,\"b\":1}\n";
  const std::string theirs = "{\"a\":1,\"b\":3}\n";
  // A first run makes the store's tables; then another process takes the write lock and
  // keeps it, and a file the store has no row of yet is merged (its row is written).
  ASSERT_EQ(drive("config/app.json", base, ours, theirs).code, 0);
  auto holder = db::Database::openSqlite(dbUrl_);
  ASSERT_TRUE(holder) << holder.error().text();
  ASSERT_TRUE((*holder)->exec(Context::background(), "BEGIN EXCLUSIVE"));
  ASSERT_TRUE((*holder)->exec(Context::background(), "CREATE TABLE IF NOT EXISTS held(x)"));

  const auto started = std::chrono::steady_clock::now();
  auto [error, printed] = driveFailing("config/other.json", base, ours, theirs);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(error.is(ErrorKind::kExit)) << "no exit within " << kDriverWait.count() << " s: " << error.text();
  EXPECT_EQ(error.exitCode(), 2) << printed;
  EXPECT_NE(printed.find("database is locked"), std::string::npos) << printed;
  ASSERT_TRUE((*holder)->exec(Context::background(), "ROLLBACK"));
  // Not a figure the test holds the driver to: what the run cost, shown for the record.
  RecordProperty("seconds", static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(took).count()));
}

// A `.zenk/db/zenk_memory.sqlite3` that git does not track, whose state table computes its
// key columns (a generated column is no trigger: it runs however the file is opened),
// each row's from the hex of a 16 MiB blob, over 50,000 rows: the fence's look-up of one
// file read for minutes, each value one instruction of SQLite's, until the store
// deadline ended the run (exit 2). Its schema is not the program's, so the file is set
// aside unread and the run merges as with no database.
TEST_F(DriverStoreDeadlineTest, ADatabaseWhoseReadsWouldRunOnIsSetAsideUnread) {
  ::unsetenv("ZENK_DATABASE_URL");
  repo_.write(".zenk/db/.keep", "");
  const std::string file = repo_.path(".zenk/db/zenk_memory.sqlite3");
  {
    auto opened = db::Database::openSqlite(file);
    ASSERT_TRUE(opened) << opened.error().text();
    const Context ctx = Context::background();
    ASSERT_TRUE((*opened)->exec(ctx,
                                "CREATE TABLE zenk_structured_sync_files (pad INTEGER NOT NULL, resolver TEXT, "
                                "paused INTEGER, revision INTEGER, fence_token TEXT, canonical_hash TEXT, "
                                "holder_client_id TEXT, pending_decision TEXT, updated_at INTEGER)"));
    ASSERT_TRUE((*opened)->exec(ctx,
                                "INSERT INTO zenk_structured_sync_files (pad, resolver, paused, revision, fence_token, "
                                "canonical_hash, updated_at) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                "FROM n WHERE i < 50000) SELECT 16777216, 'json_object', 0, 1, 't', '', 0 FROM n"));
    // Added once the rows are in: an insert computes a table's generated columns too.
    for (const char* key : {"workspace_root", "file_path"}) {
      ASSERT_TRUE((*opened)->exec(ctx, std::string("ALTER TABLE zenk_structured_sync_files ADD COLUMN ") + key +
                                           " TEXT GENERATED ALWAYS AS (substr(hex(zeroblob(pad)), 1, 0) || 'elsewhere')"
                                           " VIRTUAL"));
    }
    db::Handle handle(file, "sqlite", file, db::Dialect::kSqlite, std::move(*opened));
    ASSERT_TRUE(ensureStructuredSyncSchema(ctx, handle));
    handle.db().close();
  }

  auto run = drive("config/app.json", "{\"a\":1,\"b\":1}\n", "{\"a\":2,\"b\":1}\n", "{\"a\":1,\"b\":3}\n");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "{\n  \"a\": 2,\n  \"b\": 3\n}\n");
  EXPECT_NE(run.err.find("zenk memory database set aside: its schema is not the program's own"), std::string::npos)
      << run.err;
  EXPECT_TRUE(repo_.exists(".zenk/db/zenk_memory.sqlite3.set-aside"));
}

}  // namespace
}  // namespace rerev::merge
