#include "tasks/task_store.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/file_ops.h"
#include "common/json_tokens.h"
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

// Whether a tasks file holds a task list that parseTaskList accepts, checked from the
// token stream without building the records: for an operation that replaces them all.
class TaskListShape final : public json::TokenSink {
 public:
  bool accepted() const {
    switch (root_) {
      case kNull:
        return true;
      case kList:
        return recordsOnly_;
      case kObject: {
        // The members the envelope's decoder takes: exact key, else folded; last wins.
        if (const json::Value* at = json::findMember(members_, "updatedAt")) {
          int kind = at->get<int>();
          if (kind != kNull && kind != kInteger) return false;
        }
        const json::Value* list = json::findMember(members_, "tasks");
        return list != nullptr && list->get<int>() == kList;
      }
      default:
        return false;
    }
  }

  void null() override { value(kNull); }
  void boolean(bool) override { value(kOther); }
  void integer(int64_t) override { value(kInteger); }
  void unsignedInteger(uint64_t) override { value(kOther); }  // beyond int64
  void number(double) override { value(kOther); }
  void string(std::string_view) override { value(kOther); }
  void key(std::string_view k) override {
    if (depth_ == 1) key_.assign(k);
  }
  void startObject() override {
    value(kObject);
    ++depth_;
  }
  void startArray() override {
    value(kList);
    ++depth_;
  }
  void endObject() override { --depth_; }
  void endArray() override { --depth_; }

 private:
  enum Kind : int { kNull, kInteger, kObject, kList, kOther };

  // Every value as it begins, at the depth of the container that holds it.
  void value(Kind kind) {
    if (depth_ == 0) {
      root_ = kind;
      return;
    }
    bool record = kind == kObject || kind == kNull;
    if (root_ == kList) {
      if (depth_ == 1 && !record) recordsOnly_ = false;
    } else if (root_ == kObject) {
      if (depth_ == 1) {
        members_[key_] = static_cast<int>(kind);
      } else if (depth_ == 2 && !record && members_[key_].get<int>() == kList) {
        members_[key_] = static_cast<int>(kOther);  // a list, but not of records
      }
    }
  }

  int depth_ = 0;
  Kind root_ = kOther;
  bool recordsOnly_ = true;
  std::string key_;
  json::Value members_ = json::Value::object();
};

bool tasksFileAccepted(std::string_view bytes) {
  TaskListShape shape;
  if (!json::scan(bytes, shape)) return false;
  return shape.accepted();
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

Status quarantineTasksFile(const std::string& file, std::string_view bytes) {
  if (auto st = quarantineCorruptTaskStoreFile(file, bytes); !st) {
    return fail(Error::wrapping("recover corrupt task store " + file + ": " + st.error().text(), st.error()));
  }
  return ok();
}

Result<std::vector<TaskRecord>> loadTasks(const std::string& file, int64_t now) {
  REREV_ASSIGN_OR_RETURN(auto bytes, readIfPresent(file));
  if (!bytes || (bytes)->empty()) return std::vector<TaskRecord>{};
  auto list = parseTaskList(*bytes);
  if (!list) {
    REREV_RETURN_IF_ERROR(quarantineTasksFile(file, *bytes));
    return std::vector<TaskRecord>{};
  }
  for (auto& item : *list) json::numbersToFloat(item);
  return sanitizeTaskRecords(std::move(*list), now);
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

Result<TaskRuntimeState> loadTaskRuntimeStateForReplace(const std::string& storageDir) {
  if (storageDir.empty()) return fail("storageDir is required");
  if (auto st = fs::mkdirAll(storageDir, kDirMode); !st) return std::unexpected(st.error());
  if (auto st = checkTasks(tasksFilePath(storageDir)); !st) return std::unexpected(st.error());
  return loadState(runtimeStateFilePath(storageDir));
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
