/*
 * Checks the log of task conflicts kept on disk: what a recording writes, how it is queried and
 * how long it lasts. Most tests record through one helper and read back through another, both on a
 * store folder inside a temporary directory that each test gets anew. Where the on-disk form or
 * the size limit matters, a test reads or saves the store directly instead.
 */
#include "tasks/conflict_log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/file_ops.h"
#include "common/record.h"
#include "support/temp_dir.h"
#include "tasks/lifecycle.h"
#include "tasks/task_store.h"

namespace rerev::tasks {
namespace {

using testing::TempDir;

class ConflictLogTest : public ::testing::Test {
 protected:
  std::string storage() const { return dir_.file("store"); }
  TaskRuntimeConflictRecord record(const std::string& op, const std::string& taskId,
                                   std::vector<std::string> files = {}) {
    // On failure the test is marked failed and goes on with an empty record.
    auto r = recordTaskConflict(storage(), op, taskId, "src", "dst", "boom", files);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : TaskRuntimeConflictRecord{};
  }
  // An empty argument means no filter. The order is task first, the reverse of the recording
  // helper's.
  std::vector<TaskRuntimeConflictRecord> query(const std::string& taskId, const std::string& op) {
    auto r = getTaskConflicts(storage(), taskId, op);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<TaskRuntimeConflictRecord>{};
  }
  TempDir dir_;
};

TEST_F(ConflictLogTest, RecordIntoAnEmptyDirectoryCreatesBothFiles) {
  auto r = record("merge", "t1", {"b.txt", "a.txt", "a.txt", ""});
  EXPECT_EQ(r.id.rfind("conflict-", 0), 0u);
  // Nine is the length of the "conflict-" prefix.
  EXPECT_EQ(r.id.size(), 9u + 36u);
  EXPECT_GT(r.recordedAt, 0);
  // The file list is kept as given, with its order, the duplicate and the empty name.
  EXPECT_EQ(r.conflictFiles, (std::vector<std::string>{"b.txt", "a.txt", "a.txt", ""}));
  auto tasksText = fs::readFile(tasksFilePath(storage()));
  ASSERT_TRUE(tasksText);
  EXPECT_EQ((*json::parse(*tasksText))["tasks"], json::Value::array());
  auto store = loadTaskRuntimeStore(storage());
  ASSERT_EQ(store->state.conflicts.size(), 1u);
  EXPECT_EQ(store->state.conflicts[0].id, r.id);
}

TEST_F(ConflictLogTest, EmptyFieldsAreOmittedButOperationStays) {
  // All fields but the folder may be empty.
  auto r = recordTaskConflict(storage(), "", "", "", "", "", {});
  ASSERT_TRUE(r);
  auto text = json::toText(*r);
  EXPECT_EQ(*text, R"({"id":")" + r->id + R"(","operation":"","recordedAt":)" + std::to_string(r->recordedAt) + "}");
  EXPECT_EQ(recordTaskConflict("", "x", "", "", "", "", {}).error().text(), "storageDir is required");
}

TEST_F(ConflictLogTest, NewestFirstAndAtMostFifty) {
  std::vector<std::string> ids;
  for (int i = 0; i < 51; ++i) ids.push_back(record(i % 2 ? "snatch" : "integrate", "t" + std::to_string(i % 3)).id);
  auto all = query("", "");
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all.front().id, ids.back());
  // With 51 recordings and a limit of 50, ids[0] is dropped and ids[1] is the oldest left.
  EXPECT_EQ(all.back().id, ids[1]);  // the first record fell out
  for (const auto& r : all) EXPECT_NE(r.id, ids[0]);
}

TEST_F(ConflictLogTest, FiltersCompareExactly) {
  record("integrate", "t1");
  record("snatch", "t1");
  record("snatch", "t2");
  EXPECT_EQ(query("t1", "").size(), 2u);
  EXPECT_EQ(query("", "snatch").size(), 2u);
  auto both = query("t1", "snatch");
  ASSERT_EQ(both.size(), 1u);
  EXPECT_EQ(both[0].taskId, "t1");
  // The trailing space is not trimmed, so nothing matches.
  EXPECT_TRUE(query("t1 ", "").empty());
  auto none = getTaskConflicts(storage(), "zzz", "");
  ASSERT_TRUE(none);
  EXPECT_EQ(*json::toText(*none), "[]");
  EXPECT_EQ(getTaskConflicts("", "", "").error().text(), "storageDir is required");
}

TEST_F(ConflictLogTest, LongerStoredLogIsAnsweredWholeAndCutByTheNextRecording) {
  TaskRuntimeState state;
  // Saved directly rather than recorded, so the limit of 50 is not applied; recording "new" then
  // makes 61 and cuts to the newest 50.
  for (int i = 0; i < 60; ++i) state.conflicts.push_back(newConflictRecord("old", "", "", "", "", {}));
  ASSERT_TRUE(saveTaskRuntimeStore(storage(), {}, state));
  EXPECT_EQ(query("", "").size(), 60u);
  record("new", "t");
  auto all = query("", "");
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all.front().operation, "new");
}

TEST_F(ConflictLogTest, ConflictsOutliveTheirTaskAcrossOperations) {
  TempDir plain;
  auto created = createTask(Context::background(), storage(), plain.path(), "", "", "", json::Value{{"id", "t1"}});
  ASSERT_TRUE(created);
  record("integrate", "t1");
  ASSERT_TRUE(claimTask(Context::background(), TaskLifecycleRequest{storage(), plain.path(), "t1", "", "c", ""}));
  ASSERT_TRUE(deleteTask(Context::background(), storage(), plain.path(), "t1"));
  // An empty list replaces whatever tasks are left; the conflicts must survive that too.
  ASSERT_TRUE(replaceAllTasks(storage(), {}));
  auto snapshot = getTaskRuntimeSnapshot(storage());
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->state.conflicts.size(), 1u);
  EXPECT_EQ(snapshot->state.conflicts[0].taskId, "t1");
}

}  // namespace
}  // namespace rerev::tasks
