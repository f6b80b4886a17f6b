/*
 * Exercises the task lifecycle calls (create, update, claim, unclaim, start, deactivate, delete,
 * replace, branch info) against a real git repository and a store on disk. A typical test creates
 * a task, makes one or more lifecycle calls, turns each reply into plain JSON, and then compares
 * three things: the reply with its snapshot, the saved files, and the branch the work tree is on.
 * The workspace path handed to a call decides its course: the fixture's repository brings branch
 * work, while a plain temporary directory gives the path without git. Failure tests also compare
 * the store files before and after.
 */
#include "tasks/lifecycle.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/file_ops.h"
#include "common/record.h"
#include "support/git_repo.h"
#include "support/must.h"
#include "support/temp_dir.h"
#include "tasks/task_store.h"

namespace rerev::tasks {
namespace {

using testing::GitRepo;
using testing::TempDir;

// Builds task input, and also expected arrays and objects, from JSON text. Its numbers are turned
// into floats, so an integer field that comes back as an integer, such as createdAt, was converted
// by the code under test.
json::Value floatObj(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  json::numbersToFloat(*v);
  return *v;
}

// The reply as a plain JSON value, the way the host reads it.
template <class T>
json::Value replyJson(const T& reply) {
  auto text = json::toText(reply);
  EXPECT_TRUE(text);
  auto v = json::parse(*text);
  // Text that does not parse gives a null value, so the expectations of the calling test fail on
  // it.
  return v ? *v : json::Value();
}

using testing::must;

// GoogleTest builds a new fixture object for every test, so each one starts with its own
// repository and an empty store, and no test depends on what another left behind.
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Branches need a commit to point at. Without this first one, main could not be resolved and
    // no task branch could be cut from it.
    repo_.commitFile("README.md", "hello\n", "first");
  }

  // The fixture only names this directory and does not make it. A test that writes a store file by
  // hand has to create the directory first.
  std::string storage() const { return dir_.file("store"); }
  std::string root() const { return repo_.root(); }

  // Fills a request aimed at the git repository. The base branch is left unset, so a test that
  // wants a particular base, or a workspace outside git, changes the returned value before using
  // it.
  TaskLifecycleRequest request(std::string taskId, std::string clientId = "", std::string subtaskId = "") const {
    TaskLifecycleRequest r;
    r.storageDir = storage();
    r.workspaceRoot = root();
    r.taskId = std::move(taskId);
    r.clientId = std::move(clientId);
    r.subtaskId = std::move(subtaskId);
    return r;
  }

  // Creates with no base branch named and with fixed team and user values that tests later expect
  // in the reply. Pass root() to have a task branch made, or a plain directory to store the task
  // just as given, without git.
  json::Value create(std::string_view task, const std::string& workspaceRoot) {
    return replyJson(must(createTask(Context::background(), storage(), workspaceRoot, "", "team-1", "alice", floatObj(task))));
  }

  // Reads the saved file rather than a reply, because the two can differ: a field shown in a reply
  // may be absent from the file. An index past the end of the list gives null, which the test of
  // an empty list relies on.
  json::Value storedTask(size_t i) const {
    auto text = fs::readFile(tasksFilePath(storage()));
    EXPECT_TRUE(text);
    auto v = json::parse(*text);
    return (*v)["tasks"][i];
  }
  json::Value storedState() const {
    auto text = fs::readFile(runtimeStateFilePath(storage()));
    EXPECT_TRUE(text);
    return *json::parse(*text);
  }
  // Joins the text of both store files, with a missing file counting as empty. Equal results
  // before and after a failed call show that it saved neither tasks nor runtime state.
  std::string filesText() const {
    auto a = fs::readFile(tasksFilePath(storage()));
    auto b = fs::readFile(runtimeStateFilePath(storage()));
    return (a ? *a : "") + "|" + (b ? *b : "");
  }

  GitRepo repo_ = GitRepo::create();
  TempDir dir_;
};

TEST_F(LifecycleTest, CreateOutsideGitGivesDefaultsWithoutBranch) {
  // Being outside git is what keeps taskBranch, syncMode and branchHealth out of the task, as the
  // last checks confirm.
  TempDir plain;
  // Taken before the call, so createdAt can be checked against a lower bound without knowing the
  // exact time.
  int64_t before = unixMillis();
  json::Value reply = create(R"({"title":""})", plain.path());
  json::Value task = reply["task"];
  EXPECT_EQ(reply["message"], "created");
  EXPECT_EQ(reply["taskId"], task["id"]);
  EXPECT_EQ(task["id"].get<std::string>().rfind("task-", 0), 0u);
  // A generated id is the five characters of "task-" followed by 36 more, 41 in all.
  EXPECT_EQ(task["id"].get<std::string>().size(), 5u + 36u);
  EXPECT_EQ(task["title"], "Untitled Task");
  EXPECT_EQ(task["description"], "");
  EXPECT_EQ(task["status"], "ready");
  EXPECT_EQ(task["priority"], "medium");
  EXPECT_EQ(task["createdBy"], "alice");
  EXPECT_EQ(task["teamId"], "team-1");
  for (const char* key : {"subtasks", "tags", "activeUsers", "blockedBy"}) EXPECT_EQ(task[key], json::Value::array());
  EXPECT_GE(task["createdAt"].get<int64_t>(), before);
  // Both times must be equal on a new task, so they have to come from a single reading of the
  // clock or be copied from one another.
  EXPECT_EQ(task["createdAt"], task["updatedAt"]);
  EXPECT_FALSE(task.contains("taskBranch"));
  EXPECT_FALSE(task.contains("syncMode"));
  EXPECT_FALSE(task.contains("branchHealth"));
  EXPECT_EQ(reply["snapshot"]["tasks"].size(), 1u);
}

// Given values win over defaults, but they are normalised: 12.7 becomes 12 and "completed" becomes
// "done". A task that arrives done without a completion time gets one, and an unknown key such as
// "extra" is carried along.
TEST_F(LifecycleTest, CreateKeepsGivenValuesAndTruncatesCreatedAt) {
  TempDir plain;
  auto reply =
      replyJson(must(createTask(Context::background(), storage(), plain.path(), "", "", "",
                                floatObj(R"({"id":"t1","createdAt":12.7,"status":"completed","extra":{"a":1}})"))));
  json::Value task = reply["task"];
  EXPECT_EQ(task["id"], "t1");
  EXPECT_EQ(task["createdAt"], 12);
  EXPECT_EQ(task["status"], "done");
  EXPECT_GT(task["completedAt"].get<int64_t>(), 0);
  // Empty client and team arguments fall back to "user" and "unknown".
  EXPECT_EQ(task["createdBy"], "user");
  EXPECT_EQ(task["teamId"], "unknown");
  EXPECT_EQ(task["extra"]["a"], 1);
  auto second =
      replyJson(must(createTask(Context::background(), storage(), plain.path(), "", "", "", floatObj(R"({"id":"t1","createdAt":"x"})"))));
  // A createdAt that is not a number is replaced by the current time in milliseconds. The bound of
  // 1000 only has to tell such a time from a small leftover value like the 12 above.
  EXPECT_GT(second["task"]["createdAt"].get<int64_t>(), 1000);
  EXPECT_EQ(second["snapshot"]["tasks"].size(), 2u);  // no check for a repeated id
}

TEST_F(LifecycleTest, CreateInGitMakesTaskBranchAndEndsOnBase) {
  // Starting on a branch other than main shows that the base is not simply the current branch.
  // "third" sits on the same commit as main, so the check that the tree ends on main is the one
  // that tells them apart.
  repo_.git({"checkout", "-q", "-b", "third"});
  json::Value reply = create(R"({"id":"t1"})", root());
  json::Value task = reply["task"];
  EXPECT_EQ(task["taskBranch"], "zenk/task-t1");
  EXPECT_EQ(task["syncMode"], "on");
  EXPECT_EQ(task["branchHealth"]["status"], "valid");
  EXPECT_EQ(task["branchHealth"]["branch"], "zenk/task-t1");
  EXPECT_EQ(reply["snapshot"]["branchHealthByBranch"]["zenk/task-t1"]["status"], "valid");
  EXPECT_EQ(repo_.revParse("zenk/task-t1"), repo_.revParse("main"));
  EXPECT_EQ(repo_.currentBranch(), "main");
  // The branch name must reach the file too, since a later start or delete finds the branch
  // through the stored task.
  EXPECT_EQ(storedTask(0)["taskBranch"], "zenk/task-t1");
}

// Failing to make the branch does not fail the creation. The task is saved without taskBranch, and
// its health is recorded as quarantined under the name the branch would have had, with the
// attempted git command in the reason.
TEST_F(LifecycleTest, CreateWithUnmakeableBranchStillCreates) {
  auto reply = replyJson(must(createTask(Context::background(), storage(), root(), "no-such-base", "", "", floatObj(R"({"id":"t1"})"))));
  json::Value task = reply["task"];
  EXPECT_EQ(reply["message"], "created");
  EXPECT_FALSE(task.contains("taskBranch"));
  EXPECT_EQ(task["branchHealth"]["status"], "quarantined");
  EXPECT_EQ(task["branchHealth"]["reasonCode"], "manual_quarantine");
  EXPECT_EQ(task["branchHealth"]["branch"], "zenk/task-t1");
  EXPECT_NE(task["branchHealth"]["reasonMessage"].get<std::string>().find("git checkout -b zenk/task-t1 no-such-base"),
            std::string::npos);
  EXPECT_EQ(reply["snapshot"]["branchHealthByBranch"]["zenk/task-t1"]["status"], "quarantined");
}

TEST_F(LifecycleTest, OptionLikeAndInvalidBranchNames) {
  // A base that looks like an option never reaches git as one.
  auto dashBase = replyJson(must(createTask(Context::background(), storage(), root(), "--orphan", "", "", floatObj(R"({"id":"t1"})"))));
  EXPECT_EQ(dashBase["task"]["branchHealth"]["status"], "quarantined");
  // An empty revParse result means the name does not resolve, so no branch was made from the
  // refused base.
  EXPECT_EQ(repo_.revParse("zenk/task-t1"), "");
  // A task id git cannot take in a branch name is git's own failure.
  auto spaced = create(R"({"id":"a b"})", root());
  EXPECT_FALSE(spaced["task"].contains("taskBranch"));
  EXPECT_EQ(spaced["task"]["branchHealth"]["status"], "quarantined");

  // Branch info of an option-like branch answers its health.
  auto info = replyJson(must(getTaskBranchInfo(Context::background(), storage(), root(), "", "-b", "")));
  EXPECT_EQ(info["branch"], "-b");
  EXPECT_EQ(info["health"]["status"], "quarantined");
  EXPECT_EQ(info["health"]["reasonMessage"], "Branch -b does not exist locally");

  // Deactivating onto an option-like base fails and changes nothing.
  std::string before = filesText();
  TaskLifecycleRequest r = request("");
  // Nothing has been started in this test, so no previous branch is stored and the base given here
  // is the one that deactivation would switch to.
  r.baseBranch = "-f";
  EXPECT_FALSE(deactivateTask(Context::background(), r));
  EXPECT_EQ(filesText(), before);
  EXPECT_EQ(repo_.currentBranch(), "main");
}

// Branch values that come from the store reach git only as branch names: one that
// begins with "-" fares like a branch that does not exist.
TEST_F(LifecycleTest, OptionLikeStoredBranchesNameNoBranch) {
  // Creating outside git stores the given branch names without asking git about them. Several
  // tests use this to set up a task whose branch is missing or named by the host, and then run
  // later calls against the repository.
  TempDir plain;
  create(R"({"id":"t1","taskBranch":"-x","subtasks":[{"id":"s1","subtaskBranch":"--orphan"}]})", plain.path());
  std::string before = filesText();
  auto started = startTask(Context::background(), request("t1"));
  ASSERT_FALSE(started);
  // The error is the same one an ordinary missing branch gives, compared in full so that a message
  // from git about an unknown option would not pass.
  EXPECT_EQ(started.error().text(), "Branch -x does not exist locally");
  auto subtask = startTask(Context::background(), request("t1", "", "s1"));
  ASSERT_FALSE(subtask);
  EXPECT_EQ(subtask.error().text(), "Branch --orphan does not exist locally");
  EXPECT_EQ(filesText(), before);
  EXPECT_EQ(repo_.currentBranch(), "main");

  auto info = replyJson(must(getTaskBranchInfo(Context::background(), storage(), root(), "t1", "", "")));
  EXPECT_EQ(info["branch"], "-x");
  EXPECT_EQ(info["health"]["status"], "quarantined");
  EXPECT_EQ(info["health"]["reasonCode"], "remote_missing");

  // A stored previous branch that looks like an option is never checked out.
  TaskStore store = *loadTaskRuntimeStore(storage());
  // Written straight into the store, because the starts above failed and so left no previous
  // branch behind.
  store.state.activePreviousBranch = "-q";
  ASSERT_TRUE(saveTaskRuntimeStore(storage(), store.tasks, store.state));
  before = filesText();
  // Moving to "side" makes a silent fallback visible: had deactivation gone to the default base
  // instead of failing, the tree would end on main.
  repo_.git({"checkout", "-q", "-b", "side"});
  EXPECT_FALSE(deactivateTask(Context::background(), request("")));
  EXPECT_EQ(filesText(), before);
  EXPECT_EQ(repo_.currentBranch(), "side");

  // Deleting the task leaves git alone.
  auto deleted = replyJson(must(deleteTask(Context::background(), storage(), root(), "t1")));
  EXPECT_EQ(deleted["snapshot"]["tasks"], json::Value::array());
}

// A branch named like a file of the work tree is still switched to as a branch.
TEST_F(LifecycleTest, BranchNamedLikeAFileIsCheckedOutAsABranch) {
  repo_.commitFile("feature", "a file\n", "a file named like the branch");
  // The branch is cut after the commit, so both branches hold the same version of the file. Git
  // can then carry the uncommitted edit across the switch instead of refusing it.
  repo_.branch("feature", "main");
  repo_.write("feature", "edited\n");  // a checkout of the path would throw this away
  TempDir plain;
  create(R"({"id":"t1","taskBranch":"feature"})", plain.path());
  json::Value reply = replyJson(must(startTask(Context::background(), request("t1"))));
  EXPECT_EQ(repo_.currentBranch(), "feature");
  EXPECT_EQ(reply["snapshot"]["activePreviousBranch"], "main");
  EXPECT_EQ(*fs::readFile(root() + "/feature"), "edited\n");
  must(deactivateTask(Context::background(), request("")));
  EXPECT_EQ(repo_.currentBranch(), "main");
  EXPECT_EQ(*fs::readFile(root() + "/feature"), "edited\n");
}

// A subtask id that git cannot take in a branch name fails with git's own words; the
// start saves nothing.
TEST_F(LifecycleTest, InvalidSubtaskBranchNameIsGitsFailure) {
  TempDir plain;
  // The task branch is named work/t1 so that no branch zenk/task-t1 exists to collide with the
  // subtask names. What remains to fail is the id itself: git allows neither a space nor ".." in a
  // branch name.
  create(R"({"id":"t1","taskBranch":"work/t1","subtasks":[{"id":"a b"},{"id":"c..d"}]})", plain.path());
  repo_.branch("work/t1", "main");
  std::string before = filesText();
  for (const char* id : {"a b", "c..d"}) {
    auto r = startTask(Context::background(), request("t1", "", id));
    ASSERT_FALSE(r) << id;
    std::string want = "git checkout -b zenk/task-t1/subtask-" + std::string(id) + " work/t1 failed: ";
    // Only the start of the message is compared. What follows "failed: " is git's own text, whose
    // wording can differ between git versions.
    EXPECT_EQ(r.error().text().rfind(want, 0), 0u) << r.error().text();
  }
  EXPECT_EQ(filesText(), before);
  EXPECT_EQ(repo_.currentBranch(), "main");
}

// Starting a subtask of a task without a branch makes the task branch, but only the
// branch switched to is assessed and remembered.
TEST_F(LifecycleTest, SubtaskStartOfABranchlessTaskRemembersOnlyItsTarget) {
  TempDir plain;
  create(R"({"id":"t1","subtasks":[{"id":"s1","subtaskBranch":"feature/s1"}]})", plain.path());
  // The branch has to exist beforehand, since a subtask branch that is already named is switched
  // to and not created.
  repo_.branch("feature/s1", "main");
  json::Value reply = replyJson(must(startTask(Context::background(), request("t1", "", "s1"))));
  EXPECT_EQ(reply["task"]["taskBranch"], "zenk/task-t1");
  EXPECT_NE(repo_.revParse("zenk/task-t1"), "");
  EXPECT_EQ(repo_.currentBranch(), "feature/s1");
  EXPECT_EQ(reply["task"]["branchHealth"]["branch"], "feature/s1");
  json::Value healths = reply["snapshot"]["branchHealthByBranch"];
  EXPECT_EQ(healths.size(), 1u) << healths.dump();
  EXPECT_TRUE(healths.contains("feature/s1"));
  // The snapshot shows the task branch's own health, of which none is stored.
  EXPECT_EQ(reply["snapshot"]["tasks"][0]["branchHealth"]["branch"], "feature/s1");
}

TEST_F(LifecycleTest, UpdateReplacesGivenKeysAndNormalises) {
  TempDir plain;
  create(R"({"id":"t1","title":"a","keep":1})", plain.path());
  // A missing id and a task that is null as a whole give the same error, while an id that is not
  // in the store gives a different one.
  auto missing = updateTask(storage(), floatObj(R"({"title":"x"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "task.id is required");
  EXPECT_EQ(updateTask(storage(), floatObj(R"({"id":"nope"})")).error().text(), "task nope not found");
  EXPECT_EQ(updateTask(storage(), json::Value()).error().text(), "task.id is required");

  int64_t before = unixMillis();
  // Keys in the update replace stored ones, an explicit null included: title becomes null and does
  // not fall back to "Untitled Task". Keys left out, such as "keep", stay as they were.
  auto reply = replyJson(must(updateTask(storage(), floatObj(R"({"id":"t1","status":"completed","title":null})"))));
  json::Value task = reply["task"];
  EXPECT_EQ(reply["message"], "updated");
  EXPECT_EQ(task["status"], "done");
  EXPECT_GE(task["completedAt"].get<int64_t>(), before);
  EXPECT_TRUE(task["title"].is_null());
  EXPECT_EQ(task["keep"], 1);
  EXPECT_EQ(storedTask(0)["status"], "done");
}

TEST_F(LifecycleTest, UpdateShowsStoredBranchHealth) {
  create(R"({"id":"t1"})", root());
  // Branch health sent by the caller does not reach the reply. The value shown is the one recorded
  // for the task's branch at creation, so a host cannot overwrite it through an update.
  auto reply = replyJson(must(updateTask(storage(), floatObj(R"({"id":"t1","branchHealth":{"status":"bogus"}})"))));
  EXPECT_EQ(reply["task"]["branchHealth"]["status"], "valid");
}

TEST_F(LifecycleTest, ClaimTwiceAndDefaultUser) {
  TempDir plain;
  create(R"({"id":"t1","status":"done","completedAt":5})", plain.path());
  TaskLifecycleRequest r = request("t1", "bob");
  // Pointing the claim away from the repository keeps it from making a task branch, which is why
  // claimedTaskBranches is absent below.
  r.workspaceRoot = plain.path();
  json::Value reply = replyJson(must(claimTask(Context::background(), r)));
  EXPECT_EQ(reply["message"], "claimed");
  EXPECT_EQ(reply["task"]["status"], "claimed");
  EXPECT_EQ(reply["task"]["completedAt"], 5);  // the reply shows it, the file no longer does
  EXPECT_FALSE(storedTask(0).contains("completedAt"));
  // A repeated claim by the same user must not add a second entry, so activeUsers is still just
  // bob.
  reply = replyJson(must(claimTask(Context::background(), r)));
  EXPECT_EQ(reply["task"]["activeUsers"], floatObj(R"(["bob"])"));
  EXPECT_EQ(reply["task"]["claimedBy"], "bob");
  EXPECT_EQ(reply["snapshot"]["claimedTaskIds"], floatObj(R"(["t1"])"));
  EXPECT_EQ(reply["snapshot"]["claimedTaskTeamIds"]["t1"], "team-1");
  EXPECT_FALSE(reply["snapshot"].contains("claimedTaskBranches"));

  // An empty client id counts as "user". The newcomer is appended to activeUsers and also takes
  // over claimedBy, which names the latest claimer and not the first.
  r.clientId = "";
  reply = replyJson(must(claimTask(Context::background(), r)));
  EXPECT_EQ(reply["task"]["activeUsers"], floatObj(R"(["bob","user"])"));
  EXPECT_EQ(reply["task"]["claimedBy"], "user");
  EXPECT_EQ(claimTask(Context::background(), request("nope")).error().text(), "task nope not found");
}

TEST_F(LifecycleTest, ClaimInGitMakesTheMissingBranch) {
  TempDir plain;
  create(R"({"id":"t1","status":"blocked"})", plain.path());
  json::Value reply = replyJson(must(claimTask(Context::background(), request("t1", "bob"))));
  // A claim turns a done task into a claimed one, as the test before this shows, but a blocked
  // task stays blocked.
  EXPECT_EQ(reply["task"]["status"], "blocked");
  EXPECT_EQ(reply["task"]["taskBranch"], "zenk/task-t1");
  EXPECT_EQ(reply["task"]["syncMode"], "on");
  EXPECT_EQ(reply["snapshot"]["claimedTaskBranches"]["t1"], "zenk/task-t1");
  EXPECT_NE(repo_.revParse("zenk/task-t1"), "");

  create(R"({"id":"t2"})", plain.path());
  TaskLifecycleRequest r = request("t2");
  // A claim treats a branch it cannot make differently from a creation: it leaves no quarantined
  // health on the task, so the reply has neither taskBranch nor branchHealth.
  r.baseBranch = "no-such-base";
  reply = replyJson(must(claimTask(Context::background(), r)));  // the branch failure is ignored
  EXPECT_FALSE(reply["task"].contains("taskBranch"));
  EXPECT_FALSE(reply["task"].contains("branchHealth"));
}

// Covers what is left after each departure. While another user remains, claimedBy passes to that
// user and a claimed task becomes in_progress, but a blocked one stays blocked. When the last user
// leaves, claimedBy goes and the status returns to ready.
TEST_F(LifecycleTest, UnclaimByOneOfTwoAndByAStranger) {
  TempDir plain;
  create(R"({"id":"t1"})", plain.path());
  create(R"({"id":"t2","status":"blocked"})", plain.path());
  for (const char* id : {"t1", "t2"}) {
    must(claimTask(Context::background(), request(id, "alice")));
    must(claimTask(Context::background(), request(id, "bob")));
  }
  json::Value reply = replyJson(must(unclaimTask(Context::background(), request("t1", "alice"))));
  EXPECT_EQ(reply["message"], "unclaimed");
  EXPECT_EQ(reply["task"]["claimedBy"], "bob");
  EXPECT_EQ(reply["task"]["status"], "in_progress");
  // The claimed list loses a task at the first unclaim, even though bob is still active on it. It
  // shrinks from t1 and t2 to t2, and once t2 is unclaimed too the key disappears instead of
  // staying as an empty list.
  EXPECT_EQ(reply["snapshot"]["claimedTaskIds"], floatObj(R"(["t2"])"));
  reply = replyJson(must(unclaimTask(Context::background(), request("t2", "alice"))));
  EXPECT_EQ(reply["task"]["status"], "blocked");
  EXPECT_FALSE(reply["snapshot"].contains("claimedTaskIds"));

  // An unclaim by someone who is not an active user succeeds and leaves the users, the claimer and
  // the status alone.
  reply = replyJson(must(unclaimTask(Context::background(), request("t1", "stranger"))));
  EXPECT_EQ(reply["task"]["activeUsers"], floatObj(R"(["bob"])"));
  EXPECT_EQ(reply["task"]["claimedBy"], "bob");
  EXPECT_EQ(reply["task"]["status"], "in_progress");

  reply = replyJson(must(unclaimTask(Context::background(), request("t1", "bob"))));
  EXPECT_FALSE(reply["task"].contains("claimedBy"));
  EXPECT_EQ(reply["task"]["status"], "ready");
}

TEST_F(LifecycleTest, StartStopAndStartTwice) {
  create(R"({"id":"t1","status":"done"})", root());
  // Leaves main, where creation ended, so that the remembered previous branch cannot be confused
  // with the default base.
  repo_.git({"checkout", "-q", "-b", "side"});
  json::Value reply = replyJson(must(startTask(Context::background(), request("t1", "carol"))));
  EXPECT_EQ(reply["message"], "started");
  EXPECT_EQ(reply["task"]["status"], "in_progress");
  // Starting a finished task clears its completion time. The reply shows that as null, while the
  // saved file has no such key.
  EXPECT_TRUE(reply["task"]["completedAt"].is_null());
  EXPECT_FALSE(storedTask(0).contains("completedAt"));
  EXPECT_EQ(reply["snapshot"]["activeTaskId"], "t1");
  EXPECT_EQ(reply["snapshot"]["activeTaskBranch"], "zenk/task-t1");
  EXPECT_EQ(reply["snapshot"]["activePreviousBranch"], "side");
  EXPECT_FALSE(reply["snapshot"].contains("activeSubtaskId"));
  // Starting also claims the task, without a separate claim call, and deactivating later does not
  // undo that.
  EXPECT_EQ(reply["snapshot"]["claimedTaskIds"], floatObj(R"(["t1"])"));
  EXPECT_EQ(repo_.currentBranch(), "zenk/task-t1");

  auto info = replyJson(must(getTaskBranchInfo(Context::background(), storage(), root(), "t1", "", "")));
  EXPECT_EQ(info["taskId"], "t1");
  EXPECT_EQ(info["branch"], "zenk/task-t1");
  EXPECT_EQ(info["taskBranch"], "zenk/task-t1");
  EXPECT_EQ(info["currentBranch"], "zenk/task-t1");
  // No base was passed in, so the answer is the default, main, which exists in this repository.
  EXPECT_EQ(info["baseBranch"], "main");
  EXPECT_EQ(info["activeTaskId"], "t1");
  EXPECT_EQ(info["activeBranch"], "zenk/task-t1");
  EXPECT_EQ(info["previousBranch"], "side");
  EXPECT_EQ(info["health"]["status"], "valid");

  reply = replyJson(must(deactivateTask(Context::background(), request(""))));
  EXPECT_EQ(reply["message"], "deactivated");
  // Deactivation is not tied to one task: the request carries an empty id, and the reply has
  // neither task nor taskId.
  EXPECT_FALSE(reply.contains("task"));
  EXPECT_FALSE(reply.contains("taskId"));
  EXPECT_FALSE(reply["snapshot"].contains("activeTaskId"));
  EXPECT_EQ(reply["snapshot"]["claimedTaskIds"], floatObj(R"(["t1"])"));
  EXPECT_EQ(repo_.currentBranch(), "side");

  must(startTask(Context::background(), request("t1")));
  // The second start happens while the tree is already on the task branch, so that branch is
  // recorded as the previous one and "side" is forgotten. Deactivating then stays on zenk/task-t1.
  reply = replyJson(must(startTask(Context::background(), request("t1"))));
  EXPECT_EQ(reply["snapshot"]["activePreviousBranch"], "zenk/task-t1");
  must(deactivateTask(Context::background(), request("")));
  EXPECT_EQ(repo_.currentBranch(), "zenk/task-t1");
}

TEST_F(LifecycleTest, StartMakesTheBranchOfATaskWithoutOne) {
  TempDir plain;
  create(R"({"id":"t1"})", plain.path());
  // The previous branch is read after the task branch has been made, so this starting point is not
  // the one that gets remembered.
  repo_.git({"checkout", "-q", "-b", "side"});
  json::Value reply = replyJson(must(startTask(Context::background(), request("t1"))));
  EXPECT_EQ(reply["task"]["taskBranch"], "zenk/task-t1");
  EXPECT_EQ(reply["task"]["syncMode"], "on");
  // The making left the tree on the base, which is the branch before the switch.
  EXPECT_EQ(reply["snapshot"]["activePreviousBranch"], "main");
  EXPECT_EQ(repo_.currentBranch(), "zenk/task-t1");
}

TEST_F(LifecycleTest, StartOfAMissingBranchFailsAndSavesNothing) {
  create(R"({"id":"t1"})", root());
  // Git refuses to delete the branch that is checked out. This works because creation put the tree
  // back on main. The stored task still names the deleted branch, and a named branch is checked,
  // not made again.
  repo_.git({"branch", "-D", "zenk/task-t1"});
  std::string before = filesText();
  auto r = startTask(Context::background(), request("t1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Branch zenk/task-t1 does not exist locally");
  EXPECT_EQ(filesText(), before);
  EXPECT_EQ(repo_.currentBranch(), "main");
}

TEST_F(LifecycleTest, StartOutsideGitRecordsWithoutSwitching) {
  TempDir plain;
  create(R"({"id":"t1","taskBranch":"feature"})", plain.path());
  // In a repository an unknown subtask id is an error. Outside git it is recorded as given, and
  // the active branch falls back to the task's own.
  TaskLifecycleRequest r = request("t1", "", "no-such-subtask");
  r.workspaceRoot = plain.path();
  json::Value reply = replyJson(must(startTask(Context::background(), r)));
  EXPECT_EQ(reply["snapshot"]["activeSubtaskId"], "no-such-subtask");
  EXPECT_EQ(reply["snapshot"]["activeTaskBranch"], "feature");
  // Without git there is no current branch to remember, so the key is left out.
  EXPECT_FALSE(reply["snapshot"].contains("activePreviousBranch"));
  EXPECT_EQ(reply["snapshot"]["claimedTaskBranches"]["t1"], "feature");
  // Deactivating outside git only clears the active fields.
  r.taskId.clear();
  reply = replyJson(must(deactivateTask(Context::background(), r)));
  EXPECT_FALSE(reply["snapshot"].contains("activeTaskId"));
  EXPECT_FALSE(reply["snapshot"].contains("activeSubtaskId"));
}

// Three subtask starts against a task whose own branch exists: an unknown id, a branch name that
// collides with the task branch, and a branch supplied by the host. The first two must leave the
// store files unchanged.
TEST_F(LifecycleTest, SubtaskStarts) {
  create(R"({"id":"t1","subtasks":[{"id":"s1","status":"done","completedAt":3},)"
         R"({"id":"s2","subtaskBranch":"feature/s2"}]})",
         root());
  std::string before = filesText();
  auto missing = startTask(Context::background(), request("t1", "", "nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "subtask nope not found");

  // git cannot hold "zenk/task-t1/subtask-s1" beside "zenk/task-t1": the start says so.
  auto clash = startTask(Context::background(), request("t1", "", "s1"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text().rfind(
                "cannot create subtask branch zenk/task-t1/subtask-s1: git cannot hold it beside branch zenk/task-t1: "
                "git checkout -b zenk/task-t1/subtask-s1 zenk/task-t1",
                0),
            0u)
      << clash.error().text();
  // The outer message explains the clash, and git's original complaint is kept as its cause. Code
  // that rewrites this error has to keep the link.
  ASSERT_NE(clash.error().cause(), nullptr);
  EXPECT_NE(clash.error().cause()->text().find("cannot lock ref"), std::string::npos);
  EXPECT_EQ(filesText(), before);

  // A host-supplied subtask branch works.
  repo_.branch("feature/s2", "main");
  json::Value reply = replyJson(must(startTask(Context::background(), request("t1", "dan", "s2"))));
  EXPECT_EQ(repo_.currentBranch(), "feature/s2");
  EXPECT_EQ(reply["snapshot"]["activeTaskBranch"], "feature/s2");
  EXPECT_EQ(reply["snapshot"]["activeSubtaskId"], "s2");
  EXPECT_EQ(reply["snapshot"]["branchHealthByBranch"]["feature/s2"]["status"], "valid");
  json::Value s2 = reply["task"]["subtasks"][1];
  EXPECT_EQ(s2["status"], "in_progress");
  // The start sets the subtask's completedAt to null in the reply, even though this subtask never
  // had one, and the key is not written to the file.
  EXPECT_TRUE(s2["completedAt"].is_null());
  EXPECT_GT(s2["updatedAt"].get<int64_t>(), 0);
  EXPECT_FALSE(storedTask(0)["subtasks"][1].contains("completedAt"));
}

TEST_F(LifecycleTest, SubtaskBranchOfAHostNamedTaskBranchIsMade) {
  TempDir plain;
  create(R"({"id":"t1","subtasks":[{"id":"s1","status":"review"}]})", plain.path());
  // Naming the task branch by hand means zenk/task-t1 does not exist in git, which leaves room for
  // zenk/task-t1/subtask-s1. The subtask's name is built from the task id, not from the task
  // branch.
  must(updateTask(storage(), floatObj(R"({"id":"t1","taskBranch":"work/t1"})")));
  repo_.branch("work/t1", "main");
  json::Value reply = replyJson(must(startTask(Context::background(), request("t1", "", "s1"))));
  EXPECT_EQ(reply["task"]["subtasks"][0]["subtaskBranch"], "zenk/task-t1/subtask-s1");
  // A start does not overwrite every status: "review" is kept, whereas "done" on a task becomes
  // in_progress.
  EXPECT_EQ(reply["task"]["subtasks"][0]["status"], "review");
  EXPECT_EQ(repo_.currentBranch(), "zenk/task-t1/subtask-s1");
  // The tree stood on main before the call. Making the subtask branch leaves it on the branch it
  // was cut from, and that one is remembered.
  EXPECT_EQ(reply["snapshot"]["activePreviousBranch"], "work/t1");
}

TEST_F(LifecycleTest, DeactivateWithoutPreviousBranchGoesToTheBase) {
  // The order matters, since main can only be deleted once another branch is checked out. The last
  // checkout moves off trunk, so that ending there proves a switch.
  repo_.git({"checkout", "-q", "-b", "trunk"});
  repo_.git({"branch", "-D", "main"});
  repo_.git({"checkout", "-q", "-b", "other"});
  // Neither main nor master exists: the base is "main", which the checkout cannot find.
  EXPECT_FALSE(deactivateTask(Context::background(), request("")));
  TaskLifecycleRequest r = request("");
  r.baseBranch = "trunk";
  must(deactivateTask(Context::background(), r));
  EXPECT_EQ(repo_.currentBranch(), "trunk");
}

TEST_F(LifecycleTest, DeleteWithAndWithoutBranches) {
  create(R"({"id":"t1"})", root());
  create(R"({"id":"t2"})", root());
  TempDir plain;
  // Created outside git, so t3 has no branch and its deletion covers the case with nothing to
  // remove from git.
  create(R"({"id":"t3"})", plain.path());
  must(claimTask(Context::background(), request("t1", "a")));
  must(startTask(Context::background(), request("t2", "a")));
  ASSERT_EQ(repo_.currentBranch(), "zenk/task-t2");

  json::Value reply = replyJson(must(deleteTask(Context::background(), storage(), root(), "t1")));
  EXPECT_EQ(reply["message"], "deleted");
  EXPECT_EQ(reply["taskId"], "t1");
  EXPECT_FALSE(reply.contains("task"));
  EXPECT_EQ(repo_.revParse("zenk/task-t1"), "");
  EXPECT_FALSE(reply["snapshot"]["branchHealthByBranch"].contains("zenk/task-t1"));
  // Deleting t1 drops its claim. The remaining t2 was never claimed explicitly and is listed
  // because it was started.
  EXPECT_EQ(reply["snapshot"]["claimedTaskIds"], floatObj(R"(["t2"])"));

  // The branch the work tree is on stays in git; the record and the active fields go.
  reply = replyJson(must(deleteTask(Context::background(), storage(), root(), "t2")));
  EXPECT_NE(repo_.revParse("zenk/task-t2"), "");
  EXPECT_FALSE(reply["snapshot"].contains("activeTaskId"));
  EXPECT_FALSE(reply["snapshot"].contains("claimedTaskIds"));

  reply = replyJson(must(deleteTask(Context::background(), storage(), root(), "t3")));
  EXPECT_EQ(reply["snapshot"]["tasks"], json::Value::array());
  EXPECT_EQ(deleteTask(Context::background(), storage(), root(), "t3").error().text(), "task t3 not found");
}

TEST_F(LifecycleTest, ReplaceAllKeepsTheRuntimeState) {
  TempDir plain;
  create(R"({"id":"t1"})", plain.path());
  TaskLifecycleRequest r = request("t1");
  r.workspaceRoot = plain.path();
  must(startTask(Context::background(), r));
  // The null entry is skipped, so three inputs give two tasks, and "pending" is normalised to
  // "ready" as in a creation.
  std::vector<json::Value> tasks{floatObj(R"({"id":"n1","status":"pending"})"), json::Value(),
                                 floatObj(R"({"id":"n2"})")};
  json::Value reply = replyJson(must(replaceAllTasks(storage(), std::move(tasks))));
  EXPECT_EQ(reply["message"], "tasks_replaced");
  EXPECT_FALSE(reply.contains("task"));
  ASSERT_EQ(reply["snapshot"]["tasks"].size(), 2u);
  EXPECT_EQ(reply["snapshot"]["tasks"][0]["status"], "ready");
  // t1 is no longer in the list but stays active and claimed, because replacing the tasks does not
  // touch the runtime state.
  EXPECT_EQ(reply["snapshot"]["activeTaskId"], "t1");
  EXPECT_EQ(reply["snapshot"]["claimedTaskIds"], floatObj(R"(["t1"])"));

  reply = replyJson(must(replaceAllTasks(storage(), {})));
  EXPECT_EQ(reply["snapshot"]["tasks"], json::Value::array());
  EXPECT_EQ(storedTask(0), json::Value());  // the file holds an empty list
  EXPECT_EQ(replyJson(must(getTaskRuntimeSnapshot(storage())))["tasks"], json::Value::array());
}

// The stored list is checked while the new one is being prepared: a corrupt file is
// moved aside whole before the new list takes its place, and a load that fails leaves
// nothing written.
TEST_F(LifecycleTest, ReplaceAllMovesACorruptListAsideBeforeWriting) {
  ASSERT_TRUE(fs::mkdirAllByPath(storage(), 0755));
  // The closing bracket and brace are missing, so the text cannot be parsed as JSON.
  const std::string corrupt = R"({"tasks":[{"id":"old"})";
  ASSERT_TRUE(fs::writeFileByPath(tasksFilePath(storage()), corrupt, 0644));
  std::vector<json::Value> tasks{floatObj(R"({"id":"n1"})")};
  json::Value reply = replyJson(must(replaceAllTasks(storage(), std::move(tasks))));
  ASSERT_EQ(reply["snapshot"]["tasks"].size(), 1u);
  EXPECT_EQ(storedTask(0)["id"], "n1");
  auto entries = fs::readDir(storage());
  ASSERT_TRUE(entries);
  int copies = 0;
  for (const auto& e : *entries) {
    // Something follows this prefix in the file name, so the test searches the directory, and then
    // requires exactly one copy holding the same bytes as the corrupt file.
    if (e.name.rfind("zenk_tasks.json.corrupt-", 0) != 0) continue;
    ++copies;
    EXPECT_EQ(fs::readFile(storage() + "/" + e.name).value(), corrupt);
  }
  EXPECT_EQ(copies, 1);

  std::vector<json::Value> more{floatObj(R"({"id":"n2"})")};
  auto refused = replaceAllTasks("", std::move(more));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "storageDir is required");
  EXPECT_EQ(storedTask(0)["id"], "n1");
}

// A task nested so deep that a snapshot holding it could not be read again is refused,
// and the stored list stays as it was.
TEST_F(LifecycleTest, TasksTooDeepToBeAnsweredAgainAreRefused) {
  // The brackets alone nest kMaxStoredDepth arrays, and the task object around them adds one level
  // more, which puts the value just over the limit. It can still be parsed, so the refusal comes
  // from storing it and not from reading the input.
  std::string deep = R"({"id":"d","x":)" + std::string(json::kMaxStoredDepth, '[') +
                     std::string(json::kMaxStoredDepth, ']') + "}";
  std::vector<json::Value> tasks;
  tasks.push_back(json::parse(deep).value());
  auto replaced = replaceAllTasks(storage(), std::move(tasks));
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().text(), "json: value nested 9938 levels deep cannot be stored (at most 9936)");
  auto created = createTask(Context::background(), storage(), root(), "main", "", "c", json::parse(deep).value());
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().text().find("cannot be stored"), std::string::npos);
  EXPECT_EQ(replyJson(must(getTaskRuntimeSnapshot(storage())))["tasks"], json::Value::array());
}

TEST_F(LifecycleTest, BranchInfoWithoutTaskOrBranch) {
  auto info = replyJson(must(getTaskBranchInfo(Context::background(), storage(), root(), "", "", "")));
  EXPECT_FALSE(info.contains("branch"));
  // With neither a task nor a branch to look at, health is "unknown" for an empty branch name, and
  // the current branch is still reported.
  EXPECT_EQ(info["health"], floatObj(R"({"branch":"","status":"unknown"})"));
  EXPECT_EQ(info["currentBranch"], "main");
  EXPECT_EQ(getTaskBranchInfo(Context::background(), storage(), root(), "nope", "", "").error().text(), "task nope not found");

  // Outside git the stored health of the branch is answered.
  create(R"({"id":"t1"})", root());
  TempDir plain;
  info = replyJson(must(getTaskBranchInfo(Context::background(), storage(), plain.path(), "", "zenk/task-t1", "dev")));
  EXPECT_EQ(info["health"]["status"], "valid");
  // The base passed in is returned as given, although no branch "dev" exists here.
  EXPECT_EQ(info["baseBranch"], "dev");
  EXPECT_FALSE(info.contains("currentBranch"));
}

TEST_F(LifecycleTest, StoreErrorsComeFirst) {
  EXPECT_EQ(getTaskRuntimeSnapshot("").error().text(), "storageDir is required");
  // This update also lacks an id, so the message shows that the storage directory is checked
  // before the task. In the same way, the start below names a task that was never created.
  EXPECT_EQ(updateTask("", floatObj("{}")).error().text(), "storageDir is required");
  TaskLifecycleRequest r = request("t1");
  r.storageDir = "";
  EXPECT_EQ(startTask(Context::background(), r).error().text(), "storageDir is required");
}

}  // namespace
}  // namespace rerev::tasks
