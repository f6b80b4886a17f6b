// The merge driver's structured-sync store calls share one deadline of the run: a database
// that another process keeps locked makes the driver fail (exit 2) with the store's error,
// never wait on it for good, so `git merge` goes on to its next file.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/subprocess.h"
#include "db/sql.h"
#include "driver_repo.h"

namespace rerev::merge {
namespace {

using namespace std::chrono_literals;

// Well past the driver's 15 s store deadline plus SQLite's 5 s busy wait: only a hang
// reaches it.
constexpr auto kDriverWait = 90s;

class DriverStoreDeadlineTest : public testing::DriverRepoTest {};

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

  repo_.write(".merge_file_b", base);
  repo_.write(".merge_file_o", ours);
  repo_.write(".merge_file_t", theirs);
  RunOptions opts;
  opts.dir = repo_.root();
  RunResult partial;
  const auto started = std::chrono::steady_clock::now();
  auto r = runProcess(Context::withTimeout(Context::background(), kDriverWait),
                      {REREV_BINARY, "merge-driver", "--file-path", "config/other.json", ".merge_file_b", ".merge_file_o",
                       ".merge_file_t"},
                      opts, &partial);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r) << "the run merged past a locked store: " << r->err;
  ASSERT_TRUE(r.error().is(ErrorKind::kExit)) << "no exit within " << kDriverWait.count() << " s: " << r.error().text();
  EXPECT_EQ(r.error().exitCode(), 2) << partial.err;
  EXPECT_NE(partial.err.find("database is locked"), std::string::npos) << partial.err;
  ASSERT_TRUE((*holder)->exec(Context::background(), "ROLLBACK"));
  // Not a figure the test holds the driver to: what the run cost, shown for the record.
  RecordProperty("seconds", static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(took).count()));
}

}  // namespace
}  // namespace rerev::merge
