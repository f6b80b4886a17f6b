#pragma once
// Reading typed values out of result rows, with the failures a strict scan reports:
// a NULL where a value is required, or a value that does not convert, fails with
// db::columnReadError (`column 2 ("count"): cannot read the text "x" as an integer`).
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "db/sql.h"

namespace rerev::stores::scan {

// A required text (text, blob bytes, or the text form of a number or boolean).
Result<std::string> text(const db::Row& row, size_t index);
// A nullable text: NULL reads as "".
std::string textOrEmpty(const db::Row& row, size_t index);
// A required integer.
Result<int64_t> integer(const db::Row& row, size_t index);
// A nullable integer: NULL reads as nullopt; a value that does not convert fails.
Result<std::optional<int64_t>> optionalInteger(const db::Row& row, size_t index);
// A required floating-point number.
Result<double> number(const db::Row& row, size_t index);
// A nullable floating-point number.
Result<std::optional<double>> optionalNumber(const db::Row& row, size_t index);

}  // namespace rerev::stores::scan
