#pragma once
// JSON texts as the DIF and agent runtimes store them: compact, keys in byte order,
// "<", ">" and "&" escaped.
#include <string>
#include <string_view>

#include "common/json.h"

namespace rerev::dif {

// The compact text of a value, or `fallback` when it cannot be encoded.
std::string compactJson(const json::Value& v, std::string_view fallback = "{}");
// Blank text gives the fallback; an object text that object; "null" an absent object
// (null); anything else the fallback. Numbers come back as doubles.
json::Value decodeJsonString(std::string_view text, json::Value fallback);
// A JSON list text decoded, or null when the text is not a list.
json::Value decodeJsonList(std::string_view text);
// The lowercase hex MD5 of the value's compact text; empty when it cannot be encoded.
std::string hashJsonValue(const json::Value& v);

}  // namespace rerev::dif
