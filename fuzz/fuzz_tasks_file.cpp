// The tasks file reader against a plain decode of the same text: the text is parsed
// into values (the members of a root object kept in text order) and the envelope rule
// is applied to them member by member. Both must take the same records, or both refuse
// the file; the check without records must agree with the reader.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/json_tokens.h"
#include "common/json_writer.h"
#include "common/record_stream.h"
#include "common/text.h"
#include "tasks/task_record.h"
#include "tasks/tasks_file_reader.h"

namespace {

namespace json = rerev::json;
using rerev::tasks::TaskRecord;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The root value, or, for a root object, its members in text order, each built whole.
class OrderedRoot final : public json::TokenSink {
 public:
  bool rootIsObject = false;
  json::Value root;
  std::vector<std::pair<std::string, json::Value>> members;

  void null() override { token([](json::TokenSink& s) { s.null(); }); }
  void boolean(bool b) override { token([b](json::TokenSink& s) { s.boolean(b); }); }
  void integer(int64_t i) override { token([i](json::TokenSink& s) { s.integer(i); }); }
  void unsignedInteger(uint64_t u) override { token([u](json::TokenSink& s) { s.unsignedInteger(u); }); }
  void number(double d) override { token([d](json::TokenSink& s) { s.number(d); }); }
  void string(std::string_view v) override { token([v](json::TokenSink& s) { s.string(v); }); }
  void key(std::string_view k) override {
    if (building_) return building_->key(k);
    key_.assign(k);
  }
  void startObject() override {
    if (!building_ && !started_) {
      started_ = true;
      rootIsObject = true;
      return;
    }
    token([](json::TokenSink& s) { s.startObject(); });
  }
  void endObject() override {
    if (!building_) return;  // the root object closes
    token([](json::TokenSink& s) { s.endObject(); });
  }
  void startArray() override { token([](json::TokenSink& s) { s.startArray(); }); }
  void endArray() override { token([](json::TokenSink& s) { s.endArray(); }); }

 private:
  template <class F>
  void token(F&& feed) {
    if (!building_) {
      building_ = std::make_unique<json::ValueBuilder>();
      started_ = true;
    }
    feed(*building_);
    if (!building_->done()) return;
    if (rootIsObject) {
      members.emplace_back(std::move(key_), building_->take());
    } else {
      root = building_->take();
    }
    building_.reset();
  }

  bool started_ = false;
  std::string key_;
  std::unique_ptr<json::ValueBuilder> building_;
};

bool recordList(const json::Value& list) {
  if (!list.is_array()) return false;
  for (const auto& e : list) {
    if (!e.is_object() && !e.is_null()) return false;
  }
  return true;
}

std::vector<json::Value> objectsOf(const json::Value& list) {
  std::vector<json::Value> out;
  for (const auto& e : list) {
    if (e.is_object()) out.push_back(json::deepCopy(e));
  }
  return out;
}

// The task objects of the text, or nullopt for a file that holds no task list.
std::optional<std::vector<json::Value>> plainDecode(std::string_view text) {
  OrderedRoot root;
  if (!json::scan(text, root)) return std::nullopt;
  if (!root.rootIsObject) {
    if (root.root.is_null()) return std::vector<json::Value>{};
    if (!recordList(root.root)) return std::nullopt;
    return objectsOf(root.root);
  }
  const json::Value* list = nullptr;
  for (const auto& [key, value] : root.members) {
    if (rerev::equalFold(key, "updatedAt")) {
      int64_t at = 0;
      if (!json::fromValue(value, at)) return std::nullopt;
    } else if (rerev::equalFold(key, "tasks")) {
      if (value.is_null()) {
        list = nullptr;
      } else if (recordList(value)) {
        list = &value;
      } else {
        return std::nullopt;
      }
    }
  }
  if (list == nullptr) return std::nullopt;
  return objectsOf(*list);
}

std::string written(const TaskRecord& record) {
  std::string out;
  json::Writer w(out);
  writeJson(w, record);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto fast = rerev::tasks::readTasksFile(text);
  auto plain = plainDecode(text);
  check(fast.has_value() == plain.has_value());
  check(rerev::tasks::tasksFileAccepted(text) == fast.has_value());
  if (!fast) return 0;
  check(fast->size() == plain->size());
  for (size_t i = 0; i < fast->size(); ++i) {
    json::Value object = json::deepCopy((*plain)[i]);
    json::numbersToFloat(object);
    check(written((*fast)[i]) == written(TaskRecord(std::move(object))));
  }
  return 0;
}
