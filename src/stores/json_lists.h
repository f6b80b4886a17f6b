#pragma once
// Lists of JSON objects as the stores keep them in JSON columns.
#include <optional>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "db/sql.h"

namespace rerev::stores::jsonlist {

// A column decoded as a list whose elements are all objects or null (numbers as
// float64). The JSON text null gives nullopt ("no list"); NULL, blank text, malformed
// JSON, a non-list or an element of another kind fail.
Result<std::optional<std::vector<json::Value>>> decodeObjects(const db::Value& column);

// A column decoded as a list of objects with every element of another kind dropped
// (null elements included); nullopt when the column holds no list at all.
std::optional<std::vector<json::Value>> decodeObjectsDroppingOthers(const db::Value& column);

// The JSON text of an optional list: "null" when unset.
Result<std::string> encode(const std::optional<std::vector<json::Value>>& list);

}  // namespace rerev::stores::jsonlist
