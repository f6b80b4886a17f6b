/*
 * Reads free JSON without failing on a wrong type: member() gives a pointer or null, and the
 * readers take that null as an absent value, so a lookup can be passed straight on.
 */
#include "roomview/loose_values.h"

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace rerev::roomview {

double floatValue(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return 0;
  return v->get<double>();
}

std::string stringValue(const json::Value* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  std::string text;
  if (v->is_boolean()) {
    text = formatBool(v->get<bool>());
  } else if (v->is_number_unsigned()) {
    // Tested before is_number_integer(), which is true for unsigned numbers too: read as int64_t,
    // 18446744073709551615 would come out as -1.
    text = std::to_string(v->get<uint64_t>());
  } else if (v->is_number_integer()) {
    text = formatInt(v->get<int64_t>());
  } else if (v->is_number_float()) {
    text = formatFloat(v->get<double>());
  } else {
    // Objects and lists end here, as their JSON text.
    auto encoded = json::encode(*v);
    text = encoded ? *encoded : "";
  }
  return trimSpace(text);
}

const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

json::Value copyMap(const json::Value& object) {
  if (!object.is_object()) return json::Value::object();
  return object;  // a value copy: members are values, so shallow and deep agree
}

}  // namespace rerev::roomview
