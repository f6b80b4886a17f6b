/*
 * Turns columns of a result row into typed values, or into an error that names the column and what
 * was found there. Each reader fetches its value through one bounds-checked look-up, which gives
 * NULL for an index past the end of the row. The required readers then fail on NULL while the
 * optional ones return an empty result. A value that is present but does not convert fails in both
 * kinds of numeric reader.
 */
#include "stores/column_scan.h"

#include <fmt/format.h>

#include "common/text.h"

namespace rerev::stores::scan {
namespace {

// The name is looked up only for an index inside the row; past the end the error carries an empty
// name.
Error scanError(const db::Row& row, size_t index, std::string_view found, std::string_view wanted) {
  std::string name = index < row.size() ? row.columnName(index) : std::string();
  return db::columnReadError(index, name, found, wanted);
}

// How a value that did not convert is named in the error: its kind and its text.
std::string describe(const db::Value& v) {
  const char* kind = "value";
  switch (v.type()) {
    case db::Value::Type::kInt:
      kind = "integer";
      break;
    case db::Value::Type::kDouble:
      kind = "number";
      break;
    case db::Value::Type::kText:
      kind = "text";
      break;
    case db::Value::Type::kBlob:
      kind = "blob";
      break;
    case db::Value::Type::kBool:
      kind = "boolean";
      break;
    case db::Value::Type::kNull:
      return "NULL";
  }
  return fmt::format("the {} {}", kind, quote(v.textOr()));
}

// Reads row[index] directly, so the index must be in range. The callers ensure this by handling
// NULL first, which is also what an index past the end reads as.
Error conversionError(const db::Row& row, size_t index, const char* wanted) {
  return scanError(row, index, describe(row[index]), wanted);
}

const db::Value& at(const db::Row& row, size_t index) {
  // Static because the function returns a reference, which must outlive the call.
  static const db::Value kNull;
  return index < row.size() ? row[index] : kNull;
}

}  // namespace

Result<std::string> text(const db::Row& row, size_t index) {
  const db::Value& v = at(row, index);
  if (v.isNull()) return fail(scanError(row, index, "NULL", "a text"));
  return v.textOr();
}

std::string textOrEmpty(const db::Row& row, size_t index) { return at(row, index).textOr(); }

Result<int64_t> integer(const db::Row& row, size_t index) {
  const db::Value& v = at(row, index);
  if (v.isNull()) return fail(scanError(row, index, "NULL", "an integer"));
  auto i = v.toInt();
  if (!i) return fail(conversionError(row, index, "an integer"));
  return *i;
}

Result<std::optional<int64_t>> optionalInteger(const db::Row& row, size_t index) {
  const db::Value& v = at(row, index);
  // NULL is tested before the conversion so that it gives an empty optional and not a conversion
  // error.
  if (v.isNull()) return std::optional<int64_t>();
  auto i = v.toInt();
  if (!i) return fail(conversionError(row, index, "an integer"));
  return std::optional<int64_t>(*i);
}

Result<double> number(const db::Row& row, size_t index) {
  const db::Value& v = at(row, index);
  if (v.isNull()) return fail(scanError(row, index, "NULL", "a number"));
  auto d = v.toDouble();
  if (!d) return fail(conversionError(row, index, "a number"));
  return *d;
}

Result<std::optional<double>> optionalNumber(const db::Row& row, size_t index) {
  const db::Value& v = at(row, index);
  if (v.isNull()) return std::optional<double>();
  auto d = v.toDouble();
  if (!d) return fail(conversionError(row, index, "a number"));
  return std::optional<double>(*d);
}

}  // namespace rerev::stores::scan
