// Typed reads of result columns: what converts, and how a column that does not read is
// named in the failure.
#include "stores/column_scan.h"

#include <gtest/gtest.h>

#include <memory>

namespace rerev::stores::scan {
namespace {

// Names come from the position, c0, c1 and so on, which is where the quoted names in the failure
// texts come from. The names are made first because the values are moved away afterwards.
db::Row rowOf(std::vector<db::Value> values) {
  auto columns = std::make_shared<std::vector<std::string>>();
  for (size_t i = 0; i < values.size(); ++i) columns->push_back("c" + std::to_string(i));
  return db::Row(columns, std::move(values));
}

// Text and integers convert both ways: "12" reads as 12 and 7 reads as "7". NULL passes only
// through the optional readers, as nullopt, and through textOrEmpty, as an empty string.
TEST(ColumnScan, ValuesThatConvertAreRead) {
  db::Row row = rowOf({db::Value("12"), db::Value(int64_t{7}), db::Value(2.5), db::Value(nullptr)});
  EXPECT_EQ(integer(row, 0).value(), 12);
  EXPECT_EQ(text(row, 1).value(), "7");
  EXPECT_DOUBLE_EQ(number(row, 2).value(), 2.5);
  EXPECT_EQ(optionalInteger(row, 3).value(), std::nullopt);
  EXPECT_EQ(optionalNumber(row, 3).value(), std::nullopt);
  EXPECT_EQ(textOrEmpty(row, 3), "");
}

TEST(ColumnScan, FailuresNameTheColumnWhatItHeldAndTheTypeAskedFor) {
  db::Row row = rowOf({db::Value(nullptr), db::Value("abc"), db::Value(nullptr)});
  struct Case {
    Result<int64_t> got;
    const char* want;
  } ints[] = {
      {integer(row, 0), "column 0 (\"c0\"): cannot read NULL as an integer"},
      {integer(row, 1), "column 1 (\"c1\"): cannot read the text \"abc\" as an integer"},
  };
  for (const auto& c : ints) {
    ASSERT_FALSE(c.got.has_value()) << c.want;
    EXPECT_EQ(c.got.error().text(), c.want);
  }
  EXPECT_EQ(text(row, 2).error().text(), "column 2 (\"c2\"): cannot read NULL as a text");
  EXPECT_EQ(number(row, 1).error().text(), "column 1 (\"c1\"): cannot read the text \"abc\" as a number");
  // Optional covers NULL and nothing else: text that is no integer fails just as it does in the
  // strict reader.
  EXPECT_EQ(optionalInteger(row, 1).error().text(), "column 1 (\"c1\"): cannot read the text \"abc\" as an integer");
  // Without a column name the bracketed part is left out, instead of showing empty quotes.
  EXPECT_EQ(db::columnReadError(4, "", "NULL", "a boolean").text(), "column 4: cannot read NULL as a boolean");
}

}  // namespace
}  // namespace rerev::stores::scan
