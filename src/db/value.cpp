// Conversions of SQL values and column look-up in rows.
#include <cmath>
#include <limits>

#include "common/text.h"
#include "db/sql.h"

namespace rerev::db {

// Turns a stored SQL value into the C++ type a caller asks for, and finds a row's value by column
// name. The conversions switch on the stored type and answer nullopt for NULL, so a caller can
// tell a missing value from 0, false or empty text. For numbers and booleans, text and blobs are
// trimmed and parsed alike. A column name that is not found reads as a NULL value instead of
// failing.
const char* dialectName(Dialect d) {
  switch (d) {
    case Dialect::kSqlite:
      return "sqlite";
    case Dialect::kPostgres:
      return "postgres";
  }
  return "unknown";
}

namespace {

// A double that is a whole number inside the int64 range, as that integer.
std::optional<int64_t> wholeDouble(double d) {
  // Fractions are refused, not rounded: 3.0 passes, 3.5 gives nullopt.
  if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
  // Defined only after the range check above: casting a double that does not fit is undefined
  // behaviour.
  return static_cast<int64_t>(d);
}

}  // namespace

std::optional<int64_t> Value::toInt() const {
  switch (type()) {
    case Type::kNull:
      return std::nullopt;
    case Type::kInt:
      return asInt();
    case Type::kDouble:
      return wholeDouble(asDouble());
    case Type::kText:
      return parseInt(trimSpace(asText()));
    case Type::kBlob:
      return parseInt(trimSpace(asBlob().bytes));
    case Type::kBool:
      return asBool() ? 1 : 0;
  }
  return std::nullopt;
}

std::optional<double> Value::toDouble() const {
  switch (type()) {
    case Type::kNull:
      return std::nullopt;
    case Type::kInt:
      // Beyond 2^53 the result may be rounded: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(asInt());
    case Type::kDouble:
      return asDouble();
    case Type::kText:
      return parseFloat(trimSpace(asText()));
    case Type::kBlob:
      return parseFloat(trimSpace(asBlob().bytes));
    case Type::kBool:
      return asBool() ? 1.0 : 0.0;
  }
  return std::nullopt;
}

std::optional<std::string> Value::toText() const {
  switch (type()) {
    case Type::kNull:
      return std::nullopt;
    case Type::kInt:
      return formatInt(asInt());
    case Type::kDouble:
      return formatFloat(asDouble());
    case Type::kText:
      return asText();
    case Type::kBlob:
      return asBlob().bytes;
    case Type::kBool:
      return formatBool(asBool());
  }
  return std::nullopt;
}

std::optional<bool> Value::toBool() const {
  switch (type()) {
    case Type::kNull:
      return std::nullopt;
    case Type::kInt:
      return asInt() != 0;
    case Type::kDouble:
      // 0.5 and NaN are true, -0.0 is false.
      return asDouble() != 0;
    case Type::kText:
    case Type::kBlob: {
      std::string t = trimSpace(type() == Type::kText ? asText() : asBlob().bytes);
      if (auto b = parseBool(t)) return b;
      if (t == "t" || t == "T") return true;
      if (t == "f" || t == "F") return false;
      return std::nullopt;
    }
    case Type::kBool:
      return asBool();
  }
  return std::nullopt;
}

std::string Value::textOr(std::string_view fallback) const {
  // The fallback replaces NULL only; empty text is returned as it is.
  if (auto t = toText()) return std::move(*t);
  return std::string(fallback);
}

std::optional<size_t> Row::index(std::string_view name) const {
  if (!columns_) return std::nullopt;
  // Bounded by both lists, so a name without a value counts as not found. With duplicate names the
  // first wins.
  for (size_t i = 0; i < columns_->size() && i < values_.size(); ++i) {
    if ((*columns_)[i] == name) return i;
  }
  return std::nullopt;
}

const Value& Row::operator[](std::string_view name) const {
  // Static, so the reference handed out for an unknown name outlives the call.
  static const Value kNull;
  auto i = index(name);
  return i ? values_[*i] : kNull;
}

}  // namespace rerev::db
