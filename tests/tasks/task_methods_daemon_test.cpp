// The task methods as the host meets them: JSON-RPC lines to the daemon process, by
// their namespaced names and their bare handler names.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "common/file_ops.h"
#include "support/daemon_session.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace rerev {
namespace {

using testing::Daemon;
using testing::DaemonSession;
using testing::GitRepo;
using testing::TempDir;

// Each test gets a fresh fixture, so it has its own folder and its own daemon session and no
// stored task leaks from one test into the next. The session is declared after the folder, and
// members are destroyed in reverse order, so the session goes away while its storage folder still
// exists.
class TaskMethodsDaemon : public ::testing::Test {
 protected:
  // ReplacedRecordsInAnyFormStoreAsTheirWrittenForm reads the tasks file back by the literal path
  // "store/zenk_tasks.json", so the folder name here and that path must change together.
  std::string storage() const { return dir_.file("store"); }

  TempDir dir_;
  DaemonSession s_;
};

// Every handler name and namespaced alias reaches the task store.
TEST_F(TaskMethodsDaemon, NamesAndAliasesReachTheStore) {
  // The bare name and the "tasks." alias stand side by side where both are tested. The last three
  // are listed by their bare name only.
  const char* names[] = {"getTaskSnapshot",  "tasks.getSnapshot", "replaceAllTasks", "tasks.replaceAll",
                         "taskCreate",       "tasks.create",      "taskUpdate",      "tasks.update",
                         "taskDelete",       "tasks.delete",      "taskClaim",       "tasks.claim",
                         "taskUnclaim",      "tasks.unclaim",     "taskStart",       "tasks.start",
                         "taskDeactivate",   "tasks.deactivate",  "taskBranchInfo",  "taskRecordConflict",
                         "taskGetConflicts"};
  for (const char* name : names) {
    // Empty parameters are enough to prove that a name is routed: the call gets as far as the
    // handler's own check for storageDir and stops there, before anything is stored.
    EXPECT_EQ(s_.errorData(name, json::Value::object()), "storageDir is required") << name;
  }
  // Parameters of the wrong JSON type fail with the decoder's message.
  std::string wrong = s_.errorData("tasks.getSnapshot", json::Value{{"storageDir", 5}});
  EXPECT_EQ(wrong, "storageDir: expected a string, found a number");
  // The braces {1} build the JSON array [1], so the list itself has the right type and the error
  // is about its element, a number where a task object belongs.
  wrong = s_.errorData("tasks.replaceAll", json::Value{{"storageDir", storage()}, {"tasks", {1}}});
  EXPECT_NE(wrong.find("expected an object, found a number"), std::string::npos) << wrong;
}

// Numbers inside task objects are float64 values, written in their shortest round-trip digits.
TEST_F(TaskMethodsDaemon, NumbersInTasksAreHeldAsFloats) {
  json::Value params = {{"storageDir", storage()}, {"task", {{"id", 1234567}, {"n", 12345678901234567890ull}}}};
  // The raw line is kept because the checks are about the digits as written, which a parsed number
  // would no longer show.
  std::string line = s_.rawLine("tasks.create", params);
  // The same number has two forms in one answer. As a task id it becomes text in the exponent
  // form, 1234567 giving "1.234567e+06", while the task object keeps writing it as 1234567.
  EXPECT_NE(line.find(R"("taskId":"1.234567e+06")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("id":1234567,)"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("n":12345678901234567000,)"), std::string::npos) << line;  // a float64's shortest digits
  // Later calls must name the task by the text form of its id, the one returned as "taskId", and
  // not by the digits sent at creation.
  json::Value claimed = s_.result("taskClaim", json::Value{{"storageDir", storage()}, {"taskId", "1.234567e+06"}});
  EXPECT_EQ(claimed["message"], "claimed");
}

// One task goes through its whole life on a real repository. The steps build on each other: every
// call after the create relies on the stored state, and on the checked-out branch, that the calls
// before it left behind.
TEST_F(TaskMethodsDaemon, LifecycleOnARealRepository) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("README.md", "hello\n", "first");
  const json::Value where = {{"storageDir", storage()}, {"workspaceRoot", repo.root()}};
  // Adds a call's own parameters to a copy of the two common ones, so "where" stays as it is for
  // the next call. A key given in both would take the value from "extra".
  auto with = [&](json::Value extra) {
    json::Value p = where;
    for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
    return p;
  };

  // No branch name is sent. The create derives it from the id, "t1" giving "zenk/task-t1", and the
  // "valid" health in the snapshot shows that the branch can be found in the repository.
  json::Value created = s_.result("tasks.create", with({{"clientId", "alice"}, {"task", {{"id", "t1"}}}}));
  EXPECT_EQ(created["message"], "created");
  EXPECT_EQ(created["taskId"], "t1");
  EXPECT_EQ(created["task"]["taskBranch"], "zenk/task-t1");
  EXPECT_EQ(created["task"]["createdBy"], "alice");
  EXPECT_EQ(created["snapshot"]["branchHealthByBranch"]["zenk/task-t1"]["status"], "valid");

  json::Value claimed = s_.result("taskClaim", with({{"taskId", "t1"}, {"clientId", "bob"}}));
  EXPECT_EQ(claimed["task"]["status"], "claimed");
  // The list names the task while a claim is held. After the unclaim further down the key is
  // absent from the snapshot, not an empty list.
  EXPECT_EQ(claimed["snapshot"]["claimedTaskIds"], json::Value({"t1"}));

  json::Value started = s_.result("tasks.start", with({{"taskId", "t1"}, {"clientId", "bob"}}));
  EXPECT_EQ(started["message"], "started");
  EXPECT_EQ(started["snapshot"]["activeTaskBranch"], "zenk/task-t1");
  // Starting a task has an effect outside the store: it checks the task branch out in the
  // workspace.
  EXPECT_EQ(repo.currentBranch(), "zenk/task-t1");

  json::Value info = s_.result("taskBranchInfo", with({{"taskId", "t1"}}));
  EXPECT_EQ(info["branch"], "zenk/task-t1");
  EXPECT_EQ(info["currentBranch"], "zenk/task-t1");
  // The branch that was checked out before the start is remembered. The deactivate below goes back
  // to it, which is why the repository is on main again afterwards.
  EXPECT_EQ(info["previousBranch"], "main");
  EXPECT_EQ(info["health"]["status"], "valid");
  EXPECT_EQ(s_.errorData("taskBranchInfo", with({{"taskId", "nope"}})), "task nope not found");
  // A name with leading dashes looks like an option to git. It has to be handled as a plain branch
  // name, so the answer is a quarantined branch that does not exist and not a listing of all
  // branches.
  json::Value dashed = s_.result("taskBranchInfo", with({{"branch", "--all"}}));
  EXPECT_EQ(dashed["health"]["status"], "quarantined");
  EXPECT_EQ(dashed["health"]["reasonMessage"], "Branch --all does not exist locally");

  // The active task is known from the store, so a deactivate needs no task id, and its answer
  // carries no "task" member.
  json::Value stopped = s_.result("tasks.deactivate", where);
  EXPECT_EQ(stopped["message"], "deactivated");
  EXPECT_FALSE(stopped.contains("task"));
  EXPECT_EQ(repo.currentBranch(), "main");

  // "completed" is accepted from the host but stored as "done", so callers must compare against
  // the normalised word and not the one they sent.
  json::Value updated = s_.result("tasks.update", with({{"task", {{"id", "t1"}, {"status", "completed"}}}}));
  EXPECT_EQ(updated["task"]["status"], "done");
  EXPECT_EQ(s_.errorData("taskUpdate", with({{"task", {{"title", "x"}}}})), "task.id is required");

  json::Value unclaimed = s_.result("tasks.unclaim", with({{"taskId", "t1"}, {"clientId", "bob"}}));
  EXPECT_EQ(unclaimed["message"], "unclaimed");
  EXPECT_FALSE(unclaimed["snapshot"].contains("claimedTaskIds"));

  // Deleting the task removes its git branch too, and revParse then gives an empty string. The
  // workspace is already back on main at this point; git refuses to delete a branch that is
  // checked out.
  json::Value deleted = s_.result("tasks.delete", with({{"taskId", "t1"}}));
  EXPECT_EQ(deleted["message"], "deleted");
  EXPECT_EQ(deleted["snapshot"]["tasks"], json::Value::array());
  EXPECT_EQ(repo.revParse("zenk/task-t1"), "");

  // A null list counts as an empty one and clears the store. This call also shows that replacing
  // tasks works without a workspaceRoot.
  json::Value replaced = s_.result("replaceAllTasks", json::Value{{"storageDir", storage()}, {"tasks", nullptr}});
  EXPECT_EQ(replaced["message"], "tasks_replaced");
  EXPECT_EQ(replaced["snapshot"]["tasks"], json::Value::array());
}

// A subtask branch that git cannot hold beside its task branch stops the start with a
// plain message that carries git's own words.
TEST_F(TaskMethodsDaemon, SubtaskBranchClashIsReportedPlainly) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("README.md", "hello\n", "first");
  json::Value where = {{"storageDir", storage()}, {"workspaceRoot", repo.root()}};
  json::Value create = where;
  // The three levels of braces matter: the innermost pair is a member, the next level an object,
  // and the outermost an array with that one object. With one level fewer, "subtasks" would be an
  // object instead of a list.
  create["task"] = {{"id", "t1"}, {"subtasks", {{{"id", "s1"}}}}};
  s_.result("tasks.create", create);
  json::Value start = where;
  start["taskId"] = "t1";
  start["subtaskId"] = "s1";
  std::string data = s_.errorData("tasks.start", start);
  // Git keeps branch names like paths, so zenk/task-t1 cannot be both a branch and the folder that
  // holds subtask-s1. Searching with rfind from position 0 tests for a prefix, which leaves the
  // end of the message, git's own text, free to differ.
  EXPECT_EQ(data.rfind("cannot create subtask branch zenk/task-t1/subtask-s1: git cannot hold it beside branch "
                       "zenk/task-t1: git checkout -b zenk/task-t1/subtask-s1 zenk/task-t1 failed: ",
                       0),
            0u)
      << data;
  // The failed start must leave the workspace on the branch it was on.
  EXPECT_EQ(repo.currentBranch(), "main");
}

TEST_F(TaskMethodsDaemon, ConflictLogAnswersInFieldOrder) {
  // No task t1 has been created here: a conflict can be recorded for an id that the store does not
  // know.
  std::string line = s_.rawLine("taskRecordConflict", json::Value{{"storageDir", storage()},
                                                               {"operation", "snatch"},
                                                               {"taskId", "t1"},
                                                               {"targetBranch", "main"},
                                                               {"conflictFiles", {"b.txt", "a.txt"}}});
  auto answer = json::parse(line);
  ASSERT_TRUE(answer) << line;
  // The daemon makes up the id and the time of the record, so both are taken from the answer and
  // put into the expected text. What remains under test is the order of the keys and the order of
  // the files, "b.txt" before "a.txt" as sent and not sorted.
  json::Value record = (*answer)["result"];
  std::string expected = R"("result":{"id":")" + record["id"].get<std::string>() +
                         R"(","operation":"snatch","taskId":"t1","targetBranch":"main",)"
                         R"("conflictFiles":["b.txt","a.txt"],"recordedAt":)" +
                         std::to_string(record["recordedAt"].get<int64_t>()) + "}";
  EXPECT_NE(line.find(expected), std::string::npos) << line;

  EXPECT_EQ(s_.result("taskGetConflicts", json::Value{{"storageDir", storage()}, {"taskId", "t1"}}),
            json::Value::array({record}));
  // The log holds one "snatch" record, so filtering on another operation finds nothing. The raw
  // line shows that this is written as [] and not as null.
  EXPECT_NE(s_.rawLine("taskGetConflicts", json::Value{{"storageDir", storage()}, {"operation", "integrate"}})
                .find(R"("result":[])"),
            std::string::npos);
  // The snapshot carries the conflict log as well, and recording a conflict has not created a
  // task.
  json::Value snapshot = s_.result("getTaskSnapshot", json::Value{{"storageDir", storage()}});
  EXPECT_EQ(snapshot["conflicts"], json::Value::array({record}));
  EXPECT_EQ(snapshot["tasks"], json::Value::array());
}

TEST_F(TaskMethodsDaemon, ClassificationSnapshotOfAChangedFile) {
  GitRepo repo = GitRepo::create();
  std::string base = repo.commitFile("a.txt", "1\n2\n3\n4\n", "first");
  repo.write("a.txt", "1\nTWO\n3\n");
  for (const char* method : {"tasks.getClassificationSnapshot", "getClassificationSnapshot"}) {
    std::string line = s_.rawLine(method, json::Value{{"filePath", "a.txt"},
                                                   {"workspaceRoot", repo.root()},
                                                   {"baselineCommit", base}});
    auto answer = json::parse(line);
    ASSERT_TRUE(answer) << line;
    json::Value snapshot = (*answer)["result"];
    // An assertion that stops the test is needed here, because the next lines index into the list.
    ASSERT_EQ(snapshot["rangesWithTypes"].size(), 2u) << line;
    EXPECT_EQ(snapshot["rangesWithTypes"][0]["changeKind"], "edit");
    EXPECT_EQ(snapshot["rangesWithTypes"][1]["changeKind"], "deletion");
    // Head and tail pin the keys and their order around the list of ranges. The text of the ranges
    // themselves lies between them and is not compared.
    std::string head = R"("result":{"filePath":"a.txt","baselineCommit":")" + base + R"(","rangesWithTypes":[)";
    EXPECT_NE(line.find(head), std::string::npos) << line;
    std::string tail = R"(],"stability":"stable","acceptedAt":)" +
                       std::to_string(snapshot["acceptedAt"].get<int64_t>()) + R"(,"burstActive":false})";
    EXPECT_NE(line.find(tail), std::string::npos) << line;
  }
  // Unlike the store methods, this one accepts empty parameters and answers with an empty snapshot
  // instead of an error.
  json::Value none = s_.result("getClassificationSnapshot", json::Value::object());
  EXPECT_EQ(none["rangesWithTypes"], json::Value::array());
  EXPECT_EQ(none["filePath"], "");
}

// Integration with propagation, then a snatch, by alias and by bare name; the answers'
// keys in their order.
TEST_F(TaskMethodsDaemon, IntegrationPropagationAndSnatch) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("README.md", "hello\n", "first");
  for (const char* b : {"zenk/task-a", "zenk/task-b"}) {
    // Both branches start from main explicitly. Without that, the second would grow out of the
    // first and already contain its commit, and there would be nothing to propagate.
    repo.git({"checkout", "-b", b, "main"});
    // "zenk/task-" is 10 characters long, so substr(10) leaves "a" or "b". Each branch adds a file
    // of its own, which keeps the later merges free of conflicts.
    repo.commitFile(std::string(b).substr(10) + ".txt", "x\n", b);
  }
  repo.checkout("main");
  json::Value where = {{"storageDir", storage()}, {"workspaceRoot", repo.root()}};
  json::Value tasks = where;
  tasks["tasks"] = {{{"id", "a"}, {"taskBranch", "zenk/task-a"}}, {{"id", "b"}, {"taskBranch", "zenk/task-b"}}};
  // Replacing the list registers tasks on branches that already exist, so no create call is
  // needed.
  s_.result("tasks.replaceAll", tasks);

  json::Value integrate = where;
  integrate["taskId"] = "a";
  integrate["propagate"] = true;
  std::string line = s_.rawLine("tasks.integrate", integrate);
  // main is resolved after the call has returned, so the expected commit is the new tip of main
  // that the integration produced. Task b is the one other task, hence a propagatedTo of 1.
  std::string head = R"("result":{"success":true,"integratedCommit":")" + repo.revParse("main") +
                     R"(","propagatedTo":1,"snapshot":{"tasks":[)";
  EXPECT_NE(line.find(head), std::string::npos) << line;

  json::Value propagate = where;
  propagate["integratedTaskId"] = "a";
  // Propagating the same task again still counts 1, although task b got the change during the
  // integration.
  json::Value again = s_.result("taskPropagate", propagate);
  EXPECT_EQ(again["success"], true);
  EXPECT_EQ(again["propagatedTo"], 1);

  json::Value snatch = where;
  snatch["taskId"] = "b";
  snatch["sourceBranch"] = "main";
  snatch["method"] = "cherry_pick";
  // A cherry-pick needs to be told which commits to take and is refused without them. The call
  // with the method "merge" below has its source in sourceBranch.
  EXPECT_EQ(s_.errorData("tasks.snatch", snatch), "sourceCommits are required for cherry_pick");
  snatch["method"] = "merge";
  // These are not ids of commits in the repository. With "merge" the call succeeds all the same,
  // and commitsAdopted is 2, the length of this list.
  snatch["sourceCommits"] = {"c1", "c2"};
  line = s_.rawLine("taskSnatch", snatch);
  EXPECT_NE(line.find(R"("result":{"success":true,"commitsAdopted":2,"snapshot":{)"), std::string::npos) << line;
  // The snatch leaves the workspace on the branch of the task that received the work.
  EXPECT_EQ(repo.currentBranch(), "zenk/task-b");

  for (const char* name : {"tasks.integrate", "taskPropagate", "tasks.snatch"}) {
    EXPECT_EQ(s_.errorData(name, json::Value::object()), "storageDir is required") << name;
  }
  // The remaining bare name is covered by an unknown task. All other parameters are valid, so the
  // id is what fails.
  integrate["taskId"] = "zzz";
  EXPECT_EQ(s_.errorData("taskIntegrate", integrate), "task zzz not found");
}

TEST_F(TaskMethodsDaemon, SyncPreflight) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("README.md", "hello\n", "first");
  repo.git({"checkout", "-q", "-b", "feature"});
  repo.commitFile("f.txt", "f\n", "feature");
  repo.checkout("main");
  // The counts are seen from ours: feature has one commit that main lacks, so main is 0 ahead and
  // 1 behind.
  json::Value params = {{"workspaceRoot", repo.root()}, {"oursBranch", "main"}, {"theirsBranch", "feature"}};
  EXPECT_NE(s_.rawLine("tasks.syncPreflight", params)
                .find(R"("result":{"disposition":"auto_mergeable","ahead":0,"behind":1})"),
            std::string::npos);
  // With the sides swapped, ours has the extra commit and theirs brings nothing, which is "clean"
  // even though the two branches differ.
  params["oursBranch"] = "feature";
  params["theirsBranch"] = "main";
  EXPECT_NE(s_.rawLine("taskSyncPreflight", params).find(R"("result":{"disposition":"clean","ahead":1,"behind":0})"),
            std::string::npos);
  // Both sides now have the same name and fetching is off. The lookup wants FETCH_HEAD or
  // origin/feature, and the local branch feature does not stand in for them.
  params["theirsBranch"] = "feature";
  params["fetch"] = false;
  EXPECT_EQ(s_.errorData("taskSyncPreflight", params),
            "fetched feature but no FETCH_HEAD or origin/feature ref is available");
}

// A pull from a bare origin, by alias with "fetch" null (a fetch) and by bare name.
TEST_F(TaskMethodsDaemon, SyncExecute) {
  GitRepo origin = GitRepo::createBare();
  GitRepo alice = GitRepo::cloneOf(origin);
  alice.commitFile("README.md", "hello\n", "first");
  alice.git({"push", "-q", "origin", "main"});
  // The second clone is made between the two pushes, so it holds the first commit and has yet to
  // hear of the second. That makes it exactly one commit behind.
  GitRepo bob = GitRepo::cloneOf(origin);
  alice.commitFile("a.txt", "a\n", "second");
  alice.git({"push", "-q", "origin", "main"});
  // The uncommitted change is in a file that the incoming commit does not touch, so it can be
  // stashed, and later restored without a conflict.
  bob.write("README.md", "dirty\n");

  json::Value params = {{"workspaceRoot", bob.root()}, {"oursBranch", "main"}, {"theirsBranch", "main"},
                        {"fetch", nullptr}};
  std::string line = s_.rawLine("tasks.syncExecute", params);
  // The value of "output" is not fixed, so the match stops at its opening quote and the next one
  // picks up after it.
  EXPECT_NE(line.find(R"("result":{"success":true,"changed":true,"output":")"), std::string::npos) << line;
  // The preflight in the answer describes the state before the merge, so it still says 1 behind
  // although the pull has succeeded.
  EXPECT_NE(line.find(R"(,"stashCreated":true,"stashRestored":true,"preflight":{"disposition":"auto_mergeable",)"
                      R"("ahead":0,"behind":1}})"),
            std::string::npos)
      << line;
  EXPECT_EQ(bob.read("a.txt"), "a\n");
  EXPECT_EQ(bob.read("README.md"), "dirty\n");

  // Now there is nothing to bring. README.md is still dirty, yet the answer has no stash fields
  // and no output: without an incoming change no stash is made.
  line = s_.rawLine("taskSyncExecute", params);
  EXPECT_NE(line.find(R"("result":{"success":true,"changed":false,"preflight":{"disposition":"clean","ahead":0,)"
                      R"("behind":0}})"),
            std::string::npos)
      << line;
  params["oursBranch"] = "nope";
  params["theirsBranch"] = "nope";
  params["fetch"] = false;
  EXPECT_EQ(s_.errorData("taskSyncExecute", params), "fetched nope but no FETCH_HEAD or origin/nope ref is available");
}

// Uncommitted work survives a pull whatever the target did to its path: a dirty file
// that ours changed and that equals the target's bytes is never reset to ours, also when
// the target brings no change to it.
TEST_F(TaskMethodsDaemon, SyncExecuteKeepsDirtyWorkOursChanged) {
  struct Case {
    const char* name;
    const char* theirs;  // the other branch's f.txt, or "" when it changes o.txt instead
    bool merged;         // stashed, merged and popped back; else a dirty-overlap stop
  } cases[] = {{"nothing dirty is incoming", "", true},
               {"the dirty file is incoming", "a\nb\nc\nd\nE\n", false}};
  for (const auto& c : cases) {
    // Each case needs a repository of its own, as the sync moves branches and may leave files
    // changed.
    GitRepo repo = GitRepo::create();
    repo.commitFile("f.txt", "a\nb\nc\nd\ne\n", "base");
    repo.commitFile("o.txt", "o\n", "base o");
    repo.git({"checkout", "-q", "-b", "other"});
    std::string theirs = c.theirs;
    if (theirs.empty()) {
      repo.commitFile("o.txt", "O\n", "theirs");
    } else {
      repo.commitFile("f.txt", theirs, "theirs");
    }
    repo.checkout("main");
    // Ours changes the first line of f.txt, so the dirty content differs from the committed one in
    // both cases. Resetting the file to ours would put "A" on its first line, and the last check
    // would see it.
    repo.commitFile("f.txt", "A\nb\nc\nd\ne\n", "ours");
    // The user's uncommitted content equals the target's bytes of the file.
    std::string dirty = theirs.empty() ? "a\nb\nc\nd\ne\n" : theirs;
    repo.write("f.txt", dirty);

    json::Value r = s_.result("tasks.syncExecute",
                           json::Value{{"workspaceRoot", repo.root()}, {"oursBranch", "main"}, {"theirsBranch", "other"}});
    EXPECT_EQ(r["success"], c.merged) << c.name << ": " << r.dump();
    // Reading with a default lets one check serve both outcomes: an absent stashRestored counts as
    // false and an absent blockedReason as "".
    EXPECT_EQ(r.value("stashRestored", false), c.merged) << c.name;
    EXPECT_EQ(r.value("blockedReason", ""), c.merged ? "" : "stash_restore_blocked") << c.name;
    // The bytes on disk are the real promise, and they must hold whether the pull went through or
    // was stopped.
    EXPECT_EQ(repo.read("f.txt"), dirty) << c.name << ": " << r.dump();
  }
}

// A dirty file whose name git would read as a pattern (":(top)" is the whole tree, "*"
// every file) is reset before the pull on its own: another file's uncommitted work stays.
TEST_F(TaskMethodsDaemon, SyncExecuteResetOfAFileNamedLikeAPatternKeepsOtherWork) {
  for (const std::string name : {":(top)", "*"}) {
    GitRepo repo = GitRepo::create();
    repo.write(name, "a\n");
    repo.write("o.txt", "o\n");
    repo.commitAll("base");
    repo.git({"checkout", "-q", "-b", "other"});
    repo.write(name, "b\n");
    repo.commitAll("theirs");
    repo.checkout("main");
    repo.write(name, "b\n");  // the target's bytes: reset to ours, which the pull then brings
    // This is the work at risk. A reset that took the odd file name for a pattern would match
    // o.txt as well and put "o" back.
    repo.write("o.txt", "mine\n");

    json::Value r =
        s_.result("tasks.syncExecute",
                  json::Value{{"workspaceRoot", repo.root()}, {"oursBranch", "main"}, {"theirsBranch", "other"}});
    EXPECT_EQ(r["success"], true) << name << ": " << r.dump();
    EXPECT_EQ(repo.read("o.txt"), "mine\n") << name << ": " << r.dump();
    EXPECT_EQ(repo.read(name), "b\n") << name;
    // main has no commit of its own since the base, so the pull ends on the very commit of the
    // other branch.
    EXPECT_EQ(repo.revParse("HEAD"), repo.revParse("other")) << name;
  }
}

// On a machine with no git identity the daemon's own merge fails, and the answer
// carries git's words for it.
TEST(TaskMethodsDaemonWithoutIdentity, AnIntegrationReportsThatGitKnowsNoCommitter) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("README.md", "hello\n", "first");
  repo.git({"checkout", "-b", "zenk/task-a", "main"});
  repo.commitFile("a.txt", "x\n", "a");
  repo.checkout("main");
  // With a commit on each side, main cannot simply be moved forward to the task branch. The
  // integration has to create a merge commit, and that is the step that needs a committer.
  repo.commitFile("m.txt", "m\n", "main moves on");
  const std::string mainBefore = repo.revParse("main");
  TempDir home;
  TempDir store;
  // No identity anywhere, and none guessed from the machine's user and host names.
  ASSERT_TRUE(fs::writeFileByPath(home.file(".gitconfig"), "[user]\n\tuseConfigOnly = true\n", 0644));
  // Pointing git at an empty identity is not enough, since these variables take effect without any
  // config file. They are removed so that none inherited from the test run supplies a name or
  // address.
  Daemon daemon({.env = {{"HOME", home.path()}, {"GIT_CONFIG_GLOBAL", home.file(".gitconfig")}},
                 .unsetEnv = {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL",
                              "EMAIL"}});
  const json::Value where = {{"storageDir", store.path()}, {"workspaceRoot", repo.root()}};
  json::Value tasks = where;
  tasks["tasks"] = {{{"id", "a"}, {"taskBranch", "zenk/task-a"}}};
  ASSERT_TRUE(daemon.call(1, "tasks.replaceAll", tasks));
  json::Value integrate = where;
  integrate["taskId"] = "a";
  auto answer = daemon.call(2, "tasks.integrate", integrate);
  ASSERT_TRUE(answer);
  // The whole answer is searched as text, so the check does not depend on which field carries
  // git's message.
  const std::string text = answer->dump();
  EXPECT_NE(text.find("identity unknown"), std::string::npos) << text;
  // A failed integration must leave main where it was.
  EXPECT_EQ(repo.revParse("main"), mainBefore);
}

// Task records in a replaced list are copied from the request line when they are
// already written as the store writes them, and decoded in full otherwise: records in
// any other form give the answer and the files that their written form gives.
TEST_F(TaskMethodsDaemon, ReplacedRecordsInAnyFormStoreAsTheirWrittenForm) {
  // The pairs show the rules of the written form: keys sorted by their bytes, so "ID" comes before
  // "id"; the last of repeated keys kept; <, > and & escaped; a lone surrogate replaced by U+FFFD;
  // numbers in float64 digits, so 12345678901234567 becomes 12345678901234568; and completedAt cut
  // to a whole number, 7.9 giving 7.
  struct Case {
    const char* given;    // as the host sends it
    const char* written;  // as the store writes it
  } cases[] = {
      {R"({"b":1,"a":2,"status":"ready","subtasks":[]})", R"({"a":2,"b":1,"status":"ready","subtasks":[]})"},
      {R"({"ID":"x","id":"y","status":"ready","subtasks":[]})", R"({"ID":"x","id":"y","status":"ready","subtasks":[]})"},
      {R"({"a":1,"status":"ready","a":2,"subtasks":[]})", R"({"a":2,"status":"ready","subtasks":[]})"},
      {R"({"t":"\u0041\/\b\u00e9","status":"ready","subtasks":[]})",
       "{\"status\":\"ready\",\"subtasks\":[],\"t\":\"A/\\u0008\xc3\xa9\"}"},
      {R"({"t":"<&>","status":"ready","subtasks":[]})", R"({"status":"ready","subtasks":[],"t":"\u003c\u0026\u003e"})"},
      {R"({"t":"\udc00","status":"ready","subtasks":[]})", "{\"status\":\"ready\",\"subtasks\":[],\"t\":\"\xef\xbf\xbd\"}"},
      {"{ \"status\" : \"ready\" ,\t\"subtasks\" : [ ] , \"n\" : 1.0 , \"m\" : 1E2 , \"k\" : -0.50 }",
       R"({"k":-0.5,"m":100,"n":1,"status":"ready","subtasks":[]})"},
      {R"({"x":{"k":"v","j":[{"b":1,"a":0}]},"status":"ready","subtasks":[],"zzz":null,"extra":[true,false]})",
       R"({"extra":[true,false],"status":"ready","subtasks":[],"x":{"j":[{"a":0,"b":1}],"k":"v"},"zzz":null})"},
      {R"({"st\u0061tus":"done","completedAt":5,"subtasks":[]})", R"({"completedAt":5,"status":"done","subtasks":[]})"},
      {R"({"status":" Pending ","subtasks":{},"n":12345678901234567})",
       R"({"n":12345678901234568,"status":"ready","subtasks":[]})"},
      {R"({"status":"done","completedAt":7.9,"subtasks":[{"status":"completed","completedAt":3,"id":"s"},1]})",
       R"({"completedAt":7,"status":"done","subtasks":[{"completedAt":3,"id":"s","status":"done"}]})"},
  };
  int id = 0;
  // The request is put together as text. Building it from a json::Value would lose the very things
  // under test, such as repeated keys, escapes and spacing. The path alone goes through dump(),
  // which quotes and escapes it.
  auto replaceLine = [&](const std::string& list) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":"tasks.replaceAll","params":{"storageDir":)" +
           json::Value(storage()).dump() + R"(,"tasks":[)" + list + "]}}";
  };
  // The answer and the tasks file without the times of the save.
  auto withoutTimes = [](std::string text) {
    const std::string key = R"("updatedAt":)";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      // Spaces after the colon are skipped, so the same code handles compact and indented text.
      // For example, "updatedAt": 1765 becomes "updatedAt": T.
      size_t digits = text.find_first_not_of(' ', at + key.size());
      size_t end = text.find_first_not_of("0123456789", digits);
      text.replace(digits, end - digits, "T");
    }
    return text;
  };
  auto replaceAndRead = [&](const std::string& list, std::string* file) {
    std::string answer = s_.rawCall(replaceLine(list));
    *file = withoutTimes(dir_.read("store/zenk_tasks.json"));
    // The answer is cut at "result" because the request id before it grows with each call and
    // would make equal answers differ. If there is no result, the whole line is used, as substr
    // would throw on npos.
    size_t result = answer.find(R"("result":)");
    EXPECT_NE(result, std::string::npos) << answer;
    return withoutTimes(answer.substr(result == std::string::npos ? 0 : result));
  };
  std::string given, written;
  for (const auto& c : cases) {
    std::string file;
    std::string one = replaceAndRead(c.given, &file);
    EXPECT_NE(one.find(std::string(R"("tasks":[)") + c.written + "]"), std::string::npos) << c.given << "\n" << one;
    std::string writtenFile;
    // Sending the written form must give the same answer and the same file, which makes that form
    // a fixed point: storing it once more changes nothing.
    EXPECT_EQ(replaceAndRead(c.written, &writtenFile), one) << c.given;
    EXPECT_EQ(writtenFile, file) << c.given;
    // The given records are joined with nulls between them and the written ones without, so the
    // combined list also tests that nulls vanish and that the order is kept.
    given += (given.empty() ? "" : ",null,") + std::string(c.given);
    written += (written.empty() ? "" : ",") + std::string(c.written);
  }
  // All of them in one list, nulls dropped; read back, the store answers the same list.
  std::string file, writtenFile;
  std::string all = replaceAndRead(given, &file);
  EXPECT_NE(all.find(R"("tasks":[)" + written + "]"), std::string::npos) << all;
  EXPECT_EQ(replaceAndRead(written, &writtenFile), all);
  EXPECT_EQ(writtenFile, file);
  // The lists above came from the answers to the replace calls. This one asks for the stored tasks
  // in a separate call.
  std::string snapshot = s_.rawLine("tasks.getSnapshot", json::Value{{"storageDir", storage()}});
  EXPECT_NE(snapshot.find(R"("tasks":[)" + written + "]"), std::string::npos) << snapshot;
}

// A stored tasks file loads as the envelope's decoder reads it: "updatedAt" -0 is the
// integer 0, of repeated keys that fold to "tasks" the last in the text counts, and a
// value of the wrong type under either name makes the file corrupt, moved aside.
TEST_F(TaskMethodsDaemon, StoredTasksFilesLoadAsTheDecoderReadsThem) {
  // A wrong type counts wherever it stands: "tasks":5 makes the file corrupt even though a good
  // list follows, and so does a null after a good list. An empty list that comes last is valid and
  // simply hides the earlier one.
  struct Case {
    const char* file;
    json::Value ids;  // the task ids the snapshot shows
    bool corrupt;
  } cases[] = {
      {R"({"tasks":[{"id":"a","title":"keep me"}],"updatedAt":-0})", {"a"}, false},
      {R"({"tasks":[{"id":"a"}],"TASKS":[{"id":"b"}],"updatedAt":3})", {"b"}, false},
      {R"({"Tasks":[{"id":"a"}],"tasks":[]})", json::Value::array(), false},
      {R"({"tasks":[{"id":"a"}],"Tasks":null})", json::Value::array(), true},
      {R"({"tasks":5,"tasks":[{"id":"a"}]})", json::Value::array(), true},
      {R"({"updatedAt":"x","UPDATEDAT":1,"tasks":[{"id":"a"}]})", json::Value::array(), true},
      {R"({"tasks":[{"id":"a"}],"updatedAt":1.5})", json::Value::array(), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new folder for each case keeps the count of set-aside copies at what this one file caused.
    std::string dir = "store" + std::to_string(++n);
    dir_.write(dir + "/zenk_tasks.json", c.file);
    // A corrupt file does not fail the call. The snapshot is answered with no tasks, and the
    // damage shows only in the folder.
    json::Value snapshot = s_.result("tasks.getSnapshot", json::Value{{"storageDir", dir_.file(dir)}});
    json::Value ids = json::Value::array();
    for (const auto& task : snapshot["tasks"]) ids.push_back(task["id"]);
    EXPECT_EQ(ids, c.ids) << c.file << ": " << snapshot.dump();
    EXPECT_EQ(std::filesystem::exists(dir_.file(dir + "/zenk_tasks.json")), !c.corrupt) << c.file;
    int copies = 0;
    // The corrupt file is kept under a new name with a suffix, so its content is not lost. Exactly
    // one copy is expected, and none for a file that loads.
    for (const auto& e : std::filesystem::directory_iterator(dir_.file(dir))) {
      if (e.path().filename().string().starts_with("zenk_tasks.json.corrupt-")) ++copies;
    }
    EXPECT_EQ(copies, c.corrupt ? 1 : 0) << c.file;
  }
}

}  // namespace
}  // namespace rerev
