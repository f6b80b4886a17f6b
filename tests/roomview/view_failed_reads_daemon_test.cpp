// "loadRoomView" and "getRoomViewDigest" through the daemon over a collaboration database
// one of whose reads fails: the call fails, never answers as if the room had no task rooms
// or no operations. Mended, the same call answers in full.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/context.h"
#include "db/sql.h"
#include "support/daemon_session.h"
#include "support/temp_dir.h"

namespace rerev::roomview {
namespace {

// Runs the statements on the test's own connection to the database file.
void run(const std::string& file, const std::vector<std::string>& statements) {
  auto database = db::Database::openSqlite(file);
  ASSERT_TRUE(database) << database.error().text();
  for (const auto& sql : statements) {
    auto done = (*database)->exec(Context::background(), sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  }
  (*database)->close();
}

struct FailedRead {
  const char* name;
  // Makes the read fail, on a database the daemon has opened once.
  std::vector<std::string> breaks;
  // Mends it again.
  std::vector<std::string> mends;
  // What the whole view shows once mended.
  std::function<void(const json::Value&)> whole;
};

std::ostream& operator<<(std::ostream& out, const FailedRead& row) { return out << row.name; }

const FailedRead kFailedReads[] = {
    {
        // The main room's task rooms come from the tasks table; a status that cannot be
        // read fails that query. The view answered the main room alone, as if the
        // repository had no unfinished task.
        "TaskBranches",
        {"CREATE TABLE tasks (id TEXT PRIMARY KEY, repo_id TEXT, team_id TEXT, task_branch TEXT, doc TEXT,"
         " integrated_at INTEGER, updated_at INTEGER NOT NULL DEFAULT 0)",
         "INSERT INTO tasks (id, team_id, task_branch, doc) VALUES ('t1', 'a:r:main', 'zenk/task-1', '{not json')",
         // Added once the row is in: an insert computes a table's generated columns too.
         "ALTER TABLE tasks ADD COLUMN status TEXT GENERATED ALWAYS AS (json_extract(doc, '$.status')) VIRTUAL"},
        {"UPDATE tasks SET doc = '{\"status\": \"in_progress\"}'"},
        [](const json::Value& view) {
          EXPECT_EQ(view["sourceRoomKeys"], json::Value::array({"a:r:main", "a:r:zenk/task-1"})) << view.dump();
        },
    },
    {
        // A version the log's reader cannot take as a number. The view answered version
        // 0, which tells a returning client that the room has no operations.
        "LatestVersion",
        {"INSERT INTO revision_log (room_key, version, client_id, file_path, operation_type, operation_data,"
         " timestamp) VALUES ('a:r:main', 3, 'c1', 'src/a.ts', 'update', '{}', 1),"
         " ('a:r:main', 'three', 'c1', 'src/a.ts', 'update', '{}', 2)"},
        {"DELETE FROM revision_log WHERE version = 'three'"},
        [](const json::Value& view) { EXPECT_EQ(view["latestVersion"], 3) << view.dump(); },
    },
};

class RoomViewFailedReadDaemon : public ::testing::TestWithParam<FailedRead> {};

TEST_P(RoomViewFailedReadDaemon, FailsTheCall) {
  const FailedRead& row = GetParam();
  testing::TempDir dir("rerev-roomview-failed-");
  const std::string file = dir.file("collab.db");
  testing::DaemonSession s;
  s.sendWithEveryCall("databaseUrl", file);
  s.sendWithEveryCall("roomKey", "a:r:main");
  const json::Value before = s.result("loadRoomView", json::Value::object());
  EXPECT_EQ(before["latestVersion"], 0) << before.dump();

  run(file, row.breaks);
  for (const char* method : {"loadRoomView", "getRoomViewDigest"}) {
    json::Value answer = s.call(method, json::Value::object());
    EXPECT_TRUE(answer.contains("error") && !answer.contains("result")) << method << ": " << answer.dump();
  }

  run(file, row.mends);
  row.whole(s.result("loadRoomView", json::Value::object()));
}

INSTANTIATE_TEST_SUITE_P(Reads, RoomViewFailedReadDaemon, ::testing::ValuesIn(kFailedReads),
                         [](const ::testing::TestParamInfo<FailedRead>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rerev::roomview
