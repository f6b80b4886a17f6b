#pragma once
// The task lifecycle: the task list kept for the editor extension and the life of a
// task on its own branch (create, update, delete, replace all, claim, unclaim, start,
// deactivate) with the two reads (snapshot, branch information).
//
// Each operation loads the store of its storage directory, runs its git steps (only
// when the workspace root is a git work tree), changes the loaded records and state,
// saves the store and answers from the records as it left them in memory. A failure
// saves nothing; git steps taken before it are not undone.
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/record.h"
#include "git/task_branch_health.h"
#include "tasks/lifecycle_request.h"
#include "tasks/runtime_snapshot.h"
#include "tasks/task_record.h"

namespace rerev::tasks {

// The reply of every mutation.
struct TaskMutationResponse {
  TaskRuntimeSnapshot snapshot;
  std::optional<TaskRecord> task;  // the record worked on; none for delete, deactivate, replace-all
  std::string taskId;
  std::string message;  // "created", "updated", "deleted", "claimed", ...

  static constexpr auto fields() {
    using R = TaskMutationResponse;
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("snapshot", &R::snapshot), field("task", &R::task, kOmitEmpty),
                        field("taskId", &R::taskId, kOmitEmpty), field("message", &R::message, kOmitEmpty)};
  }
};

// The reply of the branch information read.
struct TaskBranchInfo {
  std::string taskId;
  std::string branch;  // the branch assessed
  std::string currentBranch;
  std::string baseBranch;
  std::string taskBranch;
  std::string activeTaskId;
  std::string activeBranch;
  std::string previousBranch;
  git::TaskBranchHealth health;  // status "unknown" when none is known

  static constexpr auto fields() {
    using R = TaskBranchInfo;
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("taskId", &R::taskId, kOmitEmpty),
                        field("branch", &R::branch, kOmitEmpty),
                        field("currentBranch", &R::currentBranch, kOmitEmpty),
                        field("baseBranch", &R::baseBranch, kOmitEmpty),
                        field("taskBranch", &R::taskBranch, kOmitEmpty),
                        field("activeTaskId", &R::activeTaskId, kOmitEmpty),
                        field("activeBranch", &R::activeBranch, kOmitEmpty),
                        field("previousBranch", &R::previousBranch, kOmitEmpty),
                        field("health", &R::health)};
  }
};

// The subtask branch name: "zenk/task-<task id>/subtask-<subtask id>", ids as given.
std::string subtaskBranchName(const std::string& taskId, const std::string& subtaskId);

// The store as it is; the load creates the directory, nothing is written.
Result<TaskRuntimeSnapshot> getTaskRuntimeSnapshot(const std::string& storageDir);
// Replaces the task list (null entries dropped); the runtime state stays as loaded.
Result<TaskMutationResponse> replaceAllTasks(const std::string& storageDir, std::vector<json::Value> tasks);
// The same with the records already built (those held as text stay so); an empty
// entry stands for a null one.
Result<TaskMutationResponse> replaceAllTaskRecords(const std::string& storageDir,
                                                   std::vector<std::optional<TaskRecord>> tasks);
// Appends a new record with defaults and, in a git work tree, makes its task branch
// from the base (a branch that cannot be made leaves the record without one and a
// quarantined health). `task` null counts as an empty object.
Result<TaskMutationResponse> createTask(const Context& ctx, const std::string& storageDir, const std::string& workspaceRoot,
                                        const std::string& baseBranch, const std::string& currentTeamId,
                                        const std::string& clientId, const json::Value& task);
// Replaces the given keys of the first record with the given "id".
Result<TaskMutationResponse> updateTask(const std::string& storageDir, const json::Value& task);
// Removes the record, its claims and active fields, and its local task branch.
Result<TaskMutationResponse> deleteTask(const Context& ctx, const std::string& storageDir, const std::string& workspaceRoot,
                                        const std::string& taskId);
Result<TaskMutationResponse> claimTask(const Context& ctx, const TaskLifecycleRequest& request);
Result<TaskMutationResponse> unclaimTask(const Context& ctx, const TaskLifecycleRequest& request);
// Switches the working tree to the task's (or the subtask's) branch, making it first.
Result<TaskMutationResponse> startTask(const Context& ctx, const TaskLifecycleRequest& request);
// Switches back to the branch before the last start (else the base) and clears the
// active fields.
Result<TaskMutationResponse> deactivateTask(const Context& ctx, const TaskLifecycleRequest& request);
// Reads only.
Result<TaskBranchInfo> getTaskBranchInfo(const Context& ctx, const std::string& storageDir, const std::string& workspaceRoot,
                                         const std::string& taskId, const std::string& branch,
                                         const std::string& baseBranch);

}  // namespace rerev::tasks
