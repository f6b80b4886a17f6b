/*
 * Checks how task records are read, normalised, searched and written, by direct calls without a
 * daemon or a repository. A record is built from JSON text, put through the function under test
 * and compared as exact output text. A record can be held as a parsed object or as unread text;
 * the first group of tests works on objects, and the second requires text records to give the same
 * results. The current time is passed in as an argument, so completion times can be compared
 * exactly.
 */
#include "tasks/task_record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/digest.h"
#include "common/json_text_builder.h"
#include "common/json_tokens.h"
#include "common/random_id.h"
#include "common/record.h"

namespace rerev::tasks {
namespace {

// Numbers are turned into floats after parsing, which is how task records hold them. That is why
// an id of 1234567 reads as "1.234567e+06" in these tests.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  json::numbersToFloat(*v);
  return *v;
}

TaskRecord record(std::string_view text) { return TaskRecord(parsed(text)); }

// Comparing the exact text also catches changes in key order and number form that a comparison of
// values could miss.
std::string written(const TaskRecord& r) {
  auto text = json::toText(r);
  EXPECT_TRUE(text);
  return *text;
}

TEST(TaskRecordTest, TextFormsOfValues) {
  // Strings come back untrimmed, and null and a missing member both read as "". Numbers change to
  // the exponent form between 123456 and 1234567.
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
  // An object also has a text form. The check asks only that it is not empty, so its exact wording
  // is not fixed here.
  EXPECT_FALSE(stringField(record(R"({"v":{"a":1}})"), "v").empty());
}

TEST(TaskRecordTest, StringArrayAndUniqueAdds) {
  // A member that is not a list counts as an empty one, so the old value "alice" is replaced and
  // not kept as a first element.
  TaskRecord notAList = record(R"({"activeUsers":"alice"})");
  addUniqueString(notAList, "activeUsers", "bob");
  EXPECT_EQ(written(notAList), R"({"activeUsers":["bob"]})");

  // Adding a name also tidies the list: entries are trimmed and blank ones dropped.
  TaskRecord padded = record(R"({"activeUsers":[" alice ",""]})");
  addUniqueString(padded, "activeUsers", "bob");
  EXPECT_EQ(written(padded), R"({"activeUsers":["alice","bob"]})");

  TaskRecord same = record(R"({"activeUsers":["alice"]})");
  addUniqueString(same, "activeUsers", "alice");
  EXPECT_EQ(written(same), R"({"activeUsers":["alice"]})");

  TaskRecord absent;
  // Removing from a missing list still creates the member, as an empty list.
  removeString(absent, "activeUsers", "x");
  EXPECT_EQ(written(absent), R"({"activeUsers":[]})");
  // Every match is removed, not just the first, and the remaining number 3 is rewritten as the
  // string "3".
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
  // Spaces around a status are ignored but its case is not: " done " is known, while "Done" is an
  // unknown word and gets the fallback given as the second argument.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{" done ", "done"}, {"Done", "ready"},       {"completed", "done"}, {"pending", "ready"},
               {"", "ready"},      {"review", "review"},    {"abandoned", "abandoned"}, {"weird", "ready"}};
  for (const auto& c : cases) EXPECT_EQ(normalizeLifecycleStatus(c.in, "ready"), c.out) << c.in;
  EXPECT_EQ(normalizeLifecycleStatus("weird", "fallback"), "fallback");

  // Only the claim-related states change on an unclaim: "claimed" with true becomes "in_progress",
  // and "in_progress" with false becomes "ready". "blocked" and "verify" stay, so giving up a
  // claim does not hide them.
  EXPECT_EQ(statusAfterUnclaim("blocked", true), "blocked");
  EXPECT_EQ(statusAfterUnclaim("claimed", true), "in_progress");
  EXPECT_EQ(statusAfterUnclaim("in_progress", false), "ready");
  EXPECT_EQ(statusAfterUnclaim(" verify ", false), "verify");
  EXPECT_EQ(statusWhileHeld("done", "claimed"), "claimed");
  EXPECT_EQ(statusWhileHeld("review", "claimed"), "review");
}

TEST(TaskRecordTest, CompletionRule) {
  // The arguments are the status, the stored time and the current time. A positive stored time is
  // kept; zero, a negative or a missing one is replaced by the current time, here 99. A status
  // that is not done gives no time at all, which clears an old one.
  EXPECT_EQ(completedAtForStatus("done", 12, 99), 12);
  EXPECT_EQ(completedAtForStatus("done", 0, 99), 99);
  EXPECT_EQ(completedAtForStatus("done", -5, 99), 99);
  EXPECT_EQ(completedAtForStatus("done", std::nullopt, 99), 99);
  EXPECT_EQ(completedAtForStatus("completed", std::nullopt, 99), 99);
  EXPECT_EQ(completedAtForStatus("ready", 12, 99), std::nullopt);
}

TEST(TaskRecordTest, NormalisationOfStatusCompletionAndSubtasks) {
  // Completion follows the normalised status, not the given word: "Done" becomes "ready" and
  // therefore loses its completedAt. Subtasks go through the same rules, and elements that are not
  // objects are dropped, but they get no "subtasks" member of their own.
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
    // Whatever normalising produces must be recognised as normalised, or records would be
    // processed again without need.
    EXPECT_TRUE(isNormalizedTaskRecord(r)) << c.in;
  }
  EXPECT_FALSE(isNormalizedTaskRecord(record(R"({"status":"done","completedAt":12.9,"subtasks":[]})")));
  EXPECT_FALSE(isNormalizedTaskRecord(record(R"({"status":"ready","subtasks":[1]})")));
}

TEST(TaskRecordTest, SanitizeDropsNullsAndKeepsOrder) {
  std::vector<json::Value> in;
  in.push_back(parsed(R"({"id":"a"})"));
  // A nullptr becomes a JSON null in the list, the kind of entry that the call has to drop without
  // disturbing the order of the others.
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
  // The result is an index into the list, and the first of two equal ids wins. A numeric id is
  // compared by its text form, so "5" finds the number 5.
  EXPECT_EQ(requireTask(records, "t").value(), 0u);
  EXPECT_EQ(requireTask(records, "5").value(), 2u);
  // The id asked for is not trimmed, so " t" does not match "t". The message repeats it as given,
  // which is why there are two spaces in it.
  auto missing = requireTask(records, " t");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "task  t not found");

  TaskRecord withSubtasks = record(R"({"subtasks":[{"id":"a"},{"id":"b","n":1},{"id":"b","n":2}]})");
  // The result is a pointer, null when nothing matches or when "subtasks" is not a list. Of the
  // two subtasks with the id "b" the first is found, the one with n 1.
  json::Value* b = findSubtask(withSubtasks, "b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(stringField(*b, "n"), "1");
  EXPECT_EQ(findSubtask(withSubtasks, "c"), nullptr);
  TaskRecord noList = record(R"({"subtasks":"x"})");
  EXPECT_EQ(findSubtask(noList, "a"), nullptr);
}

TEST(TaskRecordTest, SetHealthIsWrittenInItsOwnOrderAmongSortedKeys) {
  TaskRecord r = record(R"({"zeta":1,"alpha":2})");
  git::TaskBranchHealth health;
  health.branch = "zenk/task-a";
  health.status = "quarantined";
  health.verifiedAt = 7;
  health.reasonCode = "remote_missing";
  r.setBranchHealth(health);
  // Members of the record are sorted, but the health keeps its own field order, with "status"
  // before "reasonCode". Sorting it like the rest would change the stored text.
  EXPECT_EQ(written(r),
            R"({"alpha":2,"branchHealth":{"branch":"zenk/task-a","status":"quarantined","verifiedAt":7,)"
            R"("reasonCode":"remote_missing"},"zeta":1})");
  // The copy is taken before branchHealth is overwritten, so it must still have the health
  // afterwards. Erasing it from the copy then shows that the member leaves the written text too.
  TaskRecord copy = r.clone();
  r.set("branchHealth", parsed(R"({"status":"x"})"));
  EXPECT_EQ(written(r), R"({"alpha":2,"branchHealth":{"status":"x"},"zeta":1})");
  EXPECT_NE(copy.branchHealth(), nullptr);
  copy.erase("branchHealth");
  EXPECT_EQ(written(copy), R"({"alpha":2,"zeta":1})");
}

TEST(TaskRecordTest, TruncatedInteger) {
  // Fractions are cut towards zero, so -12.9 gives -12 and not -13. A value beyond the range of
  // int64 is held at its maximum, and a string is not converted even if it looks like a number.
  EXPECT_EQ(truncatedInteger(json::Value(12.9)), 12);
  EXPECT_EQ(truncatedInteger(json::Value(-12.9)), -12);
  EXPECT_EQ(truncatedInteger(json::Value(int64_t{5})), 5);
  EXPECT_EQ(truncatedInteger(json::Value(1e300)), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(truncatedInteger(json::Value("5")), std::nullopt);
}

}  // namespace
}  // namespace rerev::tasks

namespace rerev::tasks {
namespace {

// A record held as text, as the request line and the tasks file give it.
TaskRecord textRecord(std::string_view text) {
  json::TextBuilder builder(true);
  EXPECT_TRUE(json::scan(text, builder)) << text;
  return TaskRecord::fromText(builder);
}

// Writes with an indent of 2, so that the comparison below covers the indented output as well as
// the compact one.
std::string writtenIndented(const TaskRecord& r) {
  std::string out;
  json::Writer w(out, 2);
  writeJson(w, r);
  return out;
}

// Records held as text normalise, write and read exactly as the same records held as
// objects, whichever road the text takes (kept, edited in place, or read first).
TEST(TaskRecordTest, RecordsHeldAsTextMatchTheirObjects) {
  // The list mixes records that are already in written form with ones that need work: unsorted or
  // repeated keys, an escaped status, odd completion times, subtasks to drop or complete, and
  // 1e300 as a time too large for an integer.
  const char* const cases[] = {
      R"({"id":"t1","status":"ready","subtasks":[]})",
      R"({"subtasks":[],"status":"ready","id":"t1","title":"unsorted <keys> & co"})",
      R"({"id":"t1","status":"done","subtasks":[]})",
      R"({"id":"t1","status":"done","completedAt":12.9,"subtasks":[]})",
      R"({"id":"t1","status":"done","completedAt":1765800000000,"subtasks":[]})",
      R"({"id":"t1","status":"done","completedAt":0,"subtasks":[]})",
      R"({"id":"t1","status":"done","completedAt":-5,"subtasks":[]})",
      R"({"id":"t1","status":"done","completedAt":"x","subtasks":[]})",
      R"({"id":"t1","status":"done","completedAt":null})",
      R"({"id":"t1","status":" done ","completedAt":7})",
      R"({"id":"t1","status":"Done","completedAt":7,"subtasks":[]})",
      R"({"id":"t1","status":"completed"})",
      R"({"id":"t1","status":"pending","completedAt":5,"subtasks":{}})",
      R"({"id":"t1"})",
      R"({"id":"t1","status":5,"subtasks":"x"})",
      R"({"id":"t1","status":"\u0064one"})",
      R"({"id":"t1","status":"ready","subtasks":[1,{"id":"s"},"x"]})",
      R"({"id":"t1","status":"ready","subtasks":[{"id":"s","status":"ready"}]})",
      R"({"id":"t1","status":"ready","subtasks":[{"id":"s","status":"done","completedAt":3}]})",
      R"({"id":"t1","status":"ready","subtasks":[{"id":"s","status":"done"}]})",
      R"({"status":"ready","status":"done","id":"t1","id":"t2","subtasks":[],"zz":{"b":1,"a":[2.5,-0]}})",
      R"({"id":"t1","status":"done","completedAt":1e300,"subtasks":[],"~":1,"é":2})",
  };
  const int64_t now = 1765900000000;
  for (const char* text : cases) {
    std::vector<json::Value> objects{parsed(text)};
    // The same record takes both ways with the same current time, so a completedAt that has to be
    // filled in comes out equal on both sides.
    auto asObjects = sanitizeTaskRecords(std::move(objects), now);
    std::vector<TaskRecord> texts;
    texts.push_back(textRecord(text));
    auto asTexts = normalizeTaskRecords(std::move(texts), now);
    ASSERT_EQ(asObjects.size(), 1u);
    ASSERT_EQ(asTexts.size(), 1u);
    EXPECT_EQ(written(asTexts[0]), written(asObjects[0])) << text;
    EXPECT_EQ(writtenIndented(asTexts[0]), writtenIndented(asObjects[0])) << text;
    EXPECT_TRUE(isNormalizedTaskRecord(asTexts[0])) << text;
    EXPECT_EQ(stringField(asTexts[0], "id"), stringField(asObjects[0], "id")) << text;
    EXPECT_EQ(asTexts[0].nestingDepth(), asObjects[0].nestingDepth()) << text;
    // Reading the text gives the object itself.
    TaskRecord copy = asTexts[0].clone();
    // The comparison works on a clone, because asking for fields() turns text into an object.
    // After that text() is null, and the last check proves that the object still writes the same
    // output.
    EXPECT_EQ(copy.fields(), asObjects[0].fields()) << text;
    EXPECT_EQ(copy.text(), nullptr);
    EXPECT_EQ(written(copy), written(asObjects[0])) << text;
  }
}

TEST(TaskRecordTest, TextFieldsWithoutReading) {
  // The order of these checks matters. Once a member other than the first two has been read, the
  // text is gone, so the check that it is still there has to come before the status is asked for.
  TaskRecord r = textRecord(R"({"id":"t1","taskBranch":"zenk/task-t1","status":"ready","subtasks":[]})");
  EXPECT_EQ(stringField(r, "id"), "t1");
  EXPECT_EQ(stringField(r, "taskBranch"), "zenk/task-t1");
  EXPECT_NE(r.text(), nullptr);  // both answered from the text
  EXPECT_EQ(stringField(r, "status"), "ready");
  EXPECT_EQ(r.text(), nullptr);  // any other member reads it

  // Escapes and numbers are read from the object.
  EXPECT_EQ(stringField(textRecord(R"({"id":"t<1>"})"), "id"), "t<1>");
  TaskRecord numeric = textRecord(R"({"id":1234567,"taskBranch":null})");
  EXPECT_EQ(stringField(numeric, "taskBranch"), "");
  EXPECT_EQ(stringField(numeric, "id"), "1.234567e+06");

  TaskRecord changed = textRecord(R"({"id":"t1","status":"ready","subtasks":[]})");
  // Changing a record that is held as text must keep its other members and write the new one in
  // its sorted place.
  changed.set("title", "x");
  EXPECT_EQ(written(changed), R"({"id":"t1","status":"ready","subtasks":[],"title":"x"})");
}

}  // namespace
}  // namespace rerev::tasks
