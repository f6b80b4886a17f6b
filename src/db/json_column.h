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

// Whether the column holds JSON as text (a text or a blob).
inline bool holdsJsonText(const Value& column) {
  return column.type() == Value::Type::kText || column.type() == Value::Type::kBlob;
}
// The JSON text of a text or blob column; a blank text or an empty blob fails with
// "empty JSON payload".
Result<std::string_view> jsonColumnText(const Value& column);

// Decodes a JSON column into a typed target (a record, a list of records ...). The
// text "null" succeeds and leaves the target as it was (an optional list stays unset).
// A text or blob is decoded straight from its tokens, with no value tree built on the
// way (room reads decode a column of every region row); other column values go
// through the value they stand for. Failures are parseJsonColumn's and the decoder's.
template <class T>
Status decodeJsonColumn(const Value& column, T& out) {
  if (holdsJsonText(column)) {
    REREV_ASSIGN_OR_RETURN(std::string_view text, jsonColumnText(column));
    return json::decodeInto(text, out);
  }
  REREV_ASSIGN_OR_RETURN(auto v, parseJsonColumn(column));
  return json::fromValue(v, out);
}

}  // namespace rerev::db
