#pragma once
// Typed decoding of JSON columns through the records' declarations.
#include "common/propagate.h"
#include "common/record_stream.h"
#include "db/handle.h"
#include "db/json_value.h"

namespace rerev::db {

// The JSON text (or already-decoded scalar) of a column, parsed with numbers kept as
// written so that typed targets can read integers; same failures as decodeJsonValue.
Result<json::Value> parseJsonColumn(const Value& column);

// Decodes a JSON column into a typed target (a record, a list of records ...). The
// text "null" succeeds and leaves the target as it was (an optional list stays unset).
template <class T>
Status decodeJsonColumn(const Value& column, T& out) {
  REREV_ASSIGN_OR_RETURN(auto v, parseJsonColumn(column));
  return json::fromValue(v, out);
}

}  // namespace rerev::db
