#include "roomview/loose_values.h"

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace rerev::roomview {

double floatValue(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return 0;
  return v->get<double>();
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
