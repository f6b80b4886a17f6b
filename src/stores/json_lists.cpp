/*
 * Converts between JSON columns and lists of JSON objects, with a strict and a lenient way to
 * read. The strict reader fails on the first unsuitable element, while the lenient one drops it
 * and reports no errors.
 */
#include "stores/json_lists.h"

#include <nlohmann/json.hpp>

#include "common/propagate.h"
#include "common/record.h"
#include "db/handle.h"
#include "db/json_value.h"

namespace rerev::stores::jsonlist {

Result<std::optional<std::vector<json::Value>>> decodeObjects(const db::Value& column) {
  REREV_ASSIGN_OR_RETURN(auto v, db::decodeJsonValue(column));
  if (v.is_null()) return std::optional<std::vector<json::Value>>();
  if (!v.is_array()) {
    return fail(json::typeErrorText(json::kindName(v), "array", {}));
  }
  std::vector<json::Value> out;
  out.reserve(v.size());
  for (auto& item : v) {
    if (!item.is_object() && !item.is_null()) {
      return fail(json::typeErrorText(json::kindName(item), "object", {}));
    }
    out.push_back(std::move(item));
  }
  return std::optional<std::vector<json::Value>>(std::move(out));
}

// The column [1, {"a": 2}, null] gives a list of one object here, where decodeObjects fails on the
// 1. A list without objects gives an empty vector, not nullopt.
std::optional<std::vector<json::Value>> decodeObjectsDroppingOthers(const db::Value& column) {
  auto v = db::decodeJsonValue(column);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<json::Value> out;
  for (auto& item : *v) {
    if (item.is_object()) out.push_back(std::move(item));
  }
  return out;
}

Result<std::string> encode(const std::optional<std::vector<json::Value>>& list) {
  if (!list) return std::string("null");
  // Nesting is checked before any text is written, so a list that is too deep returns the error
  // alone.
  REREV_RETURN_IF_ERROR(json::checkStoredDepth(*list));
  // Written element by element: copying the list into one value would recurse once per
  // level of nesting.
  return json::toText(*list);
}

}  // namespace rerev::stores::jsonlist
