#include "tasks/task_store.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/file_ops.h"
#include "common/workspace_file.h"
#include "common/json_text_builder.h"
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

// Whether a tasks file holds a task list, checked from the token stream: a bare list of
// objects and nulls, null alone (no records), or the envelope, whose "updatedAt" must
// read as a 64-bit integer and whose "tasks" must be such a list (a missing or null
// list is no envelope).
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

  // The key of the root object's member that holds the task list, once accepted() for
  // an object.
  std::string listKey() const {
    const json::Value* list = json::findMember(members_, "tasks");
    for (auto it = members_.begin(); it != members_.end(); ++it) {
      if (&it.value() == list) return it.key();
    }
    return "";
  }
  bool rootIsObject() const { return root_ == kObject; }
  bool rootIsList() const { return root_ == kList; }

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
  // Only the kinds of the values at the top two levels count: the members of an object
  // deeper down are checked for form and passed over.
  bool membersFromText(std::string_view rest, int depthLeft, json::TextTaken& taken) override {
    return depth_ >= 2 && json::skipMembersText(rest, depthLeft, taken);
  }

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

// A tasks file read in one pass: its shape is checked as tasksFileAccepted does, and
// every object that stands where a task record may (in a bare list, or in a list under
// a member of the envelope) is held as text in the list of its place; the place the
// shape accepts gives the records.
class TaskFileReader final : public json::TokenSink {
 public:
  // The records of an accepted file.
  std::optional<std::vector<TaskRecord>> takeRecords() {
    if (!shape_.accepted()) return std::nullopt;
    if (shape_.rootIsList()) return std::move(bare_);
    if (!shape_.rootIsObject()) return std::vector<TaskRecord>{};
    auto it = lists_.find(shape_.listKey());
    if (it == lists_.end()) return std::vector<TaskRecord>{};
    return std::move(it->second);
  }

  void null() override {
    shape_.null();
    if (capturing_) captured([&] { text_.null(); });
  }
  void boolean(bool b) override {
    shape_.boolean(b);
    if (capturing_) captured([&] { text_.boolean(b); });
  }
  void integer(int64_t i) override {
    shape_.integer(i);
    if (capturing_) captured([&] { text_.integer(i); });
  }
  void unsignedInteger(uint64_t u) override {
    shape_.unsignedInteger(u);
    if (capturing_) captured([&] { text_.unsignedInteger(u); });
  }
  void number(double d) override {
    shape_.number(d);
    if (capturing_) captured([&] { text_.number(d); });
  }
  void string(std::string_view s) override {
    shape_.string(s);
    if (capturing_) captured([&] { text_.string(s); });
  }
  void key(std::string_view k) override {
    shape_.key(k);
    if (capturing_) return text_.key(k);
    if (depth_ == 1) key_.assign(k);
  }
  void startObject() override {
    shape_.startObject();
    if (capturing_) return text_.startObject();
    if (list_ != nullptr && depth_ == listDepth_) {
      capturing_ = true;
      text_.reset(true);
      text_.startObject();
      return;
    }
    ++depth_;
  }
  void startArray() override {
    shape_.startArray();
    if (capturing_) return text_.startArray();
    if (depth_ == 0) {
      list_ = &bare_;
    } else if (depth_ == 1 && shape_.rootIsObject()) {
      list_ = &lists_[key_];
      list_->clear();  // a repeated key: the last one counts
    }
    ++depth_;
    if (list_ != nullptr && listDepth_ == 0) listDepth_ = depth_;
  }
  void endObject() override {
    shape_.endObject();
    if (capturing_) return captured([&] { text_.endObject(); });
    --depth_;
  }
  // A record's members, when written as the builder writes them, are copied from the
  // text; the shape needs none of them.
  bool membersFromText(std::string_view rest, int depthLeft, json::TextTaken& taken) override {
    return capturing_ && text_.membersFromText(rest, depthLeft, taken);
  }
  void endArray() override {
    shape_.endArray();
    if (capturing_) return captured([&] { text_.endArray(); });
    if (depth_ == listDepth_) {
      list_ = nullptr;
      listDepth_ = 0;
    }
    --depth_;
  }

 private:
  // Feeds a token to the record being read; a record ends with its last token.
  template <class F>
  void captured(F&& feed) {
    feed();
    if (!text_.done()) return;
    capturing_ = false;
    list_->push_back(TaskRecord::fromText(text_));
  }

  TaskListShape shape_;
  json::TextBuilder text_{true};
  bool capturing_ = false;
  int depth_ = 0;      // open containers outside a record
  int listDepth_ = 0;  // the depth inside the list being read, 0 for none
  std::vector<TaskRecord>* list_ = nullptr;
  std::string key_;
  std::vector<TaskRecord> bare_;
  std::map<std::string, std::vector<TaskRecord>> lists_;
};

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
  TaskFileReader reader;
  std::optional<std::vector<TaskRecord>> records;
  if (json::scan(*bytes, reader)) records = reader.takeRecords();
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

void showStoredHealth(TaskRecord& record, const TaskRuntimeState& state) {
  std::string branch = stringField(record, "taskBranch");
  if (branch.empty()) return;
  auto it = state.branchHealthByBranch.find(branch);
  if (it != state.branchHealthByBranch.end()) record.setBranchHealth(it->second);
}

// The temporary files of saves that were killed before their rename. Each is up to the
// size of the store, and nothing else would ever remove them.
void removeStaleSaves(const std::string& storageDir) {
  fs::removeStaleTempFiles(path::join({storageDir, kTasksFileName}));
  fs::removeStaleTempFiles(path::join({storageDir, kRuntimeStateFileName}));
}

}  // namespace

std::string tasksFilePath(const std::string& storageDir) { return path::join({storageDir, kTasksFileName}); }

std::string runtimeStateFilePath(const std::string& storageDir) {
  return path::join({storageDir, kRuntimeStateFileName});
}

Result<TaskStore> loadTaskRuntimeStore(const std::string& storageDir) {
  if (storageDir.empty()) return fail("storageDir is required");
  REREV_RETURN_IF_ERROR(fs::mkdirAll(storageDir, kDirMode));
  removeStaleSaves(storageDir);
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
  removeStaleSaves(storageDir);
  if (auto st = checkTasks(tasksFilePath(storageDir)); !st) return std::unexpected(st.error());
  return loadState(runtimeStateFilePath(storageDir));
}

Status saveTaskRuntimeStore(const std::string& storageDir, const std::vector<TaskRecord>& tasks,
                            TaskRuntimeState& state) {
  if (storageDir.empty()) return fail("storageDir is required");
  REREV_RETURN_IF_ERROR(fs::mkdirAll(storageDir, kDirMode));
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
  REREV_RETURN_IF_ERROR(fs::mkdirAll(storageDir, kDirMode));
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
