/*
 * Carries out the changes to tasks over their life: replacing the list, creating, updating,
 * deleting, claiming, starting and deactivating. Each mutation loads the store, edits that copy in
 * memory, does its git work and saves last, so an error on the way leaves the stored tasks as they
 * were, while branches already made or checked out stay so. The state's claims, active task and
 * branch health must be kept in step with the records, which small shared helpers do. The reply is
 * built from the saved copy and consumes it. Replacing the whole list takes its own path, which
 * encodes the new list while the old state loads.
 */
#include "tasks/lifecycle.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "common/clock.h"
#include "common/logger.h"
#include "common/propagate.h"
#include "common/random_id.h"
#include "git/branches.h"
#include "tasks/task_store.h"
#include "tasks/work_tree.h"

namespace rerev::tasks {
namespace {

// Limits how many ids reach the log: for 15 tasks the entry lists 12 ids and reports 3 as omitted.
constexpr size_t kSummarizedTaskIds = 12;

// The reply of a mutation, built from the records and state as the operation left
// them; `index` names the record to copy into "task" (none: no copy).
TaskMutationResponse mutationResponse(TaskStore&& store, std::optional<size_t> index, std::string taskId,
                                      std::string message) {
  TaskMutationResponse response;
  // The clone has to come first, because the next line moves the task list away and the index
  // would then point at nothing.
  if (index) response.task = store.tasks[*index].clone();
  response.snapshot = buildTaskRuntimeSnapshot(std::move(store.tasks), std::move(store.state));
  response.taskId = std::move(taskId);
  response.message = std::move(message);
  return response;
}

// Saves before building the reply, since building it empties the store. A failed save returns its
// error and no snapshot, so a caller is not shown a state that was not stored.
Result<TaskMutationResponse> saveAndAnswer(const std::string& storageDir, TaskStore&& store,
                                           std::optional<size_t> index, std::string taskId, std::string message) {
  REREV_RETURN_IF_ERROR(saveTaskRuntimeStore(storageDir, store.tasks, store.state));
  return mutationResponse(std::move(store), index, std::move(taskId), std::move(message));
}

// Writes the same health to the state's map and to the record. The map's key is health.branch, so
// that field must be filled by the caller or by the assessment. updateTask later restores a
// record's health from this map.
void rememberHealth(TaskRuntimeState& state, TaskRecord& record, const git::TaskBranchHealth& health) {
  state.branchHealthByBranch[health.branch] = health;
  record.setBranchHealth(health);
}

// The record's task branch made from the base when it does not exist yet; on success
// the record names the branch. The failure is returned untouched to the caller, which
// decides what it means.
Status makeTaskBranch(const Context& ctx, const std::string& workspaceRoot, const std::string& baseBranch, const std::string& taskId,
                      TaskRecord& record, std::string* failedBranch = nullptr) {
  std::string base = git::resolveBaseBranch(ctx, workspaceRoot, baseBranch);
  git::EnsuredTaskBranch ensured = git::ensureTaskBranch(ctx, workspaceRoot, taskId, base);
  if (!ensured.status) {
    // The name is handed out even though the branch was not made, so that createTask can file the
    // failure under it.
    if (failedBranch != nullptr) *failedBranch = ensured.branch;
    return ensured.status;
  }
  // The ensured name is stored as git's helper gave it, and sync is switched on, which also
  // replaces an earlier "off" that propagation would have skipped.
  record.set("taskBranch", ensured.branch);
  record.set("syncMode", "on");
  return ok();
}

// makeTaskBranch, and on success the record carries the branch's assessed health.
Status giveTaskBranch(const Context& ctx, const std::string& workspaceRoot, const std::string& baseBranch, const std::string& taskId,
                      TaskRecord& record, TaskRuntimeState& state, std::string* failedBranch = nullptr) {
  REREV_RETURN_IF_ERROR(makeTaskBranch(ctx, workspaceRoot, baseBranch, taskId, record, failedBranch));
  // The health is assessed for the branch just written to the record. A poor result is only noted,
  // not returned as a failure; callers that need a valid branch test it themselves, as startTask
  // does.
  rememberHealth(state, record, git::assessBranchHealth(ctx, workspaceRoot, stringField(record, "taskBranch")));
  return ok();
}

// Repeating a claim keeps a single id and refreshes the branch and team stored beside it. An empty
// branch or team writes nothing, so an entry from an earlier claim stays. The record must already
// carry its branch when this runs.
void addClaim(TaskRuntimeState& state, const std::string& taskId, const TaskRecord& record) {
  if (std::find(state.claimedTaskIds.begin(), state.claimedTaskIds.end(), taskId) == state.claimedTaskIds.end()) {
    state.claimedTaskIds.push_back(taskId);
  }
  if (std::string branch = stringField(record, "taskBranch"); !branch.empty()) {
    state.claimedTaskBranches[taskId] = branch;
  }
  if (std::string team = stringField(record, "teamId"); !team.empty()) state.claimedTaskTeamIds[taskId] = team;
}

// Undoes addClaim in all three collections. The active fields are cleared only when they name this
// task, so dropping one claim does not end the activity of another task. An id without a claim
// changes nothing in the collections.
void dropClaim(TaskRuntimeState& state, const std::string& taskId) {
  std::erase(state.claimedTaskIds, taskId);
  state.claimedTaskBranches.erase(taskId);
  state.claimedTaskTeamIds.erase(taskId);
  if (state.activeTaskId == taskId) state.clearActive();
}

// The client takes the task: it joins "activeUsers" and becomes "claimedBy".
void takeBy(TaskRecord& record, const std::string& clientId) {
  // An empty client id becomes "user"; unclaimTask uses the same fallback, otherwise it could not
  // find the entry to remove.
  std::string user = firstNonEmptyValue({clientId, "user"});
  addUniqueString(record, "activeUsers", user);
  record.set("claimedBy", user);
}

// "[id1 id2 ...]" of the first twelve entries, as the logger writes a list of texts.
std::string summarizeTaskIds(const std::vector<std::optional<TaskRecord>>& tasks) {
  std::string out = "[";
  for (size_t i = 0; i < tasks.size() && i < kSummarizedTaskIds; ++i) {
    if (i > 0) out += ' ';
    // Null entries and records without an id both show as a placeholder, so a list of "a", null
    // and "b" is logged as "[a [missing-id] b]" and positions still match the input.
    std::string id = tasks[i] ? stringField(*tasks[i], "id") : "";
    out += id.empty() ? "[missing-id]" : id;
  }
  out += ']';
  return out;
}

// The steady clock keeps the logged durations right when the system time is changed during the
// call. Fractions of a millisecond are cut off.
int64_t elapsedSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::string subtaskBranchName(const std::string& taskId, const std::string& subtaskId) {
  return git::taskBranchName(taskId) + "/subtask-" + subtaskId;
}

Result<TaskRuntimeSnapshot> getTaskRuntimeSnapshot(const std::string& storageDir) {
  REREV_ASSIGN_OR_RETURN(auto store, loadTaskRuntimeStore(storageDir));
  return buildTaskRuntimeSnapshot(std::move(store.tasks), std::move(store.state));
}

Result<TaskMutationResponse> replaceAllTasks(const std::string& storageDir, std::vector<json::Value> tasks) {
  // Values nested too deeply are refused here, before any of them is moved into a record.
  REREV_RETURN_IF_ERROR(json::checkStoredDepth(tasks));
  // Entries that are not objects keep their place as empty optionals, so the count and the ids
  // logged by the next function describe the list as it was sent.
  std::vector<std::optional<TaskRecord>> records;
  records.reserve(tasks.size());
  for (auto& task : tasks) {
    // Anything but an object counts as null, as the list's decoder leaves it.
    if (task.is_object()) {
      records.emplace_back(TaskRecord(std::move(task)));
    } else {
      records.emplace_back();
    }
  }
  return replaceAllTaskRecords(storageDir, std::move(records));
}

Result<TaskMutationResponse> replaceAllTaskRecords(const std::string& storageDir,
                                                   std::vector<std::optional<TaskRecord>> tasks) {
  // Finds the deepest record, as callers may come here directly with records that were not tested.
  // A deepest record of 3 levels is tested as 4; an empty list, or one of nulls alone, is tested
  // as 1.
  int deepest = 0;
  for (const auto& task : tasks) {
    if (task) deepest = std::max(deepest, task->nestingDepth());
  }
  // The list is stored as one value, one level deeper than its records.
  REREV_RETURN_IF_ERROR(json::checkStoredNesting(deepest + 1));
  auto start = std::chrono::steady_clock::now();
  // The count is signed so that the omitted number can be clamped: 5 tasks give 5 - 12 = -7, which
  // is logged as 0.
  auto count = static_cast<int64_t>(tasks.size());
  log::info("task runtime replaceAll started",
            {{"storageDir", storageDir},
             {"taskCount", count},
             {"taskIds", summarizeTaskIds(tasks)},
             {"omittedTaskIds", std::max<int64_t>(0, count - static_cast<int64_t>(kSummarizedTaskIds))}});
  // The stored records are about to be replaced: the load checks them but builds none.
  // It needs nothing of the new list, so it runs beside the normalising and encoding of
  // that list; nothing is written before it is done (a corrupt file is moved aside first).
  std::optional<Result<TaskRuntimeState>> loaded;
  std::thread loader;
  try {
    // The thread works on references to this function's own variables, so it must be joined before
    // the function returns, and `loaded` must be left alone until then.
    loader = std::thread([&loaded, &storageDir] { loaded.emplace(loadTaskRuntimeStateForReplace(storageDir)); });
  } catch (const std::system_error&) {
    loaded.emplace(loadTaskRuntimeStateForReplace(storageDir));  // no thread to be had: one after the other
  }
  std::vector<TaskRecord> given;
  given.reserve(tasks.size());
  for (auto& task : tasks) {
    // Null entries are dropped at this point. Three entries with one null pass two records on,
    // which is why the sanitized count logged later can be lower than the first count.
    if (task) given.push_back(std::move(*task));
  }
  std::vector<TaskRecord> normalized = normalizeTaskRecords(std::move(given), unixMillis());
  // The encoder and the save are given the same stamp, so the task text and the state are written
  // for one moment.
  const int64_t savedAt = unixMillis();
  // An encoding failure is kept and not returned at once, because the loader still has to be
  // joined. If loading fails too, the load error is the one answered.
  Result<std::string> tasksText = encodeTaskRuntimeTasks(normalized, savedAt);
  // Nothing may read `loaded` before this join. The thread is not joinable when none could be
  // started, and the result was then filled in directly above.
  if (loader.joinable()) loader.join();
  Result<TaskRuntimeState>& state = *loaded;
  if (!state) {
    log::error("task runtime replaceAll load failed",
               {{"storageDir", storageDir}, {"elapsedMs", elapsedSince(start)}, {"error", state.error().text()}});
    return std::unexpected(state.error());
  }
  // Only the task list is new. Claims, the active task and branch health come from the loaded
  // state and are saved along with the new list.
  TaskStore store{{}, std::move(*state)};
  log::info("task runtime replaceAll store loaded", {{"storageDir", storageDir},
                                                       {"elapsedMs", elapsedSince(start)},
                                                       {"runtimeUpdatedAt", store.state.updatedAt}});
  store.tasks = std::move(normalized);
  log::info("task runtime replaceAll saving store",
            {{"storageDir", storageDir},
             {"elapsedMs", elapsedSince(start)},
             {"sanitizedTaskCount", static_cast<int64_t>(store.tasks.size())}});
  // A failed encoding is turned into a failed save, so both leave through the same log entry and
  // nothing is written for a list that could not be encoded.
  Status saved = tasksText ? saveEncodedTaskRuntimeStore(storageDir, *tasksText, savedAt, store.state)
                           : Status(std::unexpected(tasksText.error()));
  if (!saved) {
    log::error("task runtime replaceAll save failed",
               {{"storageDir", storageDir}, {"elapsedMs", elapsedSince(start)}, {"error", saved.error().text()}});
    return std::unexpected(saved.error());
  }
  log::info("task runtime replaceAll completed",
            {{"storageDir", storageDir},
             {"elapsedMs", elapsedSince(start)},
             {"snapshotTaskCount", static_cast<int64_t>(store.tasks.size())}});
  // No index is given, as no single task was changed; the reply carries the snapshot alone.
  return mutationResponse(std::move(store), std::nullopt, "", "tasks_replaced");
}

Result<TaskMutationResponse> createTask(const Context& ctx, const std::string& storageDir, const std::string& workspaceRoot,
                                        const std::string& baseBranch, const std::string& currentTeamId,
                                        const std::string& clientId, const json::Value& task) {
  REREV_RETURN_IF_ERROR(json::checkStoredDepth(task));
  REREV_ASSIGN_OR_RETURN(auto store, loadTaskRuntimeStore(storageDir));
  // The input is copied deeply because the record is edited below while the caller's value is
  // const. Anything but an object starts as an empty record, which the defaults then fill.
  TaskRecord record(task.is_object() ? json::deepCopy(task) : json::Value::object());
  int64_t now = unixMillis();

  // An empty text counts as missing, so an id given as "" is replaced by a fresh one just as an
  // absent id is.
  auto defaultText = [&](std::string_view key, std::string value) {
    if (stringField(record, key).empty()) record.set(key, std::move(value));
  };
  defaultText("id", newId("task"));
  defaultText("title", "Untitled Task");
  if (!record.has("description")) record.set("description", "");
  record.set("status", normalizeLifecycleStatus(stringField(record, "status"), "ready"));
  defaultText("priority", "medium");
  defaultText("createdBy", firstNonEmptyValue({clientId, "user"}));
  defaultText("teamId", firstNonEmptyValue({currentTeamId, "unknown"}));
  // Lists are tested for presence only, so an empty list that was sent stays as it is.
  for (std::string_view key : {"subtasks", "tags", "activeUsers", "blockedBy"}) {
    if (!record.has(key)) record.set(key, json::Value::array());
  }
  const json::Value* given = record.find("createdAt");
  // A numeric creation time is kept without its fraction, 1700.9 becoming 1700; when there is none
  // or it is no number, the present time is used. The update time below is set anew in either
  // case.
  auto createdAt = given != nullptr ? truncatedInteger(*given) : std::nullopt;
  record.set("createdAt", createdAt.value_or(now));
  record.set("updatedAt", now);
  normalizeTaskRecord(record, now);  // the completion rule, and the subtasks

  // The id is copied out now, because the record is moved into the list before the reply needs it.
  std::string id = stringField(record, "id");
  if (isGitWorkTree(ctx, workspaceRoot)) {
    std::string branch;
    // A branch that cannot be made does not stop the creation. The task is stored without a branch
    // name, and the reason is kept as a "quarantined" health entry under the name the helper
    // reported. Outside a work tree neither a branch nor health is set.
    if (Status st = giveTaskBranch(ctx, workspaceRoot, baseBranch, id, record, store.state, &branch); !st) {
      git::TaskBranchHealth health;
      health.branch = branch;
      health.status = "quarantined";
      health.verifiedAt = now;
      health.reasonCode = "manual_quarantine";
      health.reasonMessage = st.error().text();
      rememberHealth(store.state, record, health);
    }
  }
  // The branch step has changed the record since the first normalising, so it is done again on
  // what will be stored.
  normalizeTaskRecord(record, now);
  store.tasks.push_back(std::move(record));
  size_t index = store.tasks.size() - 1;
  // A call its deadline cut saves nothing: git answers read past it are no answers.
  REREV_RETURN_IF_ERROR(ctx.check());
  return saveAndAnswer(storageDir, std::move(store), index, id, "created");
}

Result<TaskMutationResponse> updateTask(const std::string& storageDir, const json::Value& task) {
  REREV_RETURN_IF_ERROR(json::checkStoredDepth(task));
  REREV_ASSIGN_OR_RETURN(auto store, loadTaskRuntimeStore(storageDir));
  // The id comes from the patch itself and must name a stored task; an unknown id is an error and
  // does not create one.
  std::string id = stringField(task, "id");
  if (id.empty()) return fail("task.id is required");
  REREV_ASSIGN_OR_RETURN(auto index, requireTask(store.tasks, id));
  TaskRecord record = store.tasks[index].clone();
  // The merge is one level deep: each key sent replaces the whole stored value, and keys not sent
  // stay. Sending tags ["b"] for a task with ["a"] leaves ["b"], not both.
  for (auto it = task.begin(); it != task.end(); ++it) record.set(it.key(), json::deepCopy(it.value()));
  int64_t now = unixMillis();
  // Set after the merge, so an update time in the patch does not survive.
  record.set("updatedAt", now);
  normalizeTaskRecord(record, now);
  if (std::string branch = stringField(record, "taskBranch"); !branch.empty()) {
    // Health known to the state overrides what the patch carried, so a client with an old copy
    // cannot set a branch's health back.
    auto health = store.state.branchHealthByBranch.find(branch);
    if (health != store.state.branchHealthByBranch.end()) record.setBranchHealth(health->second);
  }
  store.tasks[index] = std::move(record);
  return saveAndAnswer(storageDir, std::move(store), index, id, "updated");
}

Result<TaskMutationResponse> deleteTask(const Context& ctx, const std::string& storageDir, const std::string& workspaceRoot,
                                        const std::string& taskId) {
  REREV_ASSIGN_OR_RETURN(auto store, loadTaskRuntimeStore(storageDir));
  REREV_ASSIGN_OR_RETURN(auto index, requireTask(store.tasks, taskId));
  // The name is read before the record is erased, as both the git deletion and the health map need
  // it.
  std::string branch = stringField(store.tasks[index], "taskBranch");
  // No result of the branch deletion is looked at, so the task is removed even if its branch
  // remains in git.
  if (!branch.empty() && isGitWorkTree(ctx, workspaceRoot)) git::deleteLocalBranch(ctx, workspaceRoot, branch);
  store.tasks.erase(store.tasks.begin() + static_cast<std::ptrdiff_t>(index));
  // After the erase the index names another task or the end of the list, so from here on only the
  // id is used, and the reply gets no index.
  dropClaim(store.state, taskId);
  store.state.branchHealthByBranch.erase(branch);
  // A call its deadline cut saves nothing: git answers read past it are no answers.
  REREV_RETURN_IF_ERROR(ctx.check());
  return saveAndAnswer(storageDir, std::move(store), std::nullopt, taskId, "deleted");
}

Result<TaskMutationResponse> claimTask(const Context& ctx, const TaskLifecycleRequest& request) {
  REREV_ASSIGN_OR_RETURN(auto store, loadTaskRuntimeStore(request.storageDir));
  REREV_ASSIGN_OR_RETURN(auto index, requireTask(store.tasks, request.taskId));
  // The reference stays valid because nothing is added to or removed from the list before the
  // save.
  TaskRecord& record = store.tasks[index];
  takeBy(record, request.clientId);
  record.set("status", statusWhileHeld(stringField(record, "status"), "claimed"));
  record.set("updatedAt", unixMillis());
  // A branch the task already has is kept as it is, without assessing its health again.
  if (isGitWorkTree(ctx, request.workspaceRoot) && stringField(record, "taskBranch").empty()) {
    // A branch that cannot be made leaves the claim without one.
    ignoreFailure(giveTaskBranch(ctx, request.workspaceRoot, request.baseBranch, request.taskId, record, store.state));
  }
  // This follows the branch step on purpose: addClaim reads the branch from the record, and run
  // earlier it would miss a branch that was just made.
  addClaim(store.state, request.taskId, record);
  // A call its deadline cut saves nothing: git answers read past it are no answers.
  REREV_RETURN_IF_ERROR(ctx.check());
  return saveAndAnswer(request.storageDir, std::move(store), index, request.taskId, "claimed");
}

Result<TaskMutationResponse> unclaimTask(const Context& ctx, const TaskLifecycleRequest& request) {
  REREV_ASSIGN_OR_RETURN(auto store, loadTaskRuntimeStore(request.storageDir));
  REREV_ASSIGN_OR_RETURN(auto index, requireTask(store.tasks, request.taskId));
  TaskRecord& record = store.tasks[index];
  removeString(record, "activeUsers", firstNonEmptyValue({request.clientId, "user"}));
  auto remaining = stringArrayField(record, "activeUsers");
  // The first remaining user takes over the claim: when "ann" leaves ["ann", "bob"], "bob" becomes
  // the claimer. When nobody remains, the field is removed rather than left empty.
  if (!remaining.empty()) {
    record.set("claimedBy", remaining.front());
  } else {
    record.erase("claimedBy");
  }
  record.set("status", statusAfterUnclaim(stringField(record, "status"), !remaining.empty()));
  record.set("updatedAt", unixMillis());
  dropClaim(store.state, request.taskId);
  // A call its deadline cut saves nothing: git answers read past it are no answers.
  REREV_RETURN_IF_ERROR(ctx.check());
  return saveAndAnswer(request.storageDir, std::move(store), index, request.taskId, "unclaimed");
}

// Finds or makes the branch, assesses it and checks it out before it marks the task as started. A
// failure in any of these steps returns ahead of the save, so the edits made to the loaded copy
// are lost and the stored task keeps its former status.
Result<TaskMutationResponse> startTask(const Context& ctx, const TaskLifecycleRequest& request) {
  REREV_ASSIGN_OR_RETURN(auto store, loadTaskRuntimeStore(request.storageDir));
  REREV_ASSIGN_OR_RETURN(auto index, requireTask(store.tasks, request.taskId));
  TaskRecord& record = store.tasks[index];
  TaskRuntimeState& state = store.state;
  // One time is used for the subtask and the task, so both show the same update.
  int64_t now = unixMillis();
  const std::string& root = request.workspaceRoot;

  if (isGitWorkTree(ctx, root)) {
    if (stringField(record, "taskBranch").empty()) {
      // The target's health is assessed below, whichever branch it is.
      REREV_RETURN_IF_ERROR(makeTaskBranch(ctx, root, request.baseBranch, request.taskId, record));
    }
    std::string target;
    if (!request.subtaskId.empty()) {
      // The pointer reaches into the record. The task's own fields are therefore set before it is
      // taken or after its last use, as a change to the record in between could leave it dangling.
      json::Value* subtask = findSubtask(record, request.subtaskId);
      if (subtask == nullptr) return fail("subtask " + request.subtaskId + " not found");
      if (stringField(*subtask, "subtaskBranch").empty()) {
        std::string name = subtaskBranchName(request.taskId, request.subtaskId);
        (*subtask)["subtaskBranch"] = name;
        REREV_RETURN_IF_ERROR(ensureSubtaskBranch(ctx, root, name, stringField(record, "taskBranch")));
      }
      (*subtask)["status"] = statusWhileHeld(stringField(*subtask, "status"), "in_progress");
      (*subtask)["completedAt"] = nullptr;
      (*subtask)["updatedAt"] = now;
      target = stringField(*subtask, "subtaskBranch");
    } else {
      target = stringField(record, "taskBranch");
    }
    git::TaskBranchHealth health = git::assessBranchHealth(ctx, root, target);
    rememberHealth(state, record, health);
    // Any status but "valid" ends the start before the checkout, with the assessment's message as
    // the error.
    if (health.status != "valid") return fail(health.reasonMessage);
    // The current branch must be read before the checkout, or deactivateTask would "return" to the
    // task's own branch. Starting a second task while the first one's branch is checked out
    // records that first branch.
    state.activePreviousBranch = git::currentBranchOrEmpty(ctx, root);
    REREV_RETURN_IF_ERROR(checkoutBranch(ctx, root, target));
    state.activeTaskBranch = target;
  } else {
    // Without a work tree there is no branch to go back to, and the active branch is merely the
    // name in the record, which may be empty.
    state.activePreviousBranch.clear();
    state.activeTaskBranch = stringField(record, "taskBranch");
  }

  takeBy(record, request.clientId);
  record.set("status", statusWhileHeld(stringField(record, "status"), "in_progress"));
  // A task that is started again loses its earlier completion time; the key stays, with null as
  // its value.
  record.set("completedAt", nullptr);
  record.set("updatedAt", now);
  state.activeTaskId = request.taskId;
  state.activeSubtaskId = request.subtaskId;
  // Runs after the branch was settled, so the claim stores the branch the record now names.
  addClaim(state, request.taskId, record);
  // A call its deadline cut saves nothing: git answers read past it are no answers.
  REREV_RETURN_IF_ERROR(ctx.check());
  return saveAndAnswer(request.storageDir, std::move(store), index, request.taskId, "started");
}

Result<TaskMutationResponse> deactivateTask(const Context& ctx, const TaskLifecycleRequest& request) {
  REREV_ASSIGN_OR_RETURN(auto store, loadTaskRuntimeStore(request.storageDir));
  const std::string& root = request.workspaceRoot;
  if (isGitWorkTree(ctx, root)) {
    std::string base = git::resolveBaseBranch(ctx, root, request.baseBranch);
    // Goes back to the branch noted by startTask, or to the base when none was noted. If the
    // checkout fails, the call ends here and the stored task stays active.
    REREV_RETURN_IF_ERROR(checkoutBranch(ctx, root, firstNonEmptyValue({store.state.activePreviousBranch, base})));
  }
  // The active fields are cleared only after the checkout has used the previous branch. The claim
  // is not dropped, so the task stays claimed while no longer active.
  store.state.clearActive();
  // A call its deadline cut saves nothing: git answers read past it are no answers.
  REREV_RETURN_IF_ERROR(ctx.check());
  return saveAndAnswer(request.storageDir, std::move(store), std::nullopt, "", "deactivated");
}

// Only reads: the store is loaded but not saved, and a health assessed here is not written back to
// the state. A given task id takes precedence over `branch`, which is used only when the id is
// empty.
Result<TaskBranchInfo> getTaskBranchInfo(const Context& ctx, const std::string& storageDir, const std::string& workspaceRoot,
                                         const std::string& taskId, const std::string& branch,
                                         const std::string& baseBranch) {
  REREV_ASSIGN_OR_RETURN(auto store, loadTaskRuntimeStore(storageDir));
  TaskBranchInfo info;
  info.baseBranch = git::resolveBaseBranch(ctx, workspaceRoot, baseBranch);
  info.activeTaskId = store.state.activeTaskId;
  info.activeBranch = store.state.activeTaskBranch;
  info.previousBranch = store.state.activePreviousBranch;
  // This status remains when there is no branch to look at, or when outside a work tree the state
  // knows no health for it.
  info.health.status = "unknown";
  bool gitTree = isGitWorkTree(ctx, workspaceRoot);
  if (gitTree) info.currentBranch = git::currentBranchOrEmpty(ctx, workspaceRoot);
  if (!taskId.empty()) {
    // An unknown task id is an error here, whereas a known task without a branch is answered with
    // an empty branch.
    REREV_ASSIGN_OR_RETURN(auto index, requireTask(store.tasks, taskId));
    info.taskId = taskId;
    info.taskBranch = stringField(store.tasks[index], "taskBranch");
    info.branch = info.taskBranch;
  } else {
    info.branch = branch;
  }
  if (!info.branch.empty()) {
    if (gitTree) {
      // Inside a work tree the branch is assessed afresh; the stored health serves only where git
      // cannot be asked.
      info.health = git::assessBranchHealth(ctx, workspaceRoot, info.branch);
    } else if (auto it = store.state.branchHealthByBranch.find(info.branch);
               it != store.state.branchHealthByBranch.end()) {
      info.health = it->second;
    }
  }
  // Answers git gave no more once the deadline cut it are not the branch's state.
  REREV_RETURN_IF_ERROR(ctx.check());
  return info;
}

}  // namespace rerev::tasks
