#pragma once
// JSON Pointers (RFC 6901) over generic JSON values.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace rerev::codecs {

// The decoded segments; none for a pointer that is neither empty nor starts with "/".
std::optional<std::vector<std::string>> pointerSegments(std::string_view pointer);

// The value at the pointer, or null when a member is missing, an index is bad or out of
// range, a step enters a value that is neither object nor array, the pointer is
// invalid, or a null lies along the way (a null value counts as no value).
const json::Value* getPointerValue(const json::Value& document, std::string_view pointer);

// Sets the value at the pointer in place, creating missing or null intermediate members
// (an array when the next segment is all digits, else an object). The root is never
// replaced and arrays never grow; false when the pointer cannot be set.
bool setPointerValue(json::Value& document, std::string_view pointer, const json::Value& value);

}  // namespace rerev::codecs
