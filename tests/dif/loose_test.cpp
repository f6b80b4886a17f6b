/*
 * Pins how the loose readers turn JSON members of unexpected kinds into plain values, falling back
 * to zero, empty or false where a value does not fit. The table tests wrap each value in an object
 * under "k", read it back through one reader and name the value in any failure.
 */
#include "dif/loose.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "dif_fixture.h"

namespace rerev::dif {
namespace {

using testing::jsonLiteral;

TEST(LooseIntMap, ReadsNumbersTextsAndDefaults) {
  struct Case {
    json::Value value;
    int64_t want;
  };
  // Fractions are cut toward zero, and text is read as far as its leading integer goes. Leading
  // spaces and tabs are skipped but a newline is not, and a number too large for 64 bits gives 0,
  // not the nearest limit. 9007199254740993 is 2^53 + 1, which a double cannot hold, so integers
  // must not pass through one.
  const Case cases[] = {
      {2.9, 2},          {-2.9, -2},         {"42abc", 42},   {"abc", 0},         {true, 0},
      {nullptr, 0},      {"7.9", 7},         {"+5", 5},       {" \t-12x", -12},   {"\n5", 0},
      {"99999999999999999999", 0}, {int64_t{9007199254740993}, 9007199254740993},
      {1e300, 0},        {jsonLiteral("[1]"), 0},      {jsonLiteral("{}"), 0},    {"", 0},
  };
  for (const auto& c : cases) {
    json::Value obj = {{"k", c.value}};
    EXPECT_EQ(intMap(obj, "k"), c.want) << c.value.dump();
  }
  EXPECT_EQ(intMap(jsonLiteral("{}"), "k"), 0);
  EXPECT_EQ(intMap(nullptr, "k"), 0);
}

TEST(LooseNumberMap, NeverYieldsNaNOrInfinity) {
  struct Case {
    json::Value value;
    double want;
  };
  // Trailing text after a number is ignored, as in "3.5kg", but an exponent without digits spoils
  // the whole text, so "3e" gives 0 and not 3. "1e999" overflows a double and also becomes 0.
  const Case cases[] = {
      {"4.5", 4.5}, {"1e3", 1000}, {"3.5kg", 3.5}, {"NaN", 0},   {"Inf", 0},   {"-Infinity", 0},
      {"1e999", 0}, {"x", 0},      {false, 0},     {2.25, 2.25}, {"3e", 0},    {" .5", 0.5},
  };
  for (const auto& c : cases) {
    json::Value obj = {{"k", c.value}};
    double got = numberMap(obj, "k");
    EXPECT_TRUE(std::isfinite(got)) << c.value.dump();
    EXPECT_EQ(got, c.want) << c.value.dump();
  }
}

TEST(LooseStringMap, TextFormsTrimmed) {
  struct Case {
    json::Value value;
    std::string want;
  };
  // Whole doubles lose their fraction, and larger ones switch to exponent form: 123456.0 stays
  // plain while 1234567.0 does not.
  const Case cases[] = {
      {" a ", "a"}, {3.0, "3"}, {2.5, "2.5"}, {1234567.0, "1.234567e+06"}, {123456.0, "123456"},
      {1.5e-05, "1.5e-05"}, {true, "true"}, {nullptr, ""}, {int64_t{7}, "7"},
  };
  for (const auto& c : cases) {
    json::Value obj = {{"k", c.value}};
    EXPECT_EQ(stringMap(obj, "k"), c.want) << c.value.dump();
  }
  EXPECT_EQ(stringMap(jsonLiteral("{}"), "k"), "");
}

TEST(LooseBoolMap, OnlyTrueTexts) {
  struct Case {
    json::Value value;
    bool want;
  };
  // Letter case is ignored but spaces are not trimmed, and numbers never count as true.
  const Case cases[] = {{"TRUE", true}, {"True", true},  {" true", false}, {1.0, false},
                        {"1", false},   {"yes", false}, {"false", false}, {true, true}};
  for (const auto& c : cases) {
    json::Value obj = {{"k", c.value}};
    EXPECT_EQ(boolMap(obj, "k"), c.want) << c.value.dump();
  }
}

TEST(LooseNestedMap, OnlyObjects) {
  // Text that happens to contain JSON is not parsed; only a real object is returned.
  EXPECT_EQ(nestedMap(jsonLiteral(R"({"k":"{\"a\":1}"})"), "k"), jsonLiteral("{}"));
  EXPECT_EQ(nestedMap(jsonLiteral(R"({"k":null})"), "k"), jsonLiteral("{}"));
  EXPECT_EQ(nestedMap(jsonLiteral(R"({"k":{"a":1}})"), "k"), jsonLiteral(R"({"a":1})"));
  EXPECT_EQ(nestedMap(jsonLiteral(R"({"k":[1]})"), "k"), jsonLiteral("{}"));
}

TEST(LooseArrayMap, EmptyListForOtherKinds) {
  EXPECT_EQ(arrayMap(jsonLiteral(R"({"k":{"a":1}})"), "k").dump(), "[]");
  EXPECT_EQ(arrayMap(jsonLiteral(R"({"k":"x"})"), "k").dump(), "[]");
  EXPECT_EQ(arrayMap(jsonLiteral(R"({"k":[1,"a"]})"), "k"), jsonLiteral(R"([1,"a"])"));
}

TEST(LooseToMapSlice, KeepsObjectsAndNulls) {
  // Text and numbers are dropped while null stays, so the null moves from index 3 to index 1.
  json::Value got = toMapSlice(jsonLiteral(R"([{"a":1},"t",3,null])"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], jsonLiteral(R"({"a":1})"));
  EXPECT_TRUE(got[1].is_null());
  EXPECT_EQ(toMapSlice(jsonLiteral("[1,2]")).dump(), "[]");
}

TEST(LooseHelpers, ChooseCountAndClient) {
  EXPECT_EQ(chooseNonEmpty({" ", "\t", " b "}), "b");
  EXPECT_EQ(chooseNonEmpty({" ", "  "}), "");
  // Zero and false count as values, so c, d and h make three; blank text, empty containers and
  // null do not count.
  EXPECT_EQ(countNonEmptyMapValues(jsonLiteral(R"({"a":"","b":" ","c":0,"d":false,"e":[],"f":{},"g":null,"h":"x"})")), 3);
  EXPECT_EQ(countNonEmptyMapValues(nullptr), 0);
  EXPECT_EQ(safeClientId(jsonLiteral("{}"), jsonLiteral("{}")), "zenk");
  // A blank client id is treated as missing, so the room key from the second argument is used
  // before the fixed default.
  EXPECT_EQ(safeClientId(jsonLiteral(R"({"clientId":" "})"), jsonLiteral(R"({"roomKey":"a:b:c"})")), "a:b:c");
  EXPECT_EQ(safeClientId(jsonLiteral(R"({"clientId":"c1"})"), jsonLiteral(R"({"roomKey":"a:b:c"})")), "c1");
  EXPECT_EQ(stringOr(nullptr, "fb"), "fb");
  EXPECT_EQ(stringOr(" ", "fb"), "fb");
  EXPECT_EQ(stringOr(" x ", "fb"), "x");
}

}  // namespace
}  // namespace rerev::dif
