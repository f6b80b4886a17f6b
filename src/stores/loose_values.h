#pragma once
// Readings of loose JSON values (operation data, typed ranges) shared by the stores.
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"

namespace rerev::stores {

// The member `key` of an object, or null when `obj` is no object or lacks it.
const json::Value* member(const json::Value& obj, const char* key);

// Text form: absent or null gives "", a text itself, anything else its default text
// form (a number in its shortest decimal form, a boolean "true"/"false", others their
// compact JSON).
std::string stringValue(const json::Value* v);
std::string stringValue(const json::Value& v);

// Integer value: an integer unchanged; a float truncated toward zero; a text trimmed
// and read as a leading decimal integer with an optional sign (0 when it has none);
// anything else 0.
int64_t intValue(const json::Value* v);

// Typed-range order: by the first present of anchorBaselineBefore/baselineStart, then
// of anchorBaselineAfter/baselineEnd, then orderKey, then the text of markerId (byte
// order). A member is present when it exists and is neither null nor "".
bool compareRangeType(const json::Value& a, const json::Value& b);
void sortRangeTypes(std::vector<json::Value>& ranges);

}  // namespace rerev::stores
