// Statement and row helpers shared by the stores.
#include "stores/sql_helpers.h"

#include <cmath>

#include "common/clock.h"
#include "common/text.h"
#include "db/sql.h"

namespace rerev::stores {

// Adapts SQLite-style SQL to the dialect in use and turns C++ values into what the columns hold,
// with "a = ? AND b = ?" becoming "a = $1 AND b = $2" and doubles reaching int64 only through
// truncToInt64.
std::string numberPlaceholders(std::string_view sqliteSql) {
  std::string out;
  out.reserve(sqliteSql.size() + 8);
  int n = 0;
  for (char c : sqliteSql) {
    if (c == '?') {
      out += "$" + std::to_string(++n);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string forDialect(db::Dialect dialect, std::string_view sqliteSql) {
  if (dialect == db::Dialect::kPostgres) return numberPlaceholders(sqliteSql);
  return std::string(sqliteSql);
}

db::Value nullableText(std::string_view s) {
  if (isBlank(s)) return db::Value();
  return db::Value(s);
}

db::Value nullableJsonText(std::string_view s) {
  std::string t = trimSpace(s);
  if (t.empty() || t == "null") return db::Value();
  return db::Value(s);
}

int64_t truncToInt64(double x) {
  if (std::isnan(x)) return 0;
  // As a double this literal rounds up to 2^63, one past INT64_MAX, so the test needs >= to keep
  // that value from an undefined cast.
  if (x >= 9223372036854775807.0) return INT64_MAX;
  if (x <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(x);
}

int64_t toMilliseconds(double s) {
  // Written as a negation so that NaN also gives the current time.
  if (!(s > 0)) return unixMillis();
  return secondsToMillis(s);
}

double nowSeconds() { return static_cast<double>(unixMillis()) / 1000.0; }

Error nullScanError(int index, std::string_view name, std::string_view wanted) {
  return db::columnReadError(static_cast<size_t>(index), name, "NULL", wanted);
}

}  // namespace rerev::stores
