/*
 * Exercises loading and saving of a task store that keeps its tasks and its runtime state in two
 * JSON files of one directory. Many tests write raw text into a file, load the store, and then
 * check the records that came back and whether the file was moved aside under a name containing
 * ".corrupt-"; such a load still succeeds, with that half of the store empty. Others save records,
 * read the files back and compare exact text, modes or update times. The save puts its time into
 * the state it is given, so the expected text can be built from that state afterwards.
 */
#include "tasks/task_store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/file_ops.h"
#include "common/record.h"
#include "support/killed_writer.h"
#include "support/temp_dir.h"

namespace rerev::tasks {
namespace {

using testing::TempDir;

// Returns bare file names, not paths. A directory that cannot be listed gives an empty list, the
// same answer as one without moved-aside files, so tests that expect no copies also check the
// loaded store or the files themselves.
std::vector<std::string> corruptCopies(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = fs::readDir(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.name.find(".corrupt-") != std::string::npos) out.push_back(e.name);
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so tests share no files. The write helpers spell
// out the file names while the path helpers ask the store for them; the two must agree, or a test
// would write one file and examine another.
class TaskStoreTest : public ::testing::Test {
 protected:
  // A directory below the temporary one, which the fixture does not create itself, so that a test
  // can watch the first load make it.
  std::string storage() const { return dir_.file("store"); }
  std::string tasksFile() const { return tasksFilePath(storage()); }
  std::string stateFile() const { return runtimeStateFilePath(storage()); }
  void writeTasks(const std::string& text) const { dir_.write("store/zenk_tasks.json", text); }
  void writeState(const std::string& text) const { dir_.write("store/zenk_task_runtime.json", text); }

  // Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function
  // that returns a store. After a failed load the test goes on with an empty store, already marked
  // as failed.
  TaskStore load() const {
    auto store = loadTaskRuntimeStore(storage());
    EXPECT_TRUE(store) << (store ? "" : store.error().text());
    return store ? std::move(*store) : TaskStore{};
  }

  TempDir dir_;
};

// An empty path must be refused by both load and save with the same message, while a path that
// merely does not exist yet is created and gives an empty store with time 0.
TEST_F(TaskStoreTest, EmptyDirectoryIsRequiredAndCreatedOnLoad) {
  auto missing = loadTaskRuntimeStore("");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "storageDir is required");
  TaskRuntimeState state;
  EXPECT_EQ(saveTaskRuntimeStore("", {}, state).error().text(), "storageDir is required");

  TaskStore store = load();
  EXPECT_TRUE(store.tasks.empty());
  EXPECT_EQ(store.state.updatedAt, 0);
  auto info = fs::stat(storage());
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->isDir());
  // Loading makes the directory but writes no tasks file into it; only a save does that.
  EXPECT_FALSE(fs::stat(tasksFile()));
}

// The input has its keys out of order, the status "pending" and no subtasks. The file must show
// sorted keys, "ready", an empty subtasks list and escaped <, & and >, so normalising happens on
// what is written and not on the caller's record.
TEST_F(TaskStoreTest, SaveWritesBothFilesWithOneTimeAndSortedKeys) {
  TaskStore store;
  auto task = json::parse(R"({"zeta":"<&>","id":"t1","alpha":[1.5,2],"status":"pending"})");
  store.tasks.emplace_back(std::move(*task));
  store.state.activeTaskId = "t1";
  ASSERT_TRUE(saveTaskRuntimeStore(storage(), store.tasks, store.state));
  // The save has stored its time in the caller's state. Both texts expected below use this one
  // number, which proves that the two files carry the same time.
  EXPECT_GT(store.state.updatedAt, 0);
  EXPECT_EQ(stringField(store.tasks[0], "status"), "pending");  // the caller's record stays as it was

  std::string tasksText = *fs::readFile(tasksFile());
  EXPECT_EQ(tasksText, "{\n  \"tasks\": [\n    {\n      \"alpha\": [\n        1.5,\n        2\n      ],\n"
                       "      \"id\": \"t1\",\n      \"status\": \"ready\",\n      \"subtasks\": [],\n"
                       "      \"zeta\": \"\\u003c\\u0026\\u003e\"\n    }\n  ],\n  \"updatedAt\": " +
                           std::to_string(store.state.updatedAt) + "\n}");
  std::string stateText = *fs::readFile(stateFile());
  EXPECT_EQ(stateText, "{\n  \"activeTaskId\": \"t1\",\n  \"updatedAt\": " + std::to_string(store.state.updatedAt) +
                           "\n}");
  EXPECT_EQ((fs::stat(tasksFile())->mode & 0777), 0644u);
  EXPECT_EQ((fs::stat(stateFile())->mode & 0777), 0644u);

  // An empty list has to be written as [] and not as null, since a tasks file whose "tasks" is
  // null counts as corrupt on the next load.
  TaskStore empty;
  ASSERT_TRUE(saveTaskRuntimeStore(storage(), empty.tasks, empty.state));
  EXPECT_NE(fs::readFile(tasksFile())->find("\"tasks\": []"), std::string::npos);
}

// A user who narrowed a store file's permissions keeps them: a save replaces the text,
// not the mode. Only a file the save creates gets 0644.
TEST_F(TaskStoreTest, SaveKeepsTheModeOfFilesThatExist) {
  // In each round the first save creates the files, chmod narrows them, and the second save must
  // leave that mode alone.
  for (mode_t mode : {0600, 0640, 0604}) {
    SCOPED_TRACE(mode);
    TaskStore store;
    ASSERT_TRUE(saveTaskRuntimeStore(storage(), store.tasks, store.state));
    ASSERT_EQ(::chmod(tasksFile().c_str(), mode), 0);
    ASSERT_EQ(::chmod(stateFile().c_str(), mode), 0);
    store.state.activeTaskId = "t1";
    ASSERT_TRUE(saveTaskRuntimeStore(storage(), store.tasks, store.state));
    EXPECT_EQ(fs::stat(tasksFile())->mode & 07777, mode);
    EXPECT_EQ(fs::stat(stateFile())->mode & 07777, mode);
    // Shows that the second save did replace the text; without this check a save that wrote
    // nothing would pass the mode checks as well.
    EXPECT_NE(fs::readFile(stateFile())->find("\"activeTaskId\": \"t1\""), std::string::npos);
    // Removing both files makes the next round start again with files that the save itself
    // creates.
    ASSERT_EQ(::unlink(tasksFile().c_str()), 0);
    ASSERT_EQ(::unlink(stateFile().c_str()), 0);
  }
}

TEST_F(TaskStoreTest, TasksFileFormsThatLoad) {
  struct Case {
    const char* text;
    size_t tasks;
  } cases[] = {
      {R"([{"id":"a"}])", 1},                       // a bare list; the next save writes the envelope
      {R"([{"id":"a"},null])", 1},                  // nulls are dropped
      {R"({"tasks":[],"updatedAt":5})", 0},         // an empty envelope
      {R"({"Tasks":[{"id":"a"}],"extra":true})", 1},  // keys fold, unknown keys are ignored
      {R"({"tasks":[{"id":"a"}],"updatedAt":-0})", 1},  // -0 is the integer 0
      {R"({"tasks":[{"id":"a"}],"TASKS":[{"id":"b"},{"id":"c"}]})", 2},  // the last folded key counts
      {"null", 0},                                  // only null: no tasks, the file stays
      {"", 0},                                      // zero bytes
  };
  // The cases share one directory, so a copy wrongly moved aside by one case would also fail those
  // after it. The file must still be in place after the load, even for null and for zero bytes.
  for (const auto& c : cases) {
    writeTasks(c.text);
    TaskStore store = load();
    EXPECT_EQ(store.tasks.size(), c.tasks) << c.text;
    EXPECT_TRUE(corruptCopies(storage()).empty()) << c.text;
    EXPECT_TRUE(fs::stat(tasksFile())) << c.text;
  }
}

TEST_F(TaskStoreTest, CorruptTasksFilesAreMovedAside) {
  const char* corrupt[] = {
      R"({"other":1})",                   // no "tasks"
      R"({"tasks":null})",                // "tasks" null
      "   \n",                            // white space only
      R"([{"id":"a"},3])",                // an element that is neither an object nor null
      R"({"tasks":[{"id":"a"}],"updatedAt":"x"})",  // a wrong type in the envelope
      R"({"updatedAt":"x","updatedAt":1,"tasks":[{"id":"a"}]})",  // even when a later key is right
      R"({"tasks":[{"id":"a"}],"Tasks":null})",      // the last "tasks" leaves no list
      R"({"tasks":[{"id":"a"})",          // cut short
      "42",
  };
  for (const char* text : corrupt) {
    // A new directory for each text lets the test demand exactly one copy.
    TempDir fresh;
    std::string dir = fresh.file("s");
    fresh.write("s/zenk_tasks.json", text);
    fresh.write("s/zenk_task_runtime.json", R"({"activeTaskId":"kept"})");
    auto store = loadTaskRuntimeStore(dir);
    ASSERT_TRUE(store) << text;
    EXPECT_TRUE(store->tasks.empty()) << text;
    // The state file is valid here and must load as usual: a corrupt tasks file costs the tasks,
    // not the active task id.
    EXPECT_EQ(store->state.activeTaskId, "kept") << text;
    auto copies = corruptCopies(dir);
    ASSERT_EQ(copies.size(), 1u) << text;
    EXPECT_EQ(copies[0].rfind("zenk_tasks.json.corrupt-", 0), 0u);
    // The copy must hold the original bytes, and the check after it shows that the file was moved
    // rather than copied, so nothing the user had is lost.
    EXPECT_EQ(*fs::readFile(dir + "/" + copies[0]), text);
    EXPECT_FALSE(fs::stat(tasksFilePath(dir))) << text;
  }
}

// The load of an operation that replaces every task checks the tasks file without
// building its records, and moves aside exactly the files a full load moves aside.
TEST_F(TaskStoreTest, LoadForReplaceAgreesWithTheFullLoad) {
  // No expected outcome is listed, because the full load is the reference. For {"other":1} it
  // moves the file aside, so the load for replace must do so too; for [{"id":"a"},null] neither
  // may.
  const char* texts[] = {
      R"([{"id":"a"}])", R"([{"id":"a"},null])", R"([])", R"({"tasks":[],"updatedAt":5})",
      R"({"Tasks":[{"id":"a"}],"extra":true})", R"({"tasks":[null,{"x":[1,{"y":[]}]}],"updatedAt":null})",
      R"({"tasks":[{"id":"a"}],"tasks":[]})", R"({"TASKS":[],"tasks":[{}]})", "null", "",
      R"({"other":1})", R"({"tasks":null})", "   \n", R"([{"id":"a"},3])", R"([[]])", R"([{"id":"a"},"x"])",
      R"({"tasks":[{"id":"a"}],"updatedAt":"x"})", R"({"tasks":[1]})", R"({"tasks":[[]]})", R"({"tasks":{}})",
      R"({"tasks":[],"updatedAt":1.5})", R"({"tasks":[],"updatedAt":18446744073709551615})",
      R"({"tasks":[],"updatedAt":-3})", R"({"tasks":[{"id":"a"})", "42", R"("tasks")", R"({"tasks":[]} x)",
      R"({"tasks":[{"id":"a"}],"tasks":5})", R"({"tasks":[],"UpdatedAt":"x"})", R"({"tasks":[],"updatedAt":-0})",
      R"({"tasks":[{}],"TASKS":[]})", R"({"tasks":[{}],"Tasks":null})", R"({"tasks":5,"tasks":[]})",
      R"({"updatedAt":"x","updatedAt":1,"tasks":[]})", R"({"tasks":[1],"tasks":[]})"};
  for (const char* text : texts) {
    // Each loader needs its own directory: the first one may move the file away and leave the
    // second nothing to judge.
    TempDir full;
    full.write("s/zenk_tasks.json", text);
    ASSERT_TRUE(loadTaskRuntimeStore(full.file("s"))) << text;
    bool fullQuarantined = !corruptCopies(full.file("s")).empty();

    TempDir replace;
    replace.write("s/zenk_tasks.json", text);
    replace.write("s/zenk_task_runtime.json", R"({"activeTaskId":"kept"})");
    auto state = loadTaskRuntimeStateForReplace(replace.file("s"));
    ASSERT_TRUE(state) << text;
    // The state has to come back for every text, including those whose tasks file is moved aside.
    EXPECT_EQ(state->activeTaskId, "kept");
    EXPECT_EQ(!corruptCopies(replace.file("s")).empty(), fullQuarantined) << text;
  }
  EXPECT_EQ(loadTaskRuntimeStateForReplace("").error().text(), "storageDir is required");
}

// Records that the checks pass over (or copy) without reading them token by token
// still decide whether a file is corrupt exactly as the reader does.
TEST_F(TaskStoreTest, RecordsTakenFromTheTextStillDecideCorruption) {
  // The count matters only for the full load, since the load for replace returns the state without
  // any records.
  struct Case {
    std::string text;
    bool corrupt;
    size_t tasks;  // when not corrupt
  };
  // Accepted and rejected texts often differ by little: 1e300 fits a double and 1e400 does not,
  // and escaped control characters are fine where a raw one is corrupt. Lone surrogates and bytes
  // that are not valid UTF-8 do not make a file corrupt.
  std::vector<Case> cases = {
      {R"({"tasks":[{"s":"\/\b\u0041 <&>","n":[1.0,-0,0.5,1e300]}],"updatedAt":1})", false, 1},
      {R"({"tasks":[{"s":"\ud800 \ud83d\ude00"},{"s":"\udc00"}]})", false, 2},
      {"{\"tasks\":[{\"s\":\"\xff\xed\xa0\x80\"}]}", false, 1},
      // A lone surrogate makes the reader start again, passing over what it has had.
      {R"({"tasks":[{"a":"plain","b":[1,{"c":null}]},{"s":"\udc00"},{"d":2}],"updatedAt":1})", false, 3},
      {R"([{"a":{"b":[{"c":{}}]}}, {} , null])", false, 2},
      {R"({"tasks":[{"n":1e400}]})", true, 0},
      {"{\"tasks\":[{\"s\":\"\x01\"}]}", true, 0},
      {R"({"tasks":[{"a":[1,]}]})", true, 0},
      {R"({"tasks":[{"a":01}]})", true, 0},
      {R"({"tasks":[{"a":"x" "b":1}]})", true, 0},
      {R"({"tasks":[{"a":tru}]})", true, 0},
      {R"([{"a":1,}])", true, 0},
      {R"([{"a":1]])", true, 0},
  };
  // The outer object, the tasks array and the record already take three levels. With kMaxDepth - 3
  // inner arrays the nesting is exactly kMaxDepth and must load; kMaxDepth + 1 inner arrays are
  // too deep by themselves.
  for (bool tooDeep : {false, true}) {
    std::string deep = R"({"tasks":[{"x":)";
    const int depth = tooDeep ? json::kMaxDepth + 1 : json::kMaxDepth - 3;
    deep += std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']') + "}]}";
    cases.push_back({deep, tooDeep, 1});
  }
  for (const auto& c : cases) {
    // Both loaders get every text, so a shortcut taken in one of them cannot change what counts as
    // corrupt.
    for (bool replace : {false, true}) {
      TempDir fresh;
      fresh.write("s/zenk_tasks.json", c.text);
      if (replace) {
        ASSERT_TRUE(loadTaskRuntimeStateForReplace(fresh.file("s"))) << c.text.substr(0, 80);
      } else {
        auto store = loadTaskRuntimeStore(fresh.file("s"));
        ASSERT_TRUE(store) << c.text.substr(0, 80);
        EXPECT_EQ(store->tasks.size(), c.corrupt ? 0 : c.tasks) << c.text.substr(0, 80);
      }
      EXPECT_EQ(!corruptCopies(fresh.file("s")).empty(), c.corrupt) << c.text.substr(0, 80) << " replace=" << replace;
    }
  }
}

// The reverse of a corrupt tasks file: the state falls back to empty with time 0 and the task
// still loads. The texts cover a cut-off object, wrong types at the top and inside a conflict, and
// a list in place of an object.
TEST_F(TaskStoreTest, CorruptStateFileIsMovedAsideAndTasksStillLoad) {
  writeTasks(R"({"tasks":[{"id":"a","status":"ready"}],"updatedAt":1})");
  const char* corrupt[] = {"{", R"({"claimedTaskIds":"a"})", R"({"updatedAt":1.5})",
                           R"({"conflicts":[{"recordedAt":"x"}]})", "[]"};
  for (const char* text : corrupt) {
    writeState(text);
    TaskStore store = load();
    ASSERT_EQ(store.tasks.size(), 1u) << text;
    EXPECT_TRUE(store.state.claimedTaskIds.empty());
    EXPECT_EQ(store.state.updatedAt, 0);
    // The load has taken the bad file away, so each round writes a new one and the load after the
    // loop starts with no state file at all.
    EXPECT_FALSE(fs::stat(stateFile())) << text;
  }
  EXPECT_GE(corruptCopies(storage()).size(), 1u);

  // A store whose state was moved aside must be usable again: the save writes a new state file,
  // and the next load returns the time that save set.
  TaskStore store = load();
  ASSERT_TRUE(saveTaskRuntimeStore(storage(), store.tasks, store.state));
  TaskStore again = load();
  EXPECT_EQ(again.tasks.size(), 1u);
  EXPECT_EQ(again.state.updatedAt, store.state.updatedAt);
}

TEST_F(TaskStoreTest, StateNullMapsAndUnknownKeysLoad) {
  writeState(R"({"claimedTaskBranches":null,"CLAIMEDTASKIDS":["a",null],"other":{"x":1},)"
             R"("branchHealthByBranch":{"b":{"branch":"b","status":"valid"}},"updatedAt":7})");
  TaskStore store = load();
  EXPECT_TRUE(corruptCopies(storage()).empty());
  // The key matches whatever its case, and a null in this list becomes an empty string, unlike a
  // null in the task list, which is dropped.
  EXPECT_EQ(store.state.claimedTaskIds, (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(store.state.claimedTaskBranches.empty());
  EXPECT_EQ(store.state.branchHealthByBranch.at("b").status, "valid");
  EXPECT_EQ(store.state.updatedAt, 7);
}

TEST_F(TaskStoreTest, LoadNormalisesAndGivesDoneTasksTheTimeOfTheLoad) {
  writeTasks(R"({"tasks":[{"id":"a","status":"done"},{"id":"b","status":"done","completedAt":12.9},null]})");
  // Taken before the load, so the time given to task "a", which is done but has no completedAt,
  // cannot be smaller. Task "b" keeps its own time, cut from 12.9 to 12.
  int64_t before = unixMillis();
  TaskStore store = load();
  ASSERT_EQ(store.tasks.size(), 2u);
  auto completed = truncatedInteger(*store.tasks[0].find("completedAt"));
  ASSERT_TRUE(completed);
  EXPECT_GE(*completed, before);
  EXPECT_EQ(stringField(store.tasks[1], "completedAt"), "12");
  // The file itself is not rewritten by a load.
  EXPECT_NE(fs::readFile(tasksFile())->find("\"completedAt\":12.9"), std::string::npos);
}

// Stored health is found through a task's taskBranch. The map has an entry for "zenk/task-a",
// which replaces that task's "old" health in the snapshot; it has none for "zenk/task-b", so that
// task shows its own.
TEST_F(TaskStoreTest, SnapshotShowsStoredHealthOnCopies) {
  TaskStore store;
  store.tasks.emplace_back(*json::parse(R"({"id":"a","taskBranch":"zenk/task-a","branchHealth":{"status":"old"}})"));
  store.tasks.emplace_back(*json::parse(R"({"id":"b","taskBranch":"zenk/task-b","branchHealth":{"status":"own"}})"));
  git::TaskBranchHealth health;
  health.branch = "zenk/task-a";
  health.status = "valid";
  store.state.branchHealthByBranch["zenk/task-a"] = health;
  TaskRuntimeSnapshot snapshot = buildTaskRuntimeSnapshot(store.tasks, store.state);
  EXPECT_EQ(stringField(store.tasks[0], "branchHealth"), R"({"status":"old"})");  // the records stay
  auto text = json::toText(snapshot);
  ASSERT_TRUE(text);
  // Keys inside a record are sorted, but the snapshot's own members come in a fixed order: tasks,
  // branchHealthByBranch, updatedAt. An empty health map is left out, as the empty snapshot below
  // shows.
  EXPECT_EQ(*text, R"({"tasks":[{"branchHealth":{"branch":"zenk/task-a","status":"valid"},"id":"a",)"
                   R"("taskBranch":"zenk/task-a"},{"branchHealth":{"status":"own"},"id":"b",)"
                   R"("taskBranch":"zenk/task-b"}],"branchHealthByBranch":{"zenk/task-a":)"
                   R"({"branch":"zenk/task-a","status":"valid"}},"updatedAt":0})");
  TaskRuntimeSnapshot none = buildTaskRuntimeSnapshot({}, TaskRuntimeState{});
  EXPECT_EQ(*json::toText(none), R"({"tasks":[],"updatedAt":0})");
}

// Loaded records are held as their text: saving them again writes the file byte for
// byte, and a snapshot shows a stored health on them as on objects.
TEST_F(TaskStoreTest, LoadedRecordsStayTextThroughSaveAndSnapshot) {
  // Records "a" and "c" are already in normal form and can stay text. Record "b" differs from "c"
  // chiefly in a subtask without a status, which is enough to have it read as an object.
  writeTasks(R"({"tasks":[{"zz":{"b":[1.5,-0,1e300],"a":"<&>"},"id":"a","status":"ready","subtasks":[],)"
             R"("taskBranch":"zenk/task-a"},{"id":"b","status":"done","completedAt":7,"subtasks":[{"id":"s"}]},)"
             R"({"id":"c","status":"done","completedAt":9,"subtasks":[{"id":"s","status":"ready"}]}],"updatedAt":1})");
  TaskStore store = load();
  ASSERT_EQ(store.tasks.size(), 3u);
  EXPECT_NE(store.tasks[0].text(), nullptr);
  EXPECT_NE(store.tasks[2].text(), nullptr);
  EXPECT_EQ(store.tasks[1].text(), nullptr);  // its subtask needed normalising: read as an object
  ASSERT_TRUE(saveTaskRuntimeStore(storage(), store.tasks, store.state));
  auto first = fs::readFile(tasksFile());
  ASSERT_TRUE(first);

  TaskStore again = load();
  // The save wrote "b" in normal form, so after this load all three records are held as text.
  for (const auto& record : again.tasks) EXPECT_NE(record.text(), nullptr);
  // The same records as objects write the same file.
  std::vector<TaskRecord> objects;
  for (const auto& record : again.tasks) objects.emplace_back(json::deepCopy(record.fields()));
  again.state.updatedAt = 0;
  ASSERT_TRUE(saveTaskRuntimeStore(storage(), objects, again.state));
  auto second = fs::readFile(tasksFile());
  ASSERT_TRUE(second);
  // Two saves can fall on different times, so the end of the file is cut off before comparing.
  // Searching from the back finds the envelope's own "updatedAt", which follows the task list.
  auto withoutTime = [](std::string text) { return text.substr(0, text.rfind("\"updatedAt\"")); };
  EXPECT_EQ(withoutTime(*second), withoutTime(*first));

  TaskStore shown = load();
  git::TaskBranchHealth health;
  health.branch = "zenk/task-a";
  health.status = "valid";
  shown.state.branchHealthByBranch["zenk/task-a"] = health;
  // Both snapshots use the same state, so the whole texts can be compared, time included.
  auto fromText = json::toText(buildTaskRuntimeSnapshot(shown.tasks, shown.state));
  auto fromObjects = json::toText(buildTaskRuntimeSnapshot(objects, shown.state));
  ASSERT_TRUE(fromText);
  ASSERT_TRUE(fromObjects);
  EXPECT_EQ(*fromText, *fromObjects);
  // Equal texts alone would not show that the stored health was applied, as both could lack it.
  EXPECT_NE(fromText->find(R"("branchHealth":{"branch":"zenk/task-a","status":"valid"})"), std::string::npos);
}

// A save killed at any moment leaves each file whole: old or new, never cut short.
TEST_F(TaskStoreTest, StoreKilledMidWriteLeavesWholeFiles) {
  // The 2000 titles of 200 characters make about 400 KB of text, so that a save takes long enough
  // for a kill to land inside it.
  TaskStore seed;
  for (int i = 0; i < 2000; ++i) {
    seed.tasks.emplace_back(json::Value{{"id", "task-" + std::to_string(i)}, {"title", std::string(200, 'x')}});
  }
  ASSERT_TRUE(saveTaskRuntimeStore(storage(), seed.tasks, seed.state));
  for (int round = 0; round < 6; ++round) {
    // Later each round, so that the kills fall on different saves.
    ASSERT_TRUE(rerev::testing::killWriterMidSave(storage(), round + 1, [&](int n) {
      // Every save writes the same tasks and only the active task id changes. The result is
      // ignored because the check is made on the files left behind, not on what the killed writer
      // reported.
      TaskRuntimeState state;
      state.activeTaskId = "round-" + std::to_string(n);
      ignoreFailure(saveTaskRuntimeStore(storage(), seed.tasks, state));
    }));
    TaskStore store = load();
    // Holds whether the old or the new file is in place, since both contain the full seed list.
    // The active id is not checked, because either round's state may have survived.
    EXPECT_EQ(store.tasks.size(), seed.tasks.size()) << "round " << round;
    EXPECT_TRUE(corruptCopies(storage()).empty()) << "round " << round;
    EXPECT_TRUE(json::parse(*fs::readFile(tasksFile())));
    EXPECT_TRUE(json::parse(*fs::readFile(stateFile())));
  }
}

}  // namespace
}  // namespace rerev::tasks
