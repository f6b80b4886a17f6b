#include "tasks/tasks_file_reader.h"

#include <cmath>
#include <string>

#include "common/json_text_builder.h"
#include "common/json_tokens.h"
#include "common/text.h"

namespace rerev::tasks {
namespace {

// Whether a tasks file holds a task list, checked from the token stream: a bare list of
// objects and nulls, null alone (no records), or the envelope (see the header).
class TaskListShape final : public json::TokenSink {
 public:
  bool accepted() const {
    switch (root_) {
      case kNull:
        return true;
      case kList:
        return recordsOnly_;
      case kObject:
        return !wrongType_ && tasksIsList_;
      default:
        return false;
    }
  }

  bool rootIsObject() const { return root_ == kObject; }
  bool rootIsList() const { return root_ == kList; }
  // Inside the root object, the member being read is one the envelope takes as "tasks".
  bool inTasksMember() const { return member_ == kTasksMember; }

  void null() override { value(kNull); }
  void boolean(bool) override { value(kOther); }
  void integer(int64_t) override { value(kInteger); }
  void unsignedInteger(uint64_t) override { value(kOther); }  // beyond int64
  // The literal -0 comes as the float negative zero, and an integer member takes it as 0;
  // every other float (fractions, exponents, numbers beyond 64 bits) it refuses.
  void number(double d) override { value(d == 0 && std::signbit(d) ? kInteger : kOther); }
  void string(std::string_view) override { value(kOther); }
  void key(std::string_view k) override {
    if (depth_ != 1) return;
    if (equalFold(k, "tasks")) {
      member_ = kTasksMember;
    } else if (equalFold(k, "updatedAt")) {
      member_ = kUpdatedAtMember;
    } else {
      member_ = kOtherMember;
    }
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
  enum Kind { kNull, kInteger, kObject, kList, kOther };
  enum Member { kOtherMember, kTasksMember, kUpdatedAtMember };

  // Every value as it begins, at the depth of the container that holds it.
  void value(Kind kind) {
    if (depth_ == 0) {
      root_ = kind;
      return;
    }
    const bool record = kind == kObject || kind == kNull;
    if (root_ == kList) {
      if (depth_ == 1 && !record) recordsOnly_ = false;
      return;
    }
    if (root_ != kObject) return;
    if (depth_ == 1) {
      if (member_ == kTasksMember) {
        if (kind == kList) {
          tasksIsList_ = true;
        } else if (kind == kNull) {
          tasksIsList_ = false;  // null empties the list member
        } else {
          wrongType_ = true;
        }
      } else if (member_ == kUpdatedAtMember) {
        if (kind != kNull && kind != kInteger) wrongType_ = true;
      }
    } else if (depth_ == 2 && member_ == kTasksMember && !record) {
      wrongType_ = true;  // a task list holds objects and nulls only
    }
  }

  int depth_ = 0;
  Kind root_ = kOther;
  Member member_ = kOtherMember;
  bool recordsOnly_ = true;
  bool tasksIsList_ = false;
  bool wrongType_ = false;
};

// A tasks file read in one pass: its shape is checked as tasksFileAccepted does, and
// every object that stands where a task record may (in a bare list, or in a list under
// the envelope's "tasks") is held as text; a later "tasks" list starts the records again.
class TaskFileReader final : public json::TokenSink {
 public:
  // The records of an accepted file.
  std::optional<std::vector<TaskRecord>> takeRecords() {
    if (!shape_.accepted()) return std::nullopt;
    if (!shape_.rootIsList() && !shape_.rootIsObject()) return std::vector<TaskRecord>{};
    return std::move(records_);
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
    if (capturing_) text_.key(k);
  }
  void startObject() override {
    shape_.startObject();
    if (capturing_) return text_.startObject();
    if (listDepth_ != 0 && depth_ == listDepth_) {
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
    const bool recordList = depth_ == 0 || (depth_ == 1 && shape_.rootIsObject() && shape_.inTasksMember());
    ++depth_;
    if (recordList) {
      records_.clear();  // a repeated "tasks": the last one counts
      listDepth_ = depth_;
    }
  }
  void endObject() override {
    shape_.endObject();
    if (capturing_) return captured([&] { text_.endObject(); });
    --depth_;
  }
  // A record's members, when written as the builder writes them, are copied from the
  // text; elsewhere the shape passes over what it needs none of.
  bool membersFromText(std::string_view rest, int depthLeft, json::TextTaken& taken) override {
    if (capturing_) return text_.membersFromText(rest, depthLeft, taken);
    return shape_.membersFromText(rest, depthLeft, taken);
  }
  void endArray() override {
    shape_.endArray();
    if (capturing_) return captured([&] { text_.endArray(); });
    if (depth_ == listDepth_) listDepth_ = 0;
    --depth_;
  }

 private:
  // Feeds a token to the record being read; a record ends with its last token.
  template <class F>
  void captured(F&& feed) {
    feed();
    if (!text_.done()) return;
    capturing_ = false;
    records_.push_back(TaskRecord::fromText(text_));
  }

  TaskListShape shape_;
  json::TextBuilder text_{true};
  bool capturing_ = false;
  int depth_ = 0;      // open containers outside a record
  int listDepth_ = 0;  // the depth inside the record list being read, 0 for none
  std::vector<TaskRecord> records_;
};

}  // namespace

std::optional<std::vector<TaskRecord>> readTasksFile(std::string_view bytes) {
  TaskFileReader reader;
  if (!json::scan(bytes, reader)) return std::nullopt;
  return reader.takeRecords();
}

bool tasksFileAccepted(std::string_view bytes) {
  TaskListShape shape;
  if (!json::scan(bytes, shape)) return false;
  return shape.accepted();
}

}  // namespace rerev::tasks
