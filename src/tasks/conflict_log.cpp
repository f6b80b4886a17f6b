/*
 * Builds conflict records, puts them into the log held in the runtime state and reads them back
 * through filters. Adding to the log changes only the state in memory, so a caller that logs a
 * conflict must save the store itself, as recordTaskConflict does. Records go in at the front, and
 * that order is what both the cut to length and the reader rely on.
 */
#include "tasks/conflict_log.h"

#include "common/clock.h"
#include "common/propagate.h"
#include "common/random_id.h"
#include "tasks/task_store.h"

namespace rerev::tasks {

TaskRuntimeConflictRecord newConflictRecord(std::string operation, std::string taskId, std::string sourceBranch,
                                            std::string targetBranch, std::string error,
                                            std::vector<std::string> conflictFiles) {
  TaskRuntimeConflictRecord record;
  record.id = newId("conflict");
  record.operation = std::move(operation);
  record.taskId = std::move(taskId);
  record.sourceBranch = std::move(sourceBranch);
  record.targetBranch = std::move(targetBranch);
  record.error = std::move(error);
  record.conflictFiles = std::move(conflictFiles);
  record.recordedAt = unixMillis();
  return record;
}

void logConflict(TaskRuntimeState& state, TaskRuntimeConflictRecord record) {
  // Inserting at the front makes the cut below drop the oldest record: with 50 stored, the new one
  // makes 51 and the last goes.
  state.conflicts.insert(state.conflicts.begin(), std::move(record));
  if (state.conflicts.size() > kMaxConflictRecords) state.conflicts.resize(kMaxConflictRecords);
}

Result<TaskRuntimeConflictRecord> recordTaskConflict(const std::string& storageDir, const std::string& operation,
                                                     const std::string& taskId, const std::string& sourceBranch,
                                                     const std::string& targetBranch, const std::string& error,
                                                     const std::vector<std::string>& conflictFiles) {
  REREV_ASSIGN_OR_RETURN(auto store, loadTaskRuntimeStore(storageDir));
  TaskRuntimeConflictRecord record =
      newConflictRecord(operation, taskId, sourceBranch, targetBranch, error, conflictFiles);
  // The log gets a copy, because the record itself is still needed as the answer.
  logConflict(store.state, record);
  // The tasks are written back as loaded, since the store is saved as a whole.
  REREV_RETURN_IF_ERROR(saveTaskRuntimeStore(storageDir, store.tasks, store.state));
  return record;
}

Result<std::vector<TaskRuntimeConflictRecord>> getTaskConflicts(const std::string& storageDir,
                                                                const std::string& taskId,
                                                                const std::string& operation) {
  REREV_ASSIGN_OR_RETURN(auto store, loadTaskRuntimeStore(storageDir));
  std::vector<TaskRuntimeConflictRecord> kept;
  for (auto& record : store.state.conflicts) {
    // An empty filter skips its test, and two given filters must both match.
    if (!taskId.empty() && record.taskId != taskId) continue;
    if (!operation.empty() && record.operation != operation) continue;
    // Moving out of the loaded store is fine here, as this call never saves it.
    kept.push_back(std::move(record));
  }
  return kept;
}

}  // namespace rerev::tasks
