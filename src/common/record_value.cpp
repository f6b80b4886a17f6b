// Values as their written text reads back, built without the text.
#include "common/record_value.h"

#include <string>
#include <vector>

#include "common/utf8.h"

namespace rerev::json::value_detail {

namespace {

// A scalar whose written form does not read back as itself (a float64, which may read
// back as an integer; a literal number; a text with invalid UTF-8) goes through its text.
bool readsBackAsItself(const Value& v) {
  if (v.is_string()) return utf8::isValid(v.get_ref<const std::string&>());
  return !v.is_number_float() && !v.is_binary() && !v.is_discarded();
}

Result<Value> throughText(const Value& v) {
  REREV_ASSIGN_OR_RETURN(auto text, encode(v));
  return parse(text);
}

}  // namespace

Result<Value> asWritten(std::string_view text) {
  if (utf8::isValid(text)) return Value(std::string(text));
  return throughText(Value(std::string(text)));
}

Result<Value> asWritten(double d) { return throughText(Value(d)); }

Result<Value> asWritten(const Value& v) {
  if (!v.is_structured()) {
    if (readsBackAsItself(v)) return v;
    return throughText(v);
  }
  // Iterative, as the writer and the reader are: a client's value may nest deeply.
  Value out;
  struct Item {
    const Value* src;
    Value* dst;
  };
  std::vector<Item> todo{{&v, &out}};
  while (!todo.empty()) {
    Item item = todo.back();
    todo.pop_back();
    const Value& src = *item.src;
    if (!src.is_structured()) {
      if (readsBackAsItself(src)) {
        *item.dst = src;
      } else {
        REREV_ASSIGN_OR_RETURN(*item.dst, throughText(src));
      }
      continue;
    }
    if (src.is_object()) {
      *item.dst = Value::object();
      auto& obj = item.dst->get_ref<Value::object_t&>();
      bool keysReadBack = true;
      for (auto it = src.begin(); it != src.end() && keysReadBack; ++it) keysReadBack = utf8::isValid(it.key());
      if (!keysReadBack) {
        // Keys that differ only in their invalid bytes are one key once written.
        REREV_ASSIGN_OR_RETURN(*item.dst, throughText(src));
        continue;
      }
      for (auto it = src.begin(); it != src.end(); ++it) {
        todo.push_back(Item{&it.value(), &obj[it.key()]});  // map nodes never move
      }
    } else {
      *item.dst = Value::array();
      auto& arr = item.dst->get_ref<Value::array_t&>();
      arr.resize(src.size());  // sized before any child pointer is taken
      for (size_t i = 0; i < arr.size(); ++i) todo.push_back(Item{&src[i], &arr[i]});
    }
  }
  return out;
}

}  // namespace rerev::json::value_detail
