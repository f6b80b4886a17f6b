#pragma once
// Tolerant reads of members of free JSON objects (regions as the projections store them).
#include <string>
#include <string_view>

#include "common/json.h"

namespace rerev::roomview {

// A number as its value; anything else (absent, null, text, ...) 0.
double floatValue(const json::Value* v);
// Absent or null gives ""; a text unchanged; anything else its default text form, trimmed.
std::string stringValue(const json::Value* v);
// The member `key` of an object, or null when `object` is no object or lacks it.
const json::Value* member(const json::Value& object, std::string_view key);
// A new object with the same members and values.
json::Value copyMap(const json::Value& object);

}  // namespace rerev::roomview
