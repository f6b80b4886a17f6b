#pragma once
// One task record: a free JSON object that belongs to the editor extension. The daemon
// reads and writes a fixed set of its keys and passes every other key through.
//
// Invariant: when `branchHealth` is set, `fields` holds the key "branchHealth" (its value
// a placeholder) and the record's "branchHealth" is that health. It is written in the
// health's own member order, while every key that came from JSON is written in byte
// order; a record read back from a file holds the health as plain JSON again.
//
// A record may also be held as text: the compact text writeJson gives for its object,
// made straight from the token stream (json::TextBuilder, numbers as float64). Lists of
// thousands of records are loaded, stored and answered that way without a value tree;
// the first access to a member reads the text into the object.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/text.h"
#include "common/json.h"
#include "common/json_writer.h"
#include "git/task_branch_health.h"

namespace rerev::json {
class TextBuilder;
}

namespace rerev::tasks {

inline constexpr std::string_view kBranchHealthKey = "branchHealth";

class TaskRecord {
 public:
  // An empty object.
  TaskRecord();
  // Takes `object` as the record's members; anything but an object gives an empty record.
  explicit TaskRecord(json::Value object);

  // The record of an object text that `text` has just built (done, float numbers),
  // held as that text and not normalised.
  static TaskRecord fromText(const json::TextBuilder& text);

  // A copy made without native recursion (records may nest deeply).
  TaskRecord clone() const;

  // The text, while the record is held as text; null once it has been read.
  const std::string* text() const { return textual_ ? &text_ : nullptr; }
  // The byte spans of the members the store looks at, while held as text.
  struct TextMembers {
    json::MemberSpan id, taskBranch, status, completedAt, subtasks;  // values
    // Where the whole member ("key":value) of each key normalising writes stands, or,
    // for an absent key, the empty place where it belongs.
    struct Place {
      size_t begin = 0, end = 0;
    };
    Place statusPlace, completedAtPlace, subtasksPlace;
    bool editable = true;  // the places are known
  };
  const TextMembers& textMembers() const { return members_; }
  // The nesting depth of the object (json::nestingDepth).
  int nestingDepth() const;
  // Held as text, the completion time normalising set (an integer in the object).
  void setNormalizedCompletion(std::optional<int64_t> at) { setCompletedAt_ = at; }
  // Held as text, the text after normalising edited it, with its members.
  void replaceText(std::string text, const TextMembers& members);

  const json::Value& fields() const {
    read();
    return fields_;
  }
  // The health set on the record; null when none is.
  const git::TaskBranchHealth* branchHealth() const { return health_.get(); }

  // The member, or null when the record lacks it (a set health reads as null here).
  const json::Value* find(std::string_view key) const;
  bool has(std::string_view key) const;
  // Replaces a member whole; setting "branchHealth" drops a health set before.
  void set(std::string_view key, json::Value value);
  void erase(std::string_view key);
  void setBranchHealth(git::TaskBranchHealth health);
  // The member's value, for changes in place (subtasks); null when absent.
  json::Value* findMutable(std::string_view key);
  // The object itself, for changes in place of keys other than "branchHealth".
  json::Value& mutableFields() {
    read();
    return fields_;
  }

 private:
  // Reads a record held as text into its object.
  void read() const {
    if (textual_) readText();
  }
  void readText() const;

  // A record held as text keeps the object null until it is read.
  mutable json::Value fields_;
  // Held apart (and shared by copies, never changed in place): most records have none,
  // and lists of thousands of records are moved about.
  std::shared_ptr<const git::TaskBranchHealth> health_;
  mutable bool textual_ = false;
  mutable std::string text_;
  TextMembers members_;
  int textDepth_ = 0;
  std::optional<int64_t> setCompletedAt_;
};

// Keys in byte order; a set health in its own member order.
void writeJson(json::Writer& w, const TaskRecord& record);
// A list of records, with room made for it first (lists run to megabytes).
void writeJson(json::Writer& w, const std::vector<TaskRecord>& records);

// ---- record operations ----

// The text form of one value: a text itself; a number as fmt's %v writes a float64
// (an integer the daemon set as a plain integer); true or false; "" for null; objects
// and lists as compact JSON.
std::string valueText(const json::Value& v);

// The member's text form, untrimmed; "" when absent or null.
std::string stringField(const json::Value& object, std::string_view key);
std::string stringField(const TaskRecord& record, std::string_view key);
// A JSON list's elements in text form, trimmed, blank ones dropped; any other value
// gives an empty list.
std::vector<std::string> stringArrayField(const TaskRecord& record, std::string_view key);
// Rewrites the key as its stringArrayField list with `value` appended unless present.
void addUniqueString(TaskRecord& record, std::string_view key, const std::string& value);
// Rewrites the key as its stringArrayField list without every element equal to `value`.
void removeString(TaskRecord& record, std::string_view key, const std::string& value);

// The status vocabulary: a known status trimmed, "pending" as "ready", "completed" as
// "done", anything else as `fallback`.
std::string normalizeLifecycleStatus(std::string_view status, std::string_view fallback);
// "blocked", "verify" and "review" stay; any other status becomes "in_progress" while
// other users remain and "ready" when none remain.
std::string statusAfterUnclaim(std::string_view status, bool othersRemain);
// The status while a client holds the task: "blocked", "verify" and "review" stay,
// anything else becomes `busy` ("claimed" or "in_progress").
std::string statusWhileHeld(std::string_view status, std::string_view busy);
// For a "done" status the existing time when above 0, else `now`; none otherwise.
std::optional<int64_t> completedAtForStatus(std::string_view status, std::optional<int64_t> existing, int64_t now);

// Normalises "status", "completedAt" and "subtasks" (each subtask's "status" and
// "completedAt" too). `now` is the time a fresh completion takes.
void normalizeTaskRecord(TaskRecord& record, int64_t now);
// True when normalizeTaskRecord would change nothing.
bool isNormalizedTaskRecord(const TaskRecord& record);

// Null entries dropped, every other object copied and normalised, order kept.
std::vector<TaskRecord> sanitizeTaskRecords(std::vector<json::Value> records, int64_t now);
// The same for records already built: each one normalised, a record held as text kept
// as text wherever normalising touches only its own "status" and "completedAt" or puts
// [] in place of a "subtasks" that is no list.
std::vector<TaskRecord> normalizeTaskRecords(std::vector<TaskRecord> records, int64_t now);

// The index of the first record whose "id" text form equals `taskId` exactly; else
// "task <id> not found".
Result<size_t> requireTask(const std::vector<TaskRecord>& records, std::string_view taskId);
// The first object of the record's "subtasks" list whose "id" text form equals
// `subtaskId` exactly; null when there is none or "subtasks" is no list.
json::Value* findSubtask(TaskRecord& record, std::string_view subtaskId);

// A number held as an integer, truncated toward zero (saturating); none for other values.
std::optional<int64_t> truncatedInteger(const json::Value& v);

}  // namespace rerev::tasks
