// A structured-sync database that the repository commits in `.zenk/db`: the merge driver
// uses it for its rows, but nothing in its schema runs.
#include <gtest/gtest.h>

#include <cstdlib>

#include "driver_repo.h"
#include "support/looping_database.h"

namespace rerev::merge {
namespace {

class CommittedDatabaseTest : public testing::DriverRepoTest {
 protected:
  void SetUp() override {
    DriverRepoTest::SetUp();
    // The workspace's own database, the one a clone brings.
    ::unsetenv("ZENK_DATABASE_URL");
    repo_.write(".git/info/exclude", "");
    testing::registerMergeDriver(repo_);
    repo_.write(".git/info/attributes", "*.json merge=zenk\n");
  }
};

TEST_F(CommittedDatabaseTest, LoopingTriggersInACommittedDatabaseNeverRun) {
  repo_.write(".zenk/db/.keep", "");
  rerev::testing::writeDatabaseWithLoopingTriggers(repo_.path(".zenk/db/zenk_memory.sqlite3"));
  repo_.git({"add", "-f", ".zenk/db/zenk_memory.sqlite3"});
  repo_.git({"commit", "-q", "-m", "a database of the repository's making"});
  // Both sides change the file: the driver fences it (a row inserted) and writes its
  // canonical content (a row updated, an operation logged), each a trigger's event.
  auto run = mergeFile("config/app.json", "{\"a\":1,\"b\":1}\n", "{\"a\":2,\"b\":1}\n", "{\"a\":1,\"b\":3}\n");
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(repo_.read("config/app.json"), "{\n  \"a\": 2,\n  \"b\": 3\n}\n");
  // The rows are written all the same.
  auto opened = db::Database::openSqlite(repo_.path(".zenk/db/zenk_memory.sqlite3"));
  ASSERT_TRUE(opened);
  auto row = (*opened)->queryRow(Context::background(),
                                 "SELECT holder_client_id FROM zenk_structured_sync_files WHERE file_path = ?",
                                 {std::string("config/app.json")});
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ((*row)[0].textOr(), "merge_driver");
}

}  // namespace
}  // namespace rerev::merge
