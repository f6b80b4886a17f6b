// Identity keys, legacy ids, room-key fields and JSON columns.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/digest.h"
#include "common/line_range.h"
#include "db/handle.h"
#include "db/identity.h"
#include "db/json_column.h"
#include "db/json_value.h"
#include "db/room_key.h"

namespace rerev::db {
namespace {

TEST(IdentityKey, HashesTheJoinedTextForms) {
  EXPECT_EQ(identityKey({}), md5Hex(""));
  EXPECT_EQ(identityKey({"a", nullptr}), md5Hex("a\x1f"));
  EXPECT_EQ(identityKey({"room", 42, true, false}), md5Hex("room\x1f" "42\x1f" "true\x1f" "false"));
  EXPECT_EQ(identityKey({int64_t{-7}, 1.5, std::string("x")}), md5Hex("-7\x1f" "1.5\x1fx"));
  EXPECT_EQ(identityKey({IdentityPart(), ""}), md5Hex("\x1f"));
  EXPECT_EQ(identityKey({"a"}).size(), 32u);
}

TEST(LegacyId, IsTheFirstFifteenHexDigits) {
  std::string key = identityKey({"alice:api:main", "src/a.ts"});
  int64_t expected = std::stoll(key.substr(0, 15), nullptr, 16);
  EXPECT_EQ(legacyId({"alice:api:main", "src/a.ts"}), expected);
  for (int i = 0; i < 200; ++i) {
    int64_t id = legacyId({"part", i});
    EXPECT_GE(id, 0);
    EXPECT_LT(id, int64_t{1} << 60);
  }
}

TEST(RoomKey, Fields) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"alice:api:main", "alice:api", "main"},
      {"alice:api:feature:x", "alice:api", "feature:x"},
      {"alice::main", "alice:", "main"},
      {"alice:api", "alice:api", ""},
      {"solo", "solo", ""},
      {"", "", ""},
      {"a:b:", "a:b", ""},
  };
  for (const auto& [room, repo, branch] : cases) {
    EXPECT_EQ(repoKeyFromRoom(room), repo) << room;
    EXPECT_EQ(sourceBranchFromRoom(room), branch) << room;
  }
}

TEST(JsonColumn, DecodesEveryForm) {
  auto text = decodeJsonValue(Value(R"({"a":[1,2.5],"b":"x"})"));
  ASSERT_TRUE(text);
  EXPECT_TRUE((*text)["a"][0].is_number_float());  // free JSON holds float64
  EXPECT_EQ((*text)["b"], "x");
  auto blob = decodeJsonValue(Value(Blob{"[true]"}));
  ASSERT_TRUE(blob);
  EXPECT_EQ(*blob, json::Value::array({true}));
  auto number = decodeJsonValue(Value(int64_t{7}));
  ASSERT_TRUE(number);
  EXPECT_EQ(number->get<double>(), 7.0);
  auto padded = decodeJsonValue(Value("  {\"k\":1}\n"));
  ASSERT_TRUE(padded);
}

TEST(JsonColumn, FailuresHaveTheirTexts) {
  EXPECT_EQ(decodeJsonValue(Value()).error().text(), "nil JSON value");
  EXPECT_EQ(decodeJsonValue(Value("  \t")).error().text(), "empty JSON payload");
  EXPECT_EQ(decodeJsonValue(Value(Blob{""})).error().text(), "empty JSON payload");
  EXPECT_FALSE(decodeJsonValue(Value("{nope")));
}

TEST(JsonColumn, TypedTargets) {
  std::optional<std::vector<LineRange>> ranges;
  ASSERT_TRUE(decodeJsonColumn(Value("null"), ranges));
  EXPECT_FALSE(ranges.has_value());  // null leaves no list
  ASSERT_TRUE(decodeJsonColumn(Value(R"([{"start":1,"end":3}])"), ranges));
  ASSERT_TRUE(ranges.has_value());
  EXPECT_EQ(*ranges, (std::vector<LineRange>{{1, 3}}));
  EXPECT_FALSE(decodeJsonColumn(Value(R"([{"start":1.5,"end":3}])"), ranges));
  EXPECT_FALSE(decodeJsonColumn(Value(R"({"start":1})"), ranges));
}

TEST(JsonColumn, EncodesLikeGo) {
  EXPECT_EQ(*encodeJson(json::Value()), "null");
  EXPECT_EQ(*encodeJson(json::Value::parse(R"({"b":1,"a":"<x>"})")), R"({"a":"\u003cx\u003e","b":1})");
  EXPECT_FALSE(encodeJson(json::Value(std::nan(""))));
}

}  // namespace
}  // namespace rerev::db
