#pragma once
// Tolerant reads of members of free JSON objects (regions as the projections store them).
#include <string>
#include <string_view>

#include "common/json.h"
#include "stores/loose_values.h"

namespace rerev::roomview {

// A number as its value; anything else (absent, null, text, ...) 0.
double floatValue(const json::Value* v);
// Texts of loose values: the stores' stringValue.
using rerev::stringValue;
// The member `key` of an object, or null when `object` is no object or lacks it.
const json::Value* member(const json::Value& object, std::string_view key);
// A new object with the same members and values.
json::Value copyMap(const json::Value& object);

}  // namespace rerev::roomview
