#pragma once
// Typed decoding of JSON columns through the records' declarations.
#include "common/record_stream.h"
#include "db/handle.h"

namespace rerev::db {

// The JSON text (or already-decoded scalar) of a column, parsed with numbers kept as
// written so that typed targets can read integers; same failures as decodeJsonValue.
Result<json::Value> parseJsonColumn(const Value& column);

// Decodes a JSON column into a typed target (a record, a list of records ...). The
// text "null" succeeds and leaves the target as it was (an optional list stays unset).
template <class T>
Status decodeJsonColumn(const Value& column, T& out) {
  auto v = parseJsonColumn(column);
  if (!v) return std::unexpected(v.error());
  return json::fromValue(*v, out);
}

}  // namespace rerev::db
