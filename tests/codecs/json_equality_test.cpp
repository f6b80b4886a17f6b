/*
 * Pins down when two JSON values count as the same. Numbers are judged by the decimal form they
 * are written in, whatever type holds them, and containers by their contents, with member order
 * ignored but element order kept. The first test compares whole values through sameValue; the
 * second takes JsonNumber directly and ties sameNumber to numberHash.
 */
#include "codecs/json_equality.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace rerev::codecs {
namespace {

TEST(JsonEquality, NumbersAreTheSameWhenWrittenTheSame) {
  struct Case {
    json::Value a, b;
    bool same;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Converting both sides to double would not do: 9007199254740993 is 2^53 + 1 and would round to
  // 9007199254740992.0, making two different numbers equal. Likewise -1 and 18446744073709551615
  // share their 64 bits but not their value.
  const Case cases[] = {
      {1, 1.0, true},
      {100, 1e2, true},
      {0, 0.0, true},
      {0, -0.0, false},  // written -0
      {-0.0, -0.0, true},
      {0.1, 0.1, true},
      {int64_t{-1}, uint64_t{18446744073709551615ULL}, false},
      {uint64_t{5}, int64_t{5}, true},
      {int64_t{9007199254740993}, 9007199254740992.0, false},
      {int64_t{9007199254740992}, 9007199254740992.0, true},
      {int64_t{9223372036854775807}, 9223372036854775808.0, false},
      {uint64_t{1152921504606846976ULL}, 1152921504606846976.0, false},  // the float is written 1152921504606847000
      {nan, nan, true},
      {inf, inf, true},
      {inf, -inf, false},
      {1, "1", false},
      {nullptr, false, false},
      {json::Value::object(), json::Value::array(), false},
      {json::Value{{"a", 1}, {"b", {1, 2.0}}}, json::Value{{"b", {1.0, 2}}, {"a", 1.0}}, true},
      {json::Value{{"a", 1}}, json::Value{{"a", 1}, {"b", nullptr}}, false},
      {json::Value{1, 2}, json::Value{2, 1}, false},
  };
  for (const auto& c : cases) {
    // Checked in both orders, since the answer must not depend on which side holds which type.
    EXPECT_EQ(sameValue(c.a, c.b), c.same) << c.a.dump() << " vs " << c.b.dump();
    EXPECT_EQ(sameValue(c.b, c.a), c.same) << c.b.dump() << " vs " << c.a.dump();
  }
}

TEST(JsonEquality, SameNumbersHashAlike) {
  // After the kind come the signed, unsigned, floating and text fields; each entry fills the one
  // its kind names.
  const JsonNumber same[][2] = {
      {{JsonNumber::Kind::kInt, 1}, {JsonNumber::Kind::kFloat, 0, 0, 1.0}},
      {{JsonNumber::Kind::kInt, 7}, {JsonNumber::Kind::kUint, 0, 7}},
      {{JsonNumber::Kind::kFloat, 0, 0, 1e21}, {JsonNumber::Kind::kFloat, 0, 0, 1e21}},
      {{JsonNumber::Kind::kInt, 0}, {JsonNumber::Kind::kFloat, 0, 0, 0.0}},
      {{JsonNumber::Kind::kInt, 120000}, {JsonNumber::Kind::kFloat, 0, 0, 1.2e5}},
      {{JsonNumber::Kind::kInt, -30}, {JsonNumber::Kind::kFloat, 0, 0, -30.0}},
      {{JsonNumber::Kind::kInt, 1000}, {JsonNumber::Kind::kText, 0, 0, 0, "1e3"}},
      {{JsonNumber::Kind::kInt, std::numeric_limits<int64_t>::min()},
       {JsonNumber::Kind::kText, 0, 0, 0, "-9223372036854775808"}},
      {{JsonNumber::Kind::kUint, 0, 18446744073709551615ULL}, {JsonNumber::Kind::kText, 0, 0, 0, "18446744073709551615"}},
      {{JsonNumber::Kind::kUint, 0, 10000000000000000000ULL}, {JsonNumber::Kind::kText, 0, 0, 0, "1e19"}},
  };
  for (const auto& p : same) {
    EXPECT_TRUE(sameNumber(p[0], p[1]));
    // Equal numbers with different hashes would be missed by a hash lookup.
    EXPECT_EQ(numberHash(p[0]), numberHash(p[1]));
  }
}

}  // namespace
}  // namespace rerev::codecs
