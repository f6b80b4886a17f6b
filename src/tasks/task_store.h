#pragma once
// The task store: the task list and the runtime state in two JSON files of a storage
// directory. Nothing is kept between calls; every operation loads both files whole,
// changes the loaded records and saves both files whole.
//
// Each file is replaced atomically, the tasks file before the state file, so a crash
// leaves every file either old or new, never cut short. A file that does not parse is
// moved aside (its name + ".corrupt-<unix ms>") and counts as empty.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tasks/runtime_snapshot.h"
#include "tasks/runtime_state.h"
#include "tasks/task_record.h"

namespace rerev::tasks {

inline constexpr std::string_view kTasksFileName = "zenk_tasks.json";
inline constexpr std::string_view kRuntimeStateFileName = "zenk_task_runtime.json";

struct TaskStore {
  std::vector<TaskRecord> tasks;  // normalised as loaded
  TaskRuntimeState state;
};

// Creates the directory (0755) when missing, then reads both files.
Result<TaskStore> loadTaskRuntimeStore(const std::string& storageDir);
// loadTaskRuntimeStore for an operation that replaces the whole task list: the tasks
// file is read and, when corrupt, moved aside as a load does, but no record is built.
Result<TaskRuntimeState> loadTaskRuntimeStateForReplace(const std::string& storageDir);
// Writes normalised copies of `tasks` (the caller's records stay as they are) and the
// state, whose "updatedAt" becomes the time of the save, the same in both files.
Status saveTaskRuntimeStore(const std::string& storageDir, const std::vector<TaskRecord>& tasks,
                            TaskRuntimeState& state);
// The two halves of saveTaskRuntimeStore, for a caller that encodes the tasks file while
// something else is under way: the tasks file's text for a save at `now`, and the save
// of that text and of the state (whose "updatedAt" becomes `now`).
Result<std::string> encodeTaskRuntimeTasks(const std::vector<TaskRecord>& tasks, int64_t now);
Status saveEncodedTaskRuntimeStore(const std::string& storageDir, std::string_view tasksText, int64_t now,
                                   TaskRuntimeState& state);

// The records and the state as replies show them: each record that has a task branch
// with a stored health shows that health.
TaskRuntimeSnapshot buildTaskRuntimeSnapshot(const std::vector<TaskRecord>& tasks, const TaskRuntimeState& state);
// The same, taking the records and the state over instead of copying them.
TaskRuntimeSnapshot buildTaskRuntimeSnapshot(std::vector<TaskRecord>&& tasks, TaskRuntimeState&& state);

// Moves a corrupt file aside to "<path>.corrupt-<unix ms>"; when the move fails, the
// bytes read are written there and the file is removed.
Status quarantineCorruptTaskStoreFile(const std::string& path, std::string_view bytes);

// The two file paths of a storage directory.
std::string tasksFilePath(const std::string& storageDir);
std::string runtimeStateFilePath(const std::string& storageDir);

}  // namespace rerev::tasks
