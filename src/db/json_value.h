#pragma once
// JSON in columns: encoding a value, decoding whatever form the engine delivered.
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "db/sql.h"

namespace rerev::db {

// The compact JSON text of a value for a column (a null value gives "null"); fails on
// numbers that JSON cannot hold and on values nested too deep to be answered again
// (json::kMaxStoredDepth).
Result<std::string> encodeJson(const json::Value& v);

// Decodes a JSON column value, whatever form the engine delivered it in: NULL fails
// with "nil JSON value"; an empty blob or a blank text fails with "empty JSON payload";
// text and blob bytes are parsed (untrimmed); an int, double or bool is taken as that
// JSON number or boolean. Numbers come back as float64, as free JSON holds them.
Result<json::Value> decodeJsonValue(const Value& column);

}  // namespace rerev::db
