#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "codecs/tree_codecs.h"
#include "common/json.h"

namespace rerev::codecs {
namespace {

// Keys toml++ would write bare or as literal keys with raw control characters are
// written as quoted keys with escapes, in key-value lines and in table headers alike.
TEST(TomlCodec, KeysHoldingControlCharactersOrQuotesAreQuotedWithEscapes) {
  struct Row {
    json::Value doc;
    std::string want;
  };
  const Row rows[] = {
      {{{"a\nb", 6}}, "\"a\\nb\" = 6\n"},
      {{{"a\tb", 6}}, "\"a\\tb\" = 6\n"},
      {{{"a'b", 6}}, "\"a'b\" = 6\n"},
      {{{"a b\n", 6}}, "\"a b\\n\" = 6\n"},
      {{{"\x01\x1f\x7f", 6}}, "\"\\u0001\\u001F\\u007F\" = 6\n"},
      {{{"\r\b\f\"\\", 6}}, "\"\\r\\b\\f\\\"\\\\\" = 6\n"},
      {{{"\xc3\xa9\n\xc2\x85", 6}}, "\"\xc3\xa9\\n\\u0085\" = 6\n"},
      {{{"t\n", {{"x", 1}}}}, "[\"t\\n\"]\nx = 1\n"},
      {{{"t\n", {{"a", {{"x", 1}}}, {"b", {{"y", 2}}}}}}, "[\"t\\n\".a]\nx = 1\n\n[\"t\\n\".b]\ny = 2\n"},
      {{{"l", {{{"k\t", 1}}}}}, "[[l]]\n\"k\\t\" = 1\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    auto written = encodeToml(r.doc);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(*written, r.want);
    std::string lost = "unset";
    auto back = decodeToml(*written, &lost);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, r.doc);
    EXPECT_EQ(lost, "");
  }
  // Such a key is written after the other keys of its table.
  EXPECT_EQ(encodeToml(json::Value{{"a\nb", 1}, {"b", 2}, {"z", 3}}).value(), "b = 2\nz = 3\n\"a\\nb\" = 1\n");
}

// Texts toml++'s multi-line forms would read back otherwise, and the lowest integer,
// which it cannot measure inside an array, are written here; other multi-line texts
// keep toml++'s form.
TEST(TomlCodec, TextsAndNumbersTomlPlusPlusWouldWriteWronglyAreWrittenHere) {
  const std::pair<json::Value, std::string> rows[] = {
      {{{"s", "\nx"}}, "s = \"\\nx\"\n"},
      {{{"s", "a\n'''b"}}, "s = \"a\\n'''b\"\n"},
      {{{"l", {"\n", "a\n"}}}, "l = [ \"\\n\", '''a\n''' ]\n"},
      {{{"i", INT64_MIN}, {"l", {INT64_MIN, 1}}}, "i = -9223372036854775808\nl = [ -9223372036854775808, 1 ]\n"},
  };
  for (const auto& [doc, want] : rows) {
    SCOPED_TRACE(want);
    auto written = encodeToml(doc);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(*written, want);
    auto back = decodeToml(*written);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, doc);
  }
}

// Floats are written in their shortest form that reads back, so that a merge does not
// rewrite every float line.
TEST(TomlCodec, FloatsAreWrittenInTheirShortestForm) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    double value;
    std::string want;
  };
  const Row rows[] = {
      {3.14, "3.14"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {-0.0, "-0.0"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {123456.789e3, "123456789.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    json::Value doc = {{"f", r.value}, {"l", {r.value, 1.5}}};
    auto written = encodeToml(doc);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(*written, "f = " + r.want + "\nl = [ " + r.want + ", 1.5 ]\n");
    auto back = decodeToml(*written);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, doc);
    EXPECT_EQ(encodeToml(*back).value(), *written);
  }
  auto nan = encodeToml(json::Value{{"f", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_EQ(nan.value(), "f = nan\n");
  // Read and written again, a float keeps the text it was read with.
  EXPECT_EQ(encodeToml(decodeToml("pi = 3.14\ne = 2.5e-3\n").value()).value(), "e = 0.0025\npi = 3.14\n");
}

// Text toml++'s parser cannot read in a defined way (a character that is not ASCII where
// it looks for blanks) is refused before it is parsed; the same characters inside
// strings and comments read as they should.
TEST(TomlCodec, CharactersThatAreNotAsciiOutsideStringsAreRefusedBeforeParsing) {
  const std::pair<std::string, std::string> refused[] = {
      {"\xc3\xa9 = 1\n",
       "toml: a character that is not ASCII stands outside every string and comment at line 1, column 1"},
      {"a = 1\n\xce\xbc = 2\n",
       "toml: a character that is not ASCII stands outside every string and comment at line 2, column 1"},
      {"a = 1\xc3\xa9\n",
       "toml: a character that is not ASCII stands outside every string and comment at line 1, column 6"},
      {"a = [1,\xe3\x80\x80 2]\n",
       "toml: a character that is not ASCII stands outside every string and comment at line 1, column 8"},
      {"s = \"\"\"\\\xc3\xa9\"\"\"\n", "toml: a character that is not ASCII follows a backslash at line 1, column 9"},
      {"s = \"\"\"\\  \xc3\xa9\"\"\"\n",
       "toml: a character that is not ASCII follows a backslash at line 1, column 11"},
      {"s = \"\"\"x\\\n  \xc3\xa9\"\"\"\n",
       "toml: a character that is not ASCII starts the text that a line-ending backslash joins at line 2, column 3"},
      // A value starting with a digit or a sign is read ahead up to a blank, through
      // quotes too: a string glued to it is no string to the parser.
      {"a = 1\"\xc3\xa9\"\n", "toml: a string follows other text with nothing between them at line 1, column 6"},
      {"a = [1'\xc3\xa9']\n", "toml: a string follows other text with nothing between them at line 1, column 7"},
      {"a = +n'\xc3\xa9'\n", "toml: a string follows other text with nothing between them at line 1, column 7"},
      {"a = 1979-05-27 1\"\xc3\xa9\"\n",
       "toml: a string follows other text with nothing between them at line 1, column 17"},
      {"a = \"x\"'\xc3\xa9'\n", "toml: a string follows other text with nothing between them at line 1, column 8"},
      {"k\"\xc3\xa9\" = 1\n", "toml: a string follows other text with nothing between them at line 1, column 2"},
      // The read-ahead also runs through = [ { and ., so a quote anywhere in the value's
      // run is refused, in an array's elements and an inline table's values too.
      {"a = 1{\"\xc3\xa9\"\n", "toml: a string follows other text with nothing between them at line 1, column 7"},
      {"a = 1=\"\xc3\xa9\"\n", "toml: a string follows other text with nothing between them at line 1, column 7"},
      {"a = 1.'\xc3\xa9'\n", "toml: a string follows other text with nothing between them at line 1, column 7"},
      {"a = [1,\n  -2[\"\xc3\xa9\"]]\n",
       "toml: a string follows other text with nothing between them at line 2, column 6"},
      {"t = {b = 0{'\xc3\xa9'}}\n", "toml: a string follows other text with nothing between them at line 1, column 12"},
      {" n=22\x12"
       "22n{\"\xc3\xa9\"\n",
       "toml: a string follows other text with nothing between them at line 1, column 11"},
  };
  for (const auto& [text, error] : refused) {
    std::string lost;
    auto v = decodeToml(text, &lost);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().text(), error);
  }
  const std::pair<std::string, json::Value> read[] = {
      {"a = \"\xc3\xa9\"\n", {{"a", "\xc3\xa9"}}},
      {"a = '\xc3\xa9'\n", {{"a", "\xc3\xa9"}}},
      {"\"\xc3\xa9\" = 1\n", {{"\xc3\xa9", 1}}},
      {"['\xce\xbc']\nx = 1\n", {{"\xce\xbc", {{"x", 1}}}}},
      {"# \xc3\xa9\na = 1\n", {{"a", 1}}},
      {"\xef\xbb\xbf"
       "a = 1\n",
       {{"a", 1}}},
      {"s = \"\"\"\xc3\xa9\\\n  x\\\"\xc3\xa9\"\"\"\n", {{"s", "\xc3\xa9x\"\xc3\xa9"}}},
      {"s = '''\\\n\xc3\xa9'''\n", {{"s", "\\\n\xc3\xa9"}}},
      {"s = \"\\\\\xc3\xa9\"\n", {{"s", "\\\xc3\xa9"}}},
      // Strings where TOML puts them: after = [ { , . and blanks, and at a line's start.
      {"\"\xc3\xa9\".'\xce\xbc'=['\xc3\xa9',\"\xce\xbc\"]\r\nt={\"k\"='\xc3\xa9'}\n[[\"q\"]]\n\tu\t=\t\"\xc3\xa9\"\n",
       {{"\xc3\xa9", {{"\xce\xbc", {"\xc3\xa9", "\xce\xbc"}}}},
        {"t", {{"k", "\xc3\xa9"}}},
        {"q", json::Value::array({{{"u", "\xc3\xa9"}}})}}},
      {"\xef\xbb\xbf\"a\" = 1\n", {{"a", 1}}},
      // Keys may start with a digit: at a line's start, in a header, in an inline table.
      {"a = 1\n2.\"\xc3\xa9\" = 3\n[4.'\xce\xbc']\nt = {5.\"\xc3\xa9\" = 6, 7.'\xce\xbc' = [8, [9], \"\xc3\xa9\"]}\n",
       {{"a", 1},
        {"2", {{"\xc3\xa9", 3}}},
        {"4", {{"\xce\xbc", {{"t", {{"5", {{"\xc3\xa9", 6}}}, {"7", {{"\xce\xbc", {8, {9}, "\xc3\xa9"}}}}}}}}}}}},
  };
  for (const auto& [text, want] : read) {
    auto v = decodeToml(text);
    ASSERT_TRUE(v) << text << ": " << v.error().text();
    EXPECT_EQ(*v, want) << text;
  }
}

}  // namespace
}  // namespace rerev::codecs
