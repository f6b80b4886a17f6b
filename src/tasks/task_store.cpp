#include "tasks/task_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/file_ops.h"
#include "common/propagate.h"
#include "common/workspace_file.h"
#include "common/workspace_write.h"
#include "common/json_tokens.h"
#include "common/os_error.h"
#include "common/path.h"
#include "common/record.h"
#include "common/record_stream.h"
#include "tasks/tasks_file_reader.h"

namespace rerev::tasks {
namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

// Reads a file; absent gives nullopt without an error.
Result<std::optional<std::string>> readIfPresent(const std::string& file) {
  // Any number of tasks may be stored, so no size limit; but a FIFO or a device in the
  // file's place is refused rather than read.
  auto bytes = fs::readRegularFile(file);
  if (!bytes) {
    if (bytes.error().kind() == ErrorKind::kNotExist) return std::optional<std::string>();
    return std::unexpected(bytes.error());
  }
  return std::optional<std::string>(std::move(*bytes));
}

Status quarantineTasksFile(const std::string& file, std::string_view bytes) {
  if (auto st = quarantineCorruptTaskStoreFile(file, bytes); !st) {
    return fail(Error::wrapping("recover corrupt task store " + file + ": " + st.error().text(), st.error()));
  }
  return ok();
}

// The records are held as text (numbers as float64) until an operation reads them.
Result<std::vector<TaskRecord>> loadTasks(const std::string& file, int64_t now) {
  REREV_ASSIGN_OR_RETURN(auto bytes, readIfPresent(file));
  if (!bytes || (bytes)->empty()) return std::vector<TaskRecord>{};
  std::optional<std::vector<TaskRecord>> records = readTasksFile(*bytes);
  if (!records) {
    REREV_RETURN_IF_ERROR(quarantineTasksFile(file, *bytes));
    return std::vector<TaskRecord>{};
  }
  return normalizeTaskRecords(std::move(*records), now);
}

// loadTasks without the records: the file is read and a corrupt one moved aside.
Status checkTasks(const std::string& file) {
  REREV_ASSIGN_OR_RETURN(auto bytes, readIfPresent(file));
  if (!bytes || bytes->empty() || tasksFileAccepted(*bytes)) return ok();
  return quarantineTasksFile(file, *bytes);
}

Result<TaskRuntimeState> loadState(const std::string& file) {
  REREV_ASSIGN_OR_RETURN(auto bytes, readIfPresent(file));
  if (!bytes || (bytes)->empty()) return TaskRuntimeState{};
  TaskRuntimeState state;
  if (auto st = json::decodeInto(*bytes, state); st) return state;
  if (auto st = quarantineCorruptTaskStoreFile(file, *bytes); !st) {
    return fail(Error::wrapping("recover corrupt runtime store " + file + ": " + st.error().text(), st.error()));
  }
  return TaskRuntimeState{};
}

void writeTaskList(json::Writer& w, const std::vector<TaskRecord>& tasks, int64_t now) {
  w.beginArray();
  for (const auto& record : tasks) {
    if (isNormalizedTaskRecord(record)) {
      writeJson(w, record);
    } else {
      TaskRecord copy = record.clone();
      normalizeTaskRecord(copy, now);
      writeJson(w, copy);
    }
  }
  w.endArray();
}

Result<std::string> encodeTasksFile(const std::vector<TaskRecord>& tasks, int64_t now) {
  std::string out;
  // Room for the indented text at once: growing a buffer of megabytes copies it.
  size_t estimate = 64;
  for (const auto& record : tasks) {
    const std::string* text = record.text();
    estimate += text != nullptr ? text->size() * 2 + 64 : 512;
  }
  out.reserve(estimate);
  json::Writer w(out, 2);
  w.beginObject();
  w.key("tasks");
  writeTaskList(w, tasks, now);
  w.key("updatedAt");
  w.integer(now);
  w.endObject();
  if (w.failed()) return fail(w.failure());
  return out;
}

// The store's folder, made when missing, held open: the sweep of killed saves and the
// saves of one call all go to this folder, whatever is renamed on the way meanwhile.
Result<fs::WorkspaceFolder> openStorage(const std::string& storageDir) {
  return fs::makeWorkspaceFolder(storageDir, "", kDirMode);
}

// The mode a save gives a store file: the one it has (a user may have narrowed it),
// else 0644 for a file the save creates.
mode_t modeToKeep(const fs::FileTarget& file) {
  struct stat st {};
  if (::fstatat(file.folderFd(), file.name().c_str(), &st, 0) == 0) return static_cast<mode_t>(st.st_mode & 07777);
  return kFileMode;
}

void showStoredHealth(TaskRecord& record, const TaskRuntimeState& state) {
  std::string branch = stringField(record, "taskBranch");
  if (branch.empty()) return;
  auto it = state.branchHealthByBranch.find(branch);
  if (it != state.branchHealthByBranch.end()) record.setBranchHealth(it->second);
}

// The temporary files of saves that were killed before their rename. Each is up to the
// size of the store, and nothing else would ever remove them.
void removeStaleSaves(const fs::WorkspaceFolder& folder) {
  fs::removeStaleTempFiles(folder.file(kTasksFileName));
  fs::removeStaleTempFiles(folder.file(kRuntimeStateFileName));
}

}  // namespace

std::string tasksFilePath(const std::string& storageDir) { return path::join({storageDir, kTasksFileName}); }

std::string runtimeStateFilePath(const std::string& storageDir) {
  return path::join({storageDir, kRuntimeStateFileName});
}

Result<TaskStore> loadTaskRuntimeStore(const std::string& storageDir) {
  if (storageDir.empty()) return fail("storageDir is required");
  REREV_ASSIGN_OR_RETURN(auto folder, openStorage(storageDir));
  removeStaleSaves(folder);
  TaskStore store;
  REREV_ASSIGN_OR_RETURN(auto tasks, loadTasks(tasksFilePath(storageDir), unixMillis()));
  store.tasks = std::move(tasks);
  REREV_ASSIGN_OR_RETURN(auto state, loadState(runtimeStateFilePath(storageDir)));
  store.state = std::move(state);
  return store;
}

Result<TaskRuntimeState> loadTaskRuntimeStateForReplace(const std::string& storageDir) {
  if (storageDir.empty()) return fail("storageDir is required");
  REREV_ASSIGN_OR_RETURN(auto folder, openStorage(storageDir));
  removeStaleSaves(folder);
  REREV_RETURN_IF_ERROR(checkTasks(tasksFilePath(storageDir)));
  return loadState(runtimeStateFilePath(storageDir));
}

Status saveTaskRuntimeStore(const std::string& storageDir, const std::vector<TaskRecord>& tasks,
                            TaskRuntimeState& state) {
  if (storageDir.empty()) return fail("storageDir is required");
  REREV_RETURN_IF_ERROR(openStorage(storageDir));
  int64_t now = unixMillis();
  REREV_ASSIGN_OR_RETURN(auto tasksText, encodeTasksFile(tasks, now));
  return saveEncodedTaskRuntimeStore(storageDir, tasksText, now, state);
}

Result<std::string> encodeTaskRuntimeTasks(const std::vector<TaskRecord>& tasks, int64_t now) {
  return encodeTasksFile(tasks, now);
}

Status saveEncodedTaskRuntimeStore(const std::string& storageDir, std::string_view tasksText, int64_t now,
                                   TaskRuntimeState& state) {
  if (storageDir.empty()) return fail("storageDir is required");
  REREV_ASSIGN_OR_RETURN(auto folder, openStorage(storageDir));
  const fs::FileTarget tasksFile = folder.file(kTasksFileName);
  REREV_RETURN_IF_ERROR(fs::writeFileAtomic(tasksFile, tasksText, modeToKeep(tasksFile)));
  state.updatedAt = now;
  REREV_ASSIGN_OR_RETURN(auto stateText, json::toText(state, 2));
  const fs::FileTarget stateFile = folder.file(kRuntimeStateFileName);
  return fs::writeFileAtomic(stateFile, stateText, modeToKeep(stateFile));
}

TaskRuntimeSnapshot buildTaskRuntimeSnapshot(const std::vector<TaskRecord>& tasks, const TaskRuntimeState& state) {
  std::vector<TaskRecord> copies;
  copies.reserve(tasks.size());
  for (const auto& record : tasks) copies.push_back(record.clone());
  return buildTaskRuntimeSnapshot(std::move(copies), TaskRuntimeState(state));
}

TaskRuntimeSnapshot buildTaskRuntimeSnapshot(std::vector<TaskRecord>&& tasks, TaskRuntimeState&& state) {
  TaskRuntimeSnapshot snapshot;
  snapshot.tasks = std::move(tasks);
  snapshot.state = std::move(state);
  for (auto& record : snapshot.tasks) showStoredHealth(record, snapshot.state);
  return snapshot;
}

Status quarantineCorruptTaskStoreFile(const std::string& file, std::string_view bytes) {
  std::string target = file + ".corrupt-" + std::to_string(unixMillis());
  if (::rename(file.c_str(), target.c_str()) == 0) return ok();
  REREV_RETURN_IF_ERROR(fs::writeFileByPath(target, bytes, kFileMode));
  if (auto st = fs::removeByPath(file); !st && !st.error().is(ErrorKind::kNotExist)) return st;
  return ok();
}

}  // namespace rerev::tasks
