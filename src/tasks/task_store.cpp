#include "tasks/task_store.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "common/atomic_file.h"
#include "common/digest.h"
#include "common/file_ops.h"
#include "common/os_error.h"
#include "common/path.h"
#include "common/propagate.h"
#include "common/record.h"
#include "common/record_stream.h"

namespace rerev::tasks {
namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

bool entriesAreRecords(const json::Value& list) {
  for (const auto& item : list) {
    if (!item.is_object() && !item.is_null()) return false;
  }
  return true;
}

// The task list of a tasks file: the envelope's "tasks" list, else a bare list of
// objects and nulls (a file holding only null has none); nullopt when it is neither.
std::vector<json::Value> takeEntries(json::Value& list) {
  std::vector<json::Value> out;
  out.reserve(list.size());
  for (auto& item : list) out.push_back(std::move(item));
  return out;
}

std::optional<std::vector<json::Value>> parseTaskList(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed) return std::nullopt;
  json::Value& root = *parsed;
  if (root.is_null()) return std::vector<json::Value>{};
  if (root.is_array()) {
    if (!entriesAreRecords(root)) return std::nullopt;
    return takeEntries(root);
  }
  if (!root.is_object()) return std::nullopt;
  // The envelope: "updatedAt" must read as a 64-bit integer, "tasks" as a list of
  // objects and nulls; a missing or null list is no envelope.
  if (const json::Value* at = json::findMember(root, "updatedAt")) {
    int64_t ignored = 0;
    if (!json::fromValue(*at, ignored)) return std::nullopt;
  }
  // findMember only reads; the member belongs to `root`, which is ours to take apart.
  auto* list = const_cast<json::Value*>(json::findMember(root, "tasks"));
  if (list == nullptr || !list->is_array() || !entriesAreRecords(*list)) return std::nullopt;
  return takeEntries(*list);
}

// Reads a file; absent gives nullopt without an error.
Result<std::optional<std::string>> readIfPresent(const std::string& file) {
  auto bytes = fs::readFile(file);
  if (!bytes) {
    if (bytes.error().kind() == ErrorKind::kNotExist) return std::optional<std::string>();
    return std::unexpected(bytes.error());
  }
  return std::optional<std::string>(std::move(*bytes));
}

Result<std::vector<TaskRecord>> loadTasks(const std::string& file, int64_t now) {
  REREV_ASSIGN_OR_RETURN(auto bytes, readIfPresent(file));
  if (!bytes || (bytes)->empty()) return std::vector<TaskRecord>{};
  auto list = parseTaskList(*bytes);
  if (!list) {
    if (auto st = quarantineCorruptTaskStoreFile(file, *bytes); !st) {
      return fail(Error::wrapping("recover corrupt task store " + file + ": " + st.error().text(), st.error()));
    }
    return std::vector<TaskRecord>{};
  }
  for (auto& item : *list) json::numbersToFloat(item);
  return sanitizeTaskRecords(std::move(*list), now);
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
  out.reserve(tasks.size() * 512 + 64);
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

void showStoredHealth(TaskRecord& record, const TaskRuntimeState& state) {
  std::string branch = stringField(record, "taskBranch");
  if (branch.empty()) return;
  auto it = state.branchHealthByBranch.find(branch);
  if (it != state.branchHealthByBranch.end()) record.setBranchHealth(it->second);
}

}  // namespace

std::string tasksFilePath(const std::string& storageDir) { return path::join({storageDir, kTasksFileName}); }

std::string runtimeStateFilePath(const std::string& storageDir) {
  return path::join({storageDir, kRuntimeStateFileName});
}

Result<TaskStore> loadTaskRuntimeStore(const std::string& storageDir) {
  if (storageDir.empty()) return fail("storageDir is required");
  REREV_RETURN_IF_ERROR(fs::mkdirAll(storageDir, kDirMode));
  TaskStore store;
  auto tasks = loadTasks(tasksFilePath(storageDir), unixMillis());
  if (!tasks) return std::unexpected(tasks.error());
  store.tasks = std::move(*tasks);
  auto state = loadState(runtimeStateFilePath(storageDir));
  if (!state) return std::unexpected(state.error());
  store.state = std::move(*state);
  return store;
}

Status saveTaskRuntimeStore(const std::string& storageDir, const std::vector<TaskRecord>& tasks,
                            TaskRuntimeState& state) {
  if (storageDir.empty()) return fail("storageDir is required");
  REREV_RETURN_IF_ERROR(fs::mkdirAll(storageDir, kDirMode));
  int64_t now = unixMillis();
  REREV_ASSIGN_OR_RETURN(auto tasksText, encodeTasksFile(tasks, now));
  REREV_RETURN_IF_ERROR(fs::writeFileAtomic(tasksFilePath(storageDir), tasksText, kFileMode));
  state.updatedAt = now;
  REREV_ASSIGN_OR_RETURN(auto stateText, json::toText(state, 2));
  return fs::writeFileAtomic(runtimeStateFilePath(storageDir), stateText, kFileMode);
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
  REREV_RETURN_IF_ERROR(fs::writeFile(target, bytes, kFileMode));
  if (auto st = fs::remove(file); !st && !st.error().is(ErrorKind::kNotExist)) return st;
  return ok();
}

}  // namespace rerev::tasks
