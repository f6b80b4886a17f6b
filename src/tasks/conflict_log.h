#pragma once
// The task conflict log: the last merge conflicts met while moving commits between task
// branches, kept in the runtime state newest first, at most kMaxConflictRecords long.
#include <cstddef>
#include <string>
#include <vector>

#include "common/error.h"
#include "tasks/conflict_record.h"
#include "tasks/runtime_state.h"

namespace rerev::tasks {

inline constexpr size_t kMaxConflictRecords = 50;

// A record with a fresh "conflict-" id, stamped now; the texts and files as given.
TaskRuntimeConflictRecord newConflictRecord(std::string operation, std::string taskId, std::string sourceBranch,
                                            std::string targetBranch, std::string error,
                                            std::vector<std::string> conflictFiles);

// The log rule: the record goes first and the list is cut to its first 50. Every
// writer of the log applies it and then saves the store.
void logConflict(TaskRuntimeState& state, TaskRuntimeConflictRecord record);

// Adds a record the host reports and saves the store; answers the record.
Result<TaskRuntimeConflictRecord> recordTaskConflict(const std::string& storageDir, const std::string& operation,
                                                     const std::string& taskId, const std::string& sourceBranch,
                                                     const std::string& targetBranch, const std::string& error,
                                                     const std::vector<std::string>& conflictFiles);

// The stored records, newest first, that match the filters exactly (an empty filter
// matches every record). Reads only.
Result<std::vector<TaskRuntimeConflictRecord>> getTaskConflicts(const std::string& storageDir,
                                                                const std::string& taskId,
                                                                const std::string& operation);

}  // namespace rerev::tasks
