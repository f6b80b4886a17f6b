#include "tasks/task_record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/digest.h"
#include "common/random_id.h"
#include "common/record.h"

namespace rerev::tasks {
namespace {

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  json::numbersToFloat(*v);
  return *v;
}

TaskRecord record(std::string_view text) { return TaskRecord(parsed(text)); }

std::string written(const TaskRecord& r) {
  auto text = json::toText(r);
  EXPECT_TRUE(text);
  return *text;
}

TEST(TaskRecordTest, TextFormsOfValues) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {R"({"v":"  x "})", "  x "}, {R"({"v":42})", "42"},           {R"({"v":123456})", "123456"},
      {R"({"v":1234567})", "1.234567e+06"}, {R"({"v":0.00001})", "1e-05"}, {R"({"v":true})", "true"},
      {R"({"v":null})", ""},     {R"({})", ""},                      {R"({"v":1.5})", "1.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(stringField(record(c.json), "v"), c.text) << c.json;
  EXPECT_EQ(stringField(json::Value(), "v"), "");
  EXPECT_FALSE(stringField(record(R"({"v":{"a":1}})"), "v").empty());
}

TEST(TaskRecordTest, StringArrayAndUniqueAdds) {
  TaskRecord notAList = record(R"({"activeUsers":"alice"})");
  addUniqueString(notAList, "activeUsers", "bob");
  EXPECT_EQ(written(notAList), R"({"activeUsers":["bob"]})");

  TaskRecord padded = record(R"({"activeUsers":[" alice ",""]})");
  addUniqueString(padded, "activeUsers", "bob");
  EXPECT_EQ(written(padded), R"({"activeUsers":["alice","bob"]})");

  TaskRecord same = record(R"({"activeUsers":["alice"]})");
  addUniqueString(same, "activeUsers", "alice");
  EXPECT_EQ(written(same), R"({"activeUsers":["alice"]})");

  TaskRecord absent;
  removeString(absent, "activeUsers", "x");
  EXPECT_EQ(written(absent), R"({"activeUsers":[]})");
  TaskRecord twice = record(R"({"activeUsers":["a","b","a",3]})");
  removeString(twice, "activeUsers", "a");
  EXPECT_EQ(written(twice), R"({"activeUsers":["b","3"]})");
}

TEST(TaskRecordTest, FirstNonEmptyValue) {
  EXPECT_EQ(firstNonEmptyValue({"  ", " x "}), "x");
  EXPECT_EQ(firstNonEmptyValue({}), "");
  EXPECT_EQ(firstNonEmptyValue({"", "\t\n"}), "");
}

TEST(TaskRecordTest, StatusVocabulary) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{" done ", "done"}, {"Done", "ready"},       {"completed", "done"}, {"pending", "ready"},
               {"", "ready"},      {"review", "review"},    {"abandoned", "abandoned"}, {"weird", "ready"}};
  for (const auto& c : cases) EXPECT_EQ(normalizeLifecycleStatus(c.in, "ready"), c.out) << c.in;
  EXPECT_EQ(normalizeLifecycleStatus("weird", "fallback"), "fallback");

  EXPECT_EQ(statusAfterUnclaim("blocked", true), "blocked");
  EXPECT_EQ(statusAfterUnclaim("claimed", true), "in_progress");
  EXPECT_EQ(statusAfterUnclaim("in_progress", false), "ready");
  EXPECT_EQ(statusAfterUnclaim(" verify ", false), "verify");
  EXPECT_EQ(statusWhileHeld("done", "claimed"), "claimed");
  EXPECT_EQ(statusWhileHeld("review", "claimed"), "review");
}

TEST(TaskRecordTest, CompletionRule) {
  EXPECT_EQ(completedAtForStatus("done", 12, 99), 12);
  EXPECT_EQ(completedAtForStatus("done", 0, 99), 99);
  EXPECT_EQ(completedAtForStatus("done", -5, 99), 99);
  EXPECT_EQ(completedAtForStatus("done", std::nullopt, 99), 99);
  EXPECT_EQ(completedAtForStatus("completed", std::nullopt, 99), 99);
  EXPECT_EQ(completedAtForStatus("ready", 12, 99), std::nullopt);
}

TEST(TaskRecordTest, NormalisationOfStatusCompletionAndSubtasks) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"status":" done ","completedAt":5})", R"({"completedAt":5,"status":"done","subtasks":[]})"},
      {R"({"status":"Done","completedAt":5})", R"({"status":"ready","subtasks":[]})"},
      {R"({"status":"completed"})", R"({"completedAt":99,"status":"done","subtasks":[]})"},
      {R"({"status":"done","completedAt":0})", R"({"completedAt":99,"status":"done","subtasks":[]})"},
      {R"({"status":"done","completedAt":-5})", R"({"completedAt":99,"status":"done","subtasks":[]})"},
      {R"({"status":"done","completedAt":"x"})", R"({"completedAt":99,"status":"done","subtasks":[]})"},
      {R"({"status":"done","completedAt":12.9})", R"({"completedAt":12,"status":"done","subtasks":[]})"},
      {R"({"status":"review","completedAt":12})", R"({"status":"review","subtasks":[]})"},
      {R"({})", R"({"status":"ready","subtasks":[]})"},
      {R"({"subtasks":[1,{"id":"s"},"x"]})", R"({"status":"ready","subtasks":[{"id":"s","status":"ready"}]})"},
      {R"({"subtasks":{"id":"s"}})", R"({"status":"ready","subtasks":[]})"},
      {R"({"subtasks":[{"status":"completed"}]})",
       R"({"status":"ready","subtasks":[{"completedAt":99,"status":"done"}]})"},
  };
  for (const auto& c : cases) {
    TaskRecord r = record(c.in);
    normalizeTaskRecord(r, 99);
    EXPECT_EQ(written(r), c.out) << c.in;
    EXPECT_TRUE(isNormalizedTaskRecord(r)) << c.in;
  }
  EXPECT_FALSE(isNormalizedTaskRecord(record(R"({"status":"done","completedAt":12.9,"subtasks":[]})")));
  EXPECT_FALSE(isNormalizedTaskRecord(record(R"({"status":"ready","subtasks":[1]})")));
}

TEST(TaskRecordTest, SanitizeDropsNullsAndKeepsOrder) {
  std::vector<json::Value> in;
  in.push_back(parsed(R"({"id":"a"})"));
  in.push_back(nullptr);
  in.push_back(parsed(R"({"id":"b","status":"pending"})"));
  auto out = sanitizeTaskRecords(std::move(in), 1);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(written(out[0]), R"({"id":"a","status":"ready","subtasks":[]})");
  EXPECT_EQ(stringField(out[1], "status"), "ready");
  EXPECT_TRUE(sanitizeTaskRecords({}, 1).empty());
}

TEST(TaskRecordTest, RequireTaskAndFindSubtaskCompareExactly) {
  std::vector<TaskRecord> records;
  records.push_back(record(R"({"id":"t","title":"first"})"));
  records.push_back(record(R"({"id":"t","title":"second"})"));
  records.push_back(record(R"({"id":5})"));
  EXPECT_EQ(requireTask(records, "t").value(), 0u);
  EXPECT_EQ(requireTask(records, "5").value(), 2u);
  auto missing = requireTask(records, " t");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "task  t not found");

  TaskRecord withSubtasks = record(R"({"subtasks":[{"id":"a"},{"id":"b","n":1},{"id":"b","n":2}]})");
  json::Value* b = findSubtask(withSubtasks, "b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(stringField(*b, "n"), "1");
  EXPECT_EQ(findSubtask(withSubtasks, "c"), nullptr);
  TaskRecord noList = record(R"({"subtasks":"x"})");
  EXPECT_EQ(findSubtask(noList, "a"), nullptr);
}

TEST(TaskRecordTest, SetHealthIsWrittenInItsOwnOrderAmongSortedKeys) {
  TaskRecord r = record(R"({"zeta":1,"alpha":2})");
  TaskBranchHealth health;
  health.branch = "zenk/task-a";
  health.status = "quarantined";
  health.verifiedAt = 7;
  health.reasonCode = "remote_missing";
  r.setBranchHealth(health);
  EXPECT_EQ(written(r),
            R"({"alpha":2,"branchHealth":{"branch":"zenk/task-a","status":"quarantined","verifiedAt":7,)"
            R"("reasonCode":"remote_missing"},"zeta":1})");
  TaskRecord copy = r.clone();
  r.set("branchHealth", parsed(R"({"status":"x"})"));
  EXPECT_EQ(written(r), R"({"alpha":2,"branchHealth":{"status":"x"},"zeta":1})");
  EXPECT_TRUE(copy.branchHealth().has_value());
  copy.erase("branchHealth");
  EXPECT_EQ(written(copy), R"({"alpha":2,"zeta":1})");
}

TEST(TaskRecordTest, TruncatedInteger) {
  EXPECT_EQ(truncatedInteger(json::Value(12.9)), 12);
  EXPECT_EQ(truncatedInteger(json::Value(-12.9)), -12);
  EXPECT_EQ(truncatedInteger(json::Value(int64_t{5})), 5);
  EXPECT_EQ(truncatedInteger(json::Value(1e300)), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(truncatedInteger(json::Value("5")), std::nullopt);
}

}  // namespace
}  // namespace rerev::tasks
