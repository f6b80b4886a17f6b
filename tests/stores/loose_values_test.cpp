/*
 * Checks the text form of loosely typed JSON values: strings keep their spaces and gain no quotes,
 * null becomes empty, and an array becomes compact JSON.
 */
#include "stores/loose_values.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace rerev {
namespace {

TEST(LooseValues, StringValueGivesEachKindItsTextForm) {
  struct Case {
    json::Value v;
    std::string want;
  } cases[] = {
      {json::Value(nullptr), ""},
      {json::Value(" a "), " a "},
      {json::Value(true), "true"},
      {json::Value(int64_t{-7}), "-7"},
      {json::Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {json::Value(1.5), "1.5"},
      {json::Value::array({1, "x"}), "[1,\"x\"]"},
  };
  // The unsigned case is the largest 64-bit value; a detour through a signed integer would print
  // -1.
  for (const auto& c : cases) EXPECT_EQ(stringValue(c.v), c.want) << c.v.dump();
  EXPECT_EQ(stringValue(nullptr), "");
}

}  // namespace
}  // namespace rerev
