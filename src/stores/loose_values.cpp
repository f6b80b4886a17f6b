// Readings of loose JSON values and the typed-range order.
#include "stores/loose_values.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "stores/sql_helpers.h"

namespace rerev::stores {

// The pointer refers into obj, so it is valid only while obj lives and is not changed.
const json::Value* member(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string stringValue(const json::Value* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return formatBool(v->get<bool>());
  if (v->is_number_integer()) return formatInt(v->get<int64_t>());
  if (v->is_number_unsigned()) return std::to_string(v->get<uint64_t>());
  if (v->is_number_float()) return formatFloat(v->get<double>());
  // Arrays and objects end up here; one that cannot be encoded reads as "", the same as an absent
  // value.
  auto text = json::encode(*v);
  return text ? *text : "";
}

std::string stringValue(const json::Value& v) { return stringValue(&v); }

int64_t intValue(const json::Value* v) {
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (v->is_number_float()) return truncToInt64(v->get<double>());
  if (v->is_string()) {
    // For " -12abc" the trimmed text is "-12abc": the sign moves i to 1, the digits stop at 3, and
    // "-12" is parsed. Text with no digit after the optional sign, such as "-x", gives 0.
    std::string t = trimSpace(v->get<std::string>());
    size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t digits = i;
    while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
    if (digits == i) return 0;
    // When the digits do not parse, as with a number too large for 64 bits, the sign picks the
    // nearer limit.
    return parseInt(std::string_view(t).substr(0, digits)).value_or(t[0] == '-' ? INT64_MIN : INT64_MAX);
  }
  return 0;
}

namespace {

// The member `key` when it is present: it exists and holds neither null nor "".
const json::Value* presentMember(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  // An empty text counts as absent, so that firstPresentInt moves on to its second name.
  if (it->is_string() && it->get_ref<const std::string&>().empty()) return nullptr;
  return &*it;
}

// With a = "" and b = 7 the result is 7, but a = 0 is present and gives 0 without looking at b.
int64_t firstPresentInt(const json::Value& obj, const char* a, const char* b) {
  if (const json::Value* v = presentMember(obj, a)) return intValue(v);
  if (const json::Value* v = presentMember(obj, b)) return intValue(v);
  return 0;
}

}  // namespace

// Each key is compared only when the ones before it are equal, and missing numbers count as 0. The
// order key is compared as a number, so 9 comes before 10; the marker is compared as text, so "10"
// comes before "9". Every key depends on one range alone, which keeps the order consistent, as
// std::sort requires.
bool compareRangeType(const json::Value& a, const json::Value& b) {
  int64_t ab = firstPresentInt(a, "anchorBaselineBefore", "baselineStart");
  int64_t bb = firstPresentInt(b, "anchorBaselineBefore", "baselineStart");
  if (ab != bb) return ab < bb;
  int64_t aa = firstPresentInt(a, "anchorBaselineAfter", "baselineEnd");
  int64_t ba = firstPresentInt(b, "anchorBaselineAfter", "baselineEnd");
  if (aa != ba) return aa < ba;
  int64_t ao = intValue(member(a, "orderKey"));
  int64_t bo = intValue(member(b, "orderKey"));
  if (ao != bo) return ao < bo;
  return stringValue(member(a, "markerId")) < stringValue(member(b, "markerId"));
}

// std::sort is not stable: ranges equal in all four keys may come out in either order.
void sortRangeTypes(std::vector<json::Value>& ranges) { std::sort(ranges.begin(), ranges.end(), compareRangeType); }

}  // namespace rerev::stores
