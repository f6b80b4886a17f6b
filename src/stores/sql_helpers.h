#pragma once
// Small pieces the stores share when they build statements and read rows.
#include <cstdint>
#include <string>
#include <string_view>

#include "db/sql.h"

namespace rerev::stores {

// A SQLite statement with its "?" placeholders numbered "$1", "$2" ... in order, for
// PostgreSQL (the statement must hold no "?" inside literals).
std::string numberPlaceholders(std::string_view sqliteSql);
// The statement as `dialect` wants its placeholders.
std::string forDialect(db::Dialect dialect, std::string_view sqliteSql);

// A statement whose text is made at run time, kept with its values for a caller that
// sends it beside others (Queryer::queryAll).
struct OwnedStatement {
  std::string sql;
  db::Params params;
  db::Statement view() const { return db::Statement{sql, params}; }
};

// NULL for a blank text, else the text untrimmed.
db::Value nullableText(std::string_view s);
// NULL for a blank text or the JSON text "null", else the text.
db::Value nullableJsonText(std::string_view s);

// `x` truncated toward zero into an int64 (NaN gives 0, out-of-range values saturate).
int64_t truncToInt64(double x);
// Unix seconds `s` as milliseconds, truncated.
inline int64_t secondsToMillis(double s) { return truncToInt64(s * 1000.0); }
// `s` as milliseconds, or the current time when `s` is 0 or less.
int64_t toMilliseconds(double s);
// The current time in unix seconds with millisecond precision.
double nowSeconds();

// A NULL where column `index` must hold `wanted` ("a text", "an integer").
Error nullScanError(int index, std::string_view name, std::string_view wanted);

}  // namespace rerev::stores
