#pragma once
// Typed decoding of JSON columns through the records' declarations.
#include "common/propagate.h"
#include "common/record_stream.h"
#include "common/text.h"
#include "db/handle.h"
#include "db/json_value.h"

namespace rerev::db {

// The JSON text (or already-decoded scalar) of a column, parsed with numbers kept as
// written so that typed targets can read integers; same failures as decodeJsonValue.
Result<json::Value> parseJsonColumn(const Value& column);

// Decodes a JSON column into a typed target (a record, a list of records ...). The
// text "null" succeeds and leaves the target as it was (an optional list stays unset).
// A text or blob is decoded straight from its tokens, with no value tree built on the
// way (room reads decode a column of every region row); other column values go
// through the value they stand for. Failures are parseJsonColumn's and the decoder's.
template <class T>
Status decodeJsonColumn(const Value& column, T& out) {
  if (column.type() == Value::Type::kText) {
    if (isBlank(column.asText())) return fail("empty JSON payload");
    return json::decodeInto(column.asText(), out);
  }
  if (column.type() == Value::Type::kBlob) {
    if (column.asBlob().bytes.empty()) return fail("empty JSON payload");
    return json::decodeInto(column.asBlob().bytes, out);
  }
  REREV_ASSIGN_OR_RETURN(auto v, parseJsonColumn(column));
  return json::fromValue(v, out);
}

}  // namespace rerev::db
