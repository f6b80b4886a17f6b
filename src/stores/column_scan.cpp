#include "stores/column_scan.h"

#include <fmt/format.h>

#include "common/text.h"

namespace rerev::stores::scan {
namespace {

Error scanError(const db::Row& row, size_t index, const std::string& detail) {
  std::string name = index < row.size() ? row.columnName(index) : std::string();
  return Error(fmt::format("sql: Scan error on column index {}, name {}: {}", index, quote(name), detail));
}

const char* engineTypeName(const db::Value& v) {
  switch (v.type()) {
    case db::Value::Type::kInt:
      return "int64";
    case db::Value::Type::kDouble:
      return "float64";
    case db::Value::Type::kText:
      return "string";
    case db::Value::Type::kBlob:
      return "[]uint8";
    case db::Value::Type::kBool:
      return "bool";
    case db::Value::Type::kNull:
      break;
  }
  return "<nil>";
}

Error conversionError(const db::Row& row, size_t index, const char* target) {
  const db::Value& v = row[index];
  return scanError(row, index,
                   fmt::format("converting driver.Value type {} ({}) to a {}: invalid syntax", engineTypeName(v),
                               quote(v.textOr()), target));
}

const db::Value& at(const db::Row& row, size_t index) {
  static const db::Value kNull;
  return index < row.size() ? row[index] : kNull;
}

}  // namespace

Result<std::string> text(const db::Row& row, size_t index) {
  const db::Value& v = at(row, index);
  if (v.isNull()) return fail(scanError(row, index, "converting NULL to string is unsupported"));
  return v.textOr();
}

std::string textOrEmpty(const db::Row& row, size_t index) { return at(row, index).textOr(); }

Result<int64_t> integer(const db::Row& row, size_t index) {
  const db::Value& v = at(row, index);
  if (v.isNull()) return fail(scanError(row, index, "converting NULL to int64 is unsupported"));
  auto i = v.toInt();
  if (!i) return fail(conversionError(row, index, "int64"));
  return *i;
}

Result<std::optional<int64_t>> optionalInteger(const db::Row& row, size_t index) {
  const db::Value& v = at(row, index);
  if (v.isNull()) return std::optional<int64_t>();
  auto i = v.toInt();
  if (!i) return fail(conversionError(row, index, "int64"));
  return std::optional<int64_t>(*i);
}

Result<double> number(const db::Row& row, size_t index) {
  const db::Value& v = at(row, index);
  if (v.isNull()) return fail(scanError(row, index, "converting NULL to float64 is unsupported"));
  auto d = v.toDouble();
  if (!d) return fail(conversionError(row, index, "float64"));
  return *d;
}

Result<std::optional<double>> optionalNumber(const db::Row& row, size_t index) {
  const db::Value& v = at(row, index);
  if (v.isNull()) return std::optional<double>();
  auto d = v.toDouble();
  if (!d) return fail(conversionError(row, index, "float64"));
  return std::optional<double>(*d);
}

}  // namespace rerev::stores::scan
