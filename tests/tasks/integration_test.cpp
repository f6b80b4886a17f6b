// Integration, propagation and snatch on real repositories.
#include "tasks/integration.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/file_ops.h"
#include "support/git_repo.h"
#include "support/must.h"
#include "support/temp_dir.h"
#include "tasks/lifecycle.h"
#include "tasks/snatch.h"
#include "tasks/task_store.h"

namespace rerev::tasks {
namespace {

using testing::FakeGit;
using testing::GitRepo;
using testing::TempDir;

using testing::must;

// Goes through the reply's JSON text and back, so that a test can check which fields are left out
// of it, not just their values.
template <class T>
json::Value asJson(const T& reply) {
  auto text = json::toText(reply);
  EXPECT_TRUE(text);
  auto v = json::parse(*text);
  return v ? *v : json::Value();
}

json::Value obj(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// A repository on "main" with "shared.txt" and one task branch per test need.
class IntegrationTest : public ::testing::Test {
 protected:
  // The tests that need a conflict change the middle line of this file on both sides, which git
  // cannot merge.
  void SetUp() override { repo_.commitFile("shared.txt", "one\ntwo\nthree\n", "first"); }

  std::string storage() const { return dir_.file("store"); }
  std::string root() const { return repo_.root(); }

  // A branch from main with one commit of `file`, the tree back on main.
  std::string branchWith(const std::string& branch, const std::string& file, const std::string& content) {
    // The start point is named so that each branch holds just its own commit, whatever is checked
    // out at the time.
    repo_.git({"checkout", "-b", branch, "main"});
    std::string commit = repo_.commitFile(file, content, "work on " + file);
    repo_.checkout("main");
    return commit;
  }

  // Replaces the whole stored list. Fields a test leaves out stay out, which several tests rely
  // on, such as for a task without a branch.
  void setTasks(std::string_view tasksJson) {
    auto list = obj(tasksJson);
    std::vector<json::Value> tasks(list.begin(), list.end());
    must(replaceAllTasks(storage(), std::move(tasks)));
  }

  // Returns a reference into the snapshot, which must outlive it. With no match the test fails and
  // the first task is returned, so the list must not be empty.
  const TaskRecord& taskOf(const TaskRuntimeSnapshot& s, std::string_view id) {
    for (const auto& t : s.tasks) {
      if (stringField(t, "id") == id) return t;
    }
    ADD_FAILURE() << "no task " << id;
    return s.tasks.front();
  }

  // git keeps MERGE_HEAD while a merge is unfinished, so the name resolves only then.
  bool mergeInProgress() const { return repo_.tryGit({"rev-parse", "-q", "--verify", "MERGE_HEAD"}).ok(); }

  TempDir dir_;
  GitRepo repo_ = GitRepo::create();
};

TEST_F(IntegrationTest, IntegratesAndMarksDone) {
  branchWith("zenk/task-a", "a.txt", "a\n");
  // A third branch, so that going back to the starting branch can be told from simply staying on
  // main.
  repo_.git({"checkout", "-b", "elsewhere"});
  setTasks(R"([{"id":"a","title":"A","taskBranch":"zenk/task-a","status":"in_progress"}])");

  TaskIntegrateResult r = must(integrateTask(Context::background(), storage(), root(), "a", "", false));
  EXPECT_TRUE(r.success);
  // The empty base name means main here, so main's tip must be the integrated commit.
  EXPECT_EQ(r.integratedCommit, repo_.revParse("main"));
  EXPECT_EQ(repo_.currentBranch(), "elsewhere");  // back where it started
  repo_.checkout("main");
  EXPECT_TRUE(repo_.exists("a.txt"));

  const TaskRecord& task = taskOf(r.snapshot, "a");
  EXPECT_EQ(stringField(task, "status"), "done");
  EXPECT_EQ(stringField(task, "integratedCommit"), r.integratedCommit);
  EXPECT_GT(truncatedInteger(*task.find("integratedAt")).value_or(0), 0);
  EXPECT_EQ(*task.find("completedAt"), *task.find("integratedAt"));
  // Saved as answered.
  auto stored = must(getTaskRuntimeSnapshot(storage()));
  EXPECT_EQ(stringField(taskOf(stored, "a"), "status"), "done");

  json::Value j = asJson(r);
  // Propagation was not asked for and nothing failed, so these fields are absent rather than zero
  // or empty.
  EXPECT_FALSE(j.contains("propagatedTo"));
  EXPECT_FALSE(j.contains("error"));
  EXPECT_TRUE(j.contains("snapshot"));
}

// The branch has no commit of its own, so the merge has nothing to do; that still counts as
// integrated, at the commit main already had.
TEST_F(IntegrationTest, UpToDateBranchIsIntegratedAtHead) {
  repo_.branch("zenk/task-a");
  setTasks(R"([{"id":"a","taskBranch":"zenk/task-a"}])");
  TaskIntegrateResult r = must(integrateTask(Context::background(), storage(), root(), "a", "main", false));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.integratedCommit, repo_.revParse("HEAD"));
  EXPECT_EQ(stringField(taskOf(r.snapshot, "a"), "status"), "done");
}

TEST_F(IntegrationTest, ConflictIsRecordedAndAborted) {
  branchWith("zenk/task-a", "shared.txt", "one\nTASK\nthree\n");
  repo_.commitFile("shared.txt", "one\nMAIN\nthree\n", "main edit");
  setTasks(R"([{"id":"a","taskBranch":"zenk/task-a","status":"in_progress"}])");

  // A conflict is an answer, not an error: the call itself succeeds and the result carries success
  // false, the error type and the recorded conflict.
  TaskIntegrateResult r = must(integrateTask(Context::background(), storage(), root(), "a", "", true));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.errorType, "conflict");
  EXPECT_NE(r.error.find("CONFLICT"), std::string::npos) << r.error;
  // The merge must be undone entirely, leaving no merge state and main's own text in the file.
  EXPECT_FALSE(mergeInProgress());
  EXPECT_EQ(repo_.read("shared.txt"), "one\nMAIN\nthree\n");
  ASSERT_EQ(r.snapshot.state.conflicts.size(), 1u);
  const auto& record = r.snapshot.state.conflicts[0];
  EXPECT_EQ(record.id, r.recordedConflictId);
  EXPECT_EQ(record.operation, "integrate");
  EXPECT_EQ(record.taskId, "a");
  EXPECT_EQ(record.sourceBranch, "zenk/task-a");
  EXPECT_EQ(record.targetBranch, "main");
  EXPECT_EQ(record.conflictFiles, std::vector<std::string>{"shared.txt"});
  EXPECT_EQ(record.error, r.error);
  EXPECT_EQ(stringField(taskOf(r.snapshot, "a"), "status"), "in_progress");
  EXPECT_EQ(must(getTaskRuntimeSnapshot(storage())).state.conflicts.size(), 1u);
}

// Each row fails at a different check: storage folder, task, branch, base checkout, base name.
// These are errors of the call, unlike a failed merge, and only the start of the text is compared
// because git's own words can follow.
TEST_F(IntegrationTest, Errors) {
  // Task b's branch does not exist, but both its rows fail on the base before that matters.
  setTasks(R"([{"id":"a"},{"id":"b","taskBranch":"zenk/task-b"}])");
  struct Case {
    std::string storage, task, base, want;
  } cases[] = {
      {"", "a", "", "storageDir is required"},
      {storage(), "nope", "", "task nope not found"},
      {storage(), "a", "", "task has no branch"},
      {storage(), "b", "no-such-base", "git checkout no-such-base -- failed: "},
      {storage(), "b", "--orphan", "invalid ref \"--orphan\": must not begin with \"-\""},
  };
  for (const auto& c : cases) {
    auto r = integrateTask(Context::background(), c.storage, root(), c.task, c.base, false);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text().rfind(c.want, 0), 0u) << r.error().text();
  }
  EXPECT_EQ(repo_.currentBranch(), "main");
}

// An option-like task branch is a failed merge, never an option.
TEST_F(IntegrationTest, OptionLikeTaskBranchIsAFailedMerge) {
  // As an argument of git merge this would be a real option that cancels a merge.
  setTasks(R"([{"id":"a","taskBranch":"--abort"}])");
  TaskIntegrateResult r = must(integrateTask(Context::background(), storage(), root(), "a", "", false));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "invalid ref \"--abort\": must not begin with \"-\"");
  EXPECT_EQ(repo_.currentBranch(), "main");
}

// Of nine tasks, two take the new main (b, text), three fail (c, d, gone) and four are passed
// over: a is the source, nobranch has no branch, off is switched off and old counts as integrated.
// In integratedAt a number counts, even 3.7, while the string "5" does not; "OFF" in capitals
// still turns syncing off.
TEST_F(IntegrationTest, PropagatesToTheOtherOpenTasks) {
  branchWith("zenk/task-a", "a.txt", "a\n");
  branchWith("zenk/task-b", "b.txt", "b\n");
  branchWith("zenk/task-c", "shared.txt", "one\nC\nthree\n");
  branchWith("zenk/task-d", "shared.txt", "one\nD\nthree\n");
  branchWith("zenk/task-off", "off.txt", "x\n");
  branchWith("zenk/task-old", "old.txt", "x\n");
  branchWith("zenk/task-text", "text.txt", "x\n");
  // a changes shared.txt too, so c and d conflict with the base after a is integrated.
  repo_.checkout("zenk/task-a");
  repo_.commitFile("shared.txt", "one\nA\nthree\n", "a edits shared");
  repo_.checkout("main");
  setTasks(R"([
    {"id":"a","title":"A","taskBranch":"zenk/task-a"},
    {"id":"b","title":"B","taskBranch":"zenk/task-b"},
    {"id":"c","title":"C","taskBranch":"zenk/task-c"},
    {"id":"d","taskBranch":"zenk/task-d"},
    {"id":"nobranch"},
    {"id":"off","taskBranch":"zenk/task-off","syncMode":"OFF"},
    {"id":"old","taskBranch":"zenk/task-old","integratedAt":3.7},
    {"id":"text","taskBranch":"zenk/task-text","integratedAt":"5"},
    {"id":"gone","title":"Gone","taskBranch":"zenk/task-gone"}
  ])");

  TaskIntegrateResult r = must(integrateTask(Context::background(), storage(), root(), "a", "", true));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.propagatedTo, 2);  // b and text
  EXPECT_EQ(r.failedPropagations, 3);
  ASSERT_EQ(r.failedTasks.size(), 3u);
  EXPECT_EQ(r.failedTasks[0].taskId, "c");
  EXPECT_EQ(r.failedTasks[0].taskTitle, "C");
  EXPECT_EQ(r.failedTasks[0].reason, "conflict");
  EXPECT_EQ(r.failedTasks[0].conflictFiles, std::vector<std::string>{"shared.txt"});
  EXPECT_EQ(r.failedTasks[1].taskId, "d");
  EXPECT_EQ(r.failedTasks[1].reason, "conflict");
  // This branch was never made, so its checkout fails before any merge. That is no conflict, which
  // is why three failures leave two records.
  EXPECT_EQ(r.failedTasks[2].taskId, "gone");
  EXPECT_EQ(r.failedTasks[2].reason, "checkout_failed");
  EXPECT_EQ(r.failedTasks[2].details.rfind("git checkout zenk/task-gone -- failed: ", 0), 0u);
  EXPECT_EQ(repo_.currentBranch(), "main");
  EXPECT_FALSE(mergeInProgress());

  // b and text took main; off and old did not.
  EXPECT_EQ(repo_.git({"merge-base", "--is-ancestor", "main", "zenk/task-b"}), "");
  // --is-ancestor answers by exit status: it succeeds when main's tip is part of the branch.
  EXPECT_TRUE(repo_.tryGit({"merge-base", "--is-ancestor", "main", "zenk/task-text"}).ok());
  EXPECT_FALSE(repo_.tryGit({"merge-base", "--is-ancestor", "main", "zenk/task-off"}).ok());
  EXPECT_FALSE(repo_.tryGit({"merge-base", "--is-ancestor", "main", "zenk/task-old"}).ok());

  // The later task's record comes first; the integration and the records are both kept.
  ASSERT_EQ(r.snapshot.state.conflicts.size(), 2u);
  EXPECT_EQ(r.snapshot.state.conflicts[0].taskId, "d");
  EXPECT_EQ(r.snapshot.state.conflicts[0].operation, "propagate");
  // Propagation merges the other way round from integration, so main is the source and the task's
  // branch the target.
  EXPECT_EQ(r.snapshot.state.conflicts[0].sourceBranch, "main");
  EXPECT_EQ(r.snapshot.state.conflicts[0].targetBranch, "zenk/task-d");
  EXPECT_EQ(r.snapshot.state.conflicts[1].taskId, "c");
  EXPECT_EQ(stringField(taskOf(r.snapshot, "a"), "status"), "done");
  auto stored = must(getTaskRuntimeSnapshot(storage()));
  EXPECT_EQ(stringField(taskOf(stored, "a"), "status"), "done");
  EXPECT_EQ(stored.state.conflicts.size(), 2u);

  // A second propagation skips a (integrated) and b (already up to date merges again cleanly).
  TaskIntegrateResult again = must(propagateTask(Context::background(), storage(), root(), "none", "main"));
  // The id "none" matches no task, so none is left out as the source. Success here means the run
  // finished: c, d and gone fail again.
  EXPECT_TRUE(again.success);
  EXPECT_EQ(again.failedPropagations, 3);
}

// With no other task to receive the change, the counts are left out of the JSON instead of being
// zero.
TEST_F(IntegrationTest, PropagatingTheOnlyTaskReportsNoCounts) {
  branchWith("zenk/task-a", "a.txt", "a\n");
  setTasks(R"([{"id":"a","taskBranch":"zenk/task-a"}])");
  TaskIntegrateResult r = must(integrateTask(Context::background(), storage(), root(), "a", "", true));
  json::Value j = asJson(r);
  EXPECT_EQ(j["success"], true);
  EXPECT_FALSE(j.contains("propagatedTo"));
  EXPECT_FALSE(j.contains("failedPropagations"));
  EXPECT_FALSE(j.contains("failedTasks"));
}

// A propagation that fails after integration does not lose the integration.
TEST_F(IntegrationTest, FailedPropagationKeepsTheIntegration) {
  branchWith("zenk/task-a", "a.txt", "a\n");
  branchWith("zenk/task-b", "b.txt", "b\n");
  setTasks(R"([{"id":"a","taskBranch":"zenk/task-a"},{"id":"b","taskBranch":"zenk/task-b"}])");
  // While propagation merges into b, the state file becomes a directory: its save fails.
  std::string state = runtimeStateFilePath(storage());
  // The fake git spoils the state file just as main is merged into b, then runs the real git. The
  // integration's own merge names the task's branch, does not match, and so is saved first.
  FakeGit fake("if [ \"$1 $2 $3\" = \"merge --no-edit main\" ]; then rm -f '" + state + "'; mkdir -p '" + state +
               "/x'; fi\nexec \"$REAL_GIT\" \"$@\"\n");
  auto r = integrateTask(Context::background(), storage(), root(), "a", "", true);
  // The call reports the failed save, although the integration is already stored.
  ASSERT_FALSE(r);
  // The directory has to go before the store can be read again.
  ASSERT_TRUE(fs::removeAllByPath(state));
  auto stored = must(getTaskRuntimeSnapshot(storage()));
  EXPECT_EQ(stringField(taskOf(stored, "a"), "status"), "done");
}

TEST_F(IntegrationTest, ConflictLogKeepsFifty) {
  branchWith("zenk/task-a", "shared.txt", "one\nTASK\nthree\n");
  repo_.commitFile("shared.txt", "one\nMAIN\nthree\n", "main edit");
  setTasks(R"([{"id":"a","taskBranch":"zenk/task-a"}])");
  std::string first;
  // Each round ends with its merge undone, so the next meets the same conflict and adds one
  // record; 51 rounds push the first out of the 50 kept.
  for (int i = 0; i < 51; ++i) {
    TaskIntegrateResult r = must(integrateTask(Context::background(), storage(), root(), "a", "", false));
    if (i == 0) first = r.recordedConflictId;
  }
  auto stored = must(getTaskRuntimeSnapshot(storage()));
  ASSERT_EQ(stored.state.conflicts.size(), 50u);
  for (const auto& c : stored.state.conflicts) EXPECT_NE(c.id, first);
}

TEST_F(IntegrationTest, SnatchByMergeAndByCherryPick) {
  branchWith("zenk/task-a", "a.txt", "a\n");
  // Three commits, of which two are picked: a missing s3.txt shows that the commits were picked,
  // and its arrival later shows that the branch was merged.
  repo_.git({"checkout", "-b", "source", "main"});
  std::string c1 = repo_.commitFile("s1.txt", "1\n", "s1");
  std::string c2 = repo_.commitFile("s2.txt", "2\n", "s2");
  repo_.commitFile("s3.txt", "3\n", "s3");
  repo_.checkout("main");
  setTasks(R"([{"id":"a","taskBranch":"zenk/task-a"}])");

  TaskSnatchResult picked = must(snatchTask(Context::background(), storage(), root(), "a", "", "source", "cherry_pick", {c1, c2}));
  EXPECT_TRUE(picked.success);
  EXPECT_EQ(picked.commitsAdopted, 2);
  // Unlike integration, a snatch leaves the target branch checked out.
  EXPECT_EQ(repo_.currentBranch(), "zenk/task-a");
  EXPECT_TRUE(repo_.exists("s1.txt"));
  EXPECT_TRUE(repo_.exists("s2.txt"));
  EXPECT_FALSE(repo_.exists("s3.txt"));

  // "cherry-pick" with a hyphen is not the cherry-pick method: it merges the branch,
  // and counts the commits given all the same.
  TaskSnatchResult merged = must(snatchTask(Context::background(), storage(), root(), "a", "", "source", "cherry-pick", {"x"}));
  EXPECT_TRUE(merged.success);
  EXPECT_EQ(merged.commitsAdopted, 1);
  EXPECT_TRUE(repo_.exists("s3.txt"));

  // A blank target counts as none given, so the task's own branch is used. With no commits listed,
  // the count is absent.
  TaskSnatchResult plain = must(snatchTask(Context::background(), storage(), root(), "a", " ", "main", "", {}));
  EXPECT_TRUE(plain.success);
  EXPECT_FALSE(asJson(plain).contains("commitsAdopted"));
}

TEST_F(IntegrationTest, SnatchIntoTheCurrentTaskBranch) {
  branchWith("zenk/task-a", "a.txt", "a\n");
  branchWith("sub", "sub.txt", "s\n");
  setTasks(R"([{"id":"a","taskBranch":"zenk/task-a"}])");
  // The target is given with spaces around it and is trimmed to "sub"; it takes precedence over
  // the task's branch, which is the source here.
  TaskSnatchResult r = must(snatchTask(Context::background(), storage(), root(), "a", " sub ", "zenk/task-a", "merge", {}));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(repo_.currentBranch(), "sub");
  EXPECT_TRUE(repo_.exists("a.txt"));
}

TEST_F(IntegrationTest, SnatchConflicts) {
  branchWith("zenk/task-a", "shared.txt", "one\nTASK\nthree\n");
  repo_.git({"checkout", "-b", "source", "main"});
  std::string clash = repo_.commitFile("shared.txt", "one\nSOURCE\nthree\n", "clash");
  repo_.checkout("main");
  setTasks(R"([{"id":"a","taskBranch":"zenk/task-a"}])");

  // The second method starts where the first left the repository, so it also depends on the first
  // one's clean-up.
  for (std::string method : {"cherry_pick", "merge"}) {
    TaskSnatchResult r = must(snatchTask(Context::background(), storage(), root(), "a", "", "source", method, {clash}));
    EXPECT_FALSE(r.success) << method;
    EXPECT_EQ(r.errorType, "conflict");
    EXPECT_NE(r.error.find("CONFLICT"), std::string::npos) << r.error;
    ASSERT_FALSE(r.snapshot.state.conflicts.empty());
    // Newest first, so index 0 is this round's record even when the earlier round's is still
    // there.
    const auto& record = r.snapshot.state.conflicts[0];
    EXPECT_EQ(record.id, r.recordedConflictId);
    EXPECT_EQ(record.operation, "snatch");
    EXPECT_EQ(record.sourceBranch, "source");
    EXPECT_EQ(record.targetBranch, "zenk/task-a");
    EXPECT_EQ(record.conflictFiles, std::vector<std::string>{"shared.txt"});
    EXPECT_FALSE(repo_.tryGit({"rev-parse", "-q", "--verify", "CHERRY_PICK_HEAD"}).ok());
    EXPECT_FALSE(mergeInProgress());
    EXPECT_EQ(repo_.read("shared.txt"), "one\nTASK\nthree\n");
    EXPECT_EQ(repo_.currentBranch(), "zenk/task-a");
  }
}

TEST_F(IntegrationTest, SnatchErrorsAndOptionLikeArguments) {
  branchWith("zenk/task-a", "a.txt", "a\n");
  setTasks(R"([{"id":"a","taskBranch":"zenk/task-a"},{"id":"b"}])");
  // The commits are checked after the target is checked out, hence the changed branch despite the
  // error.
  auto noCommits = snatchTask(Context::background(), storage(), root(), "a", "", "main", "cherry_pick", {});
  ASSERT_FALSE(noCommits);
  EXPECT_EQ(noCommits.error().text(), "sourceCommits are required for cherry_pick");
  EXPECT_EQ(repo_.currentBranch(), "zenk/task-a");  // the target stays checked out

  auto noBranch = snatchTask(Context::background(), storage(), root(), "b", "  ", "main", "", {});
  ASSERT_FALSE(noBranch);
  EXPECT_EQ(noBranch.error().text(), "task has no branch");
  auto missing = snatchTask(Context::background(), storage(), root(), "zzz", "", "main", "", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "task zzz not found");
  // A bad target is an error of the call, while a bad source or commit below comes back as an
  // unsuccessful result.
  auto badTarget = snatchTask(Context::background(), storage(), root(), "a", "-b", "main", "", {});
  ASSERT_FALSE(badTarget);
  EXPECT_EQ(badTarget.error().text(), "invalid ref \"-b\": must not begin with \"-\"");

  // Option-like source refs and commits fail as conflicts would, without reaching git as options.
  TaskSnatchResult dashMerge = must(snatchTask(Context::background(), storage(), root(), "a", "", "--help", "merge", {}));
  EXPECT_FALSE(dashMerge.success);
  EXPECT_EQ(dashMerge.error, "invalid ref \"--help\": must not begin with \"-\"");
  TaskSnatchResult dashPick = must(snatchTask(Context::background(), storage(), root(), "a", "", "main", "cherry_pick", {"--quit"}));
  EXPECT_FALSE(dashPick.success);
  EXPECT_EQ(dashPick.error, "invalid ref \"--quit\": must not begin with \"-\"");
  // Just the option-like source and commit are recorded; the four errors above leave no record.
  EXPECT_EQ(must(getTaskRuntimeSnapshot(storage())).state.conflicts.size(), 2u);
}

}  // namespace
}  // namespace rerev::tasks
