#include <nlohmann/json.hpp>

#include <vector>

#include "common/json_tokens.h"

namespace rerev::json {

void feedTokens(const Value& v, TokenSink& sink) {
  // One entry per open container: its iteration state. Deep values (up to kMaxDepth)
  // must not recurse.
  struct Open {
    const Value* container;
    Value::const_iterator next;
  };
  std::vector<Open> stack;
  const Value* cur = &v;
  for (;;) {
    if (cur != nullptr) {
      switch (cur->type()) {
        case Value::value_t::null:
        case Value::value_t::discarded:
          sink.null();
          break;
        case Value::value_t::boolean:
          sink.boolean(cur->get<bool>());
          break;
        case Value::value_t::number_integer:
          sink.integer(cur->get<int64_t>());
          break;
        case Value::value_t::number_unsigned: {
          // The stream calls a number unsigned only above INT64_MAX.
          const auto u = cur->get<uint64_t>();
          if (u <= static_cast<uint64_t>(INT64_MAX)) {
            sink.integer(static_cast<int64_t>(u));
          } else {
            sink.unsignedInteger(u);
          }
          break;
        }
        case Value::value_t::number_float:
          sink.number(cur->get<double>());
          break;
        case Value::value_t::string:
          sink.string(cur->get_ref<const std::string&>());
          break;
        case Value::value_t::binary:
          sink.null();
          break;
        case Value::value_t::object:
          sink.startObject();
          stack.push_back(Open{cur, cur->cbegin()});
          break;
        case Value::value_t::array:
          sink.startArray();
          stack.push_back(Open{cur, cur->cbegin()});
          break;
      }
      cur = nullptr;
    }
    if (stack.empty()) return;
    Open& top = stack.back();
    if (top.next == top.container->cend()) {
      if (top.container->is_object()) {
        sink.endObject();
      } else {
        sink.endArray();
      }
      stack.pop_back();
      continue;
    }
    if (top.container->is_object()) sink.key(top.next.key());
    cur = &*top.next;
    ++top.next;
  }
}

}  // namespace rerev::json
