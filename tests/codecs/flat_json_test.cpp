#include "codecs/flat_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>

#include "common/json.h"
#include "codecs/json_equality.h"

namespace rerev::codecs {
namespace {

std::string written(std::string_view text) {
  auto doc = FlatJson::parse(text);
  EXPECT_TRUE(doc) << text;
  std::string out;
  json::Writer w(out, 2);
  FlatJson::write(doc->root(), w);
  return out;
}

TEST(FlatJson, WritesAsTheValueWriter) {
  const char* cases[] = {
      "null",
      "[]",
      "{}",
      R"({"b":[1,{"z":{},"a":[]}],"a":"<&>\u2028","c":-0,"d":1.0,"e":1e21,"f":0.000001,"g":1e-7})",
      R"({"k":1,"k":{"x":2},"j":[true,false,null]})",  // a repeated key keeps its last value
      R"([9223372036854775807,9223372036854775808,18446744073709551615,-9223372036854775808,-9223372036854775809])",
      "\"\\ud800 \xff\"",  // a lone surrogate and invalid UTF-8 become U+FFFD
      R"({"\u00e9":1,"é":2,"":3,"B":4,"a":5})",
  };
  for (const char* text : cases) {
    auto v = json::parseKeepingDigits(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(written(text), json::encodeIndent(*v).value()) << text;
  }
}

TEST(FlatJson, EqualityIsSameValue) {
  // Pairs of texts whose json::Value forms (digits kept) are the same value or not; the
  // flat trees must agree, both ways round.
  const char* texts[] = {
      "null", "true", "false", "0", "-0", "0.0", "1", "1.0", "1e0", "-1", "-1.0",
      "9223372036854775807", "9223372036854775808", "9.223372036854775807e18", "18446744073709551615",
      "-9223372036854775808", "1.8446744073709552e19", "-1e300", "9007199254740993", "9007199254740992",
      "9007199254740992.0", "1e2", "100", "\"1\"", "\"\"", "\"a\"", "[]", "[1]", "[1.0]",
      "[1,2]", "[2,1]", "{}", R"({"a":1})", R"({"a":1.0})", R"({"b":1})", R"({"a":1,"b":2})", R"({"b":2,"a":1})",
      R"({"a":2,"a":1})", R"({"a":[{}]})", R"({"a":[{"x":null}]})", "[[]]", "[{}]",
      "123456789012345678901234567890", "123456789012345678901234567891", "1.23456789012345678901234567890e29",
      "0.1", "0.1000000000000000055511",
  };
  for (const char* a : texts) {
    for (const char* b : texts) {
      auto va = json::parseKeepingDigits(a).value();
      auto vb = json::parseKeepingDigits(b).value();
      auto fa = FlatJson::parse(a).value();
      auto fb = FlatJson::parse(b).value();
      bool want = sameValue(va, vb);
      EXPECT_EQ(FlatJson::equal(fa.root(), fb.root()), want) << a << " vs " << b;
      if (want) {
        EXPECT_EQ(fa.root().hash(), fb.root().hash()) << a << " vs " << b;
      }
    }
  }
  // A missing value is a null.
  auto n = FlatJson::parse("null").value();
  EXPECT_TRUE(FlatJson::equal(FlatJson::Ref{}, n.root()));
  EXPECT_FALSE(FlatJson::equal(FlatJson::Ref{}, FlatJson::parse("0").value().root()));
}

TEST(FlatJson, LargeObjectsSortLikeTheValueTree) {
  // Keys with long shared prefixes, NULs (also trailing ones), repeated keys and the
  // empty key, in objects large enough for the word-wise sort.
  std::mt19937 rng(7);
  auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  const char* pieces[] = {"a", "b", "\\u0000", "\xc3\xa9", "node_modules/", "pkg-", "1", "10", "@scope/"};
  for (int round = 0; round < 200; ++round) {
    int n = 17 + pick(300);
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) {
      if (!keys.empty() && pick(8) == 0) {
        keys.push_back(keys[static_cast<size_t>(pick(static_cast<int>(keys.size())))]);  // repeated
        continue;
      }
      std::string k = pick(2) ? "node_modules/" : "";
      int parts = pick(6);
      for (int p = 0; p < parts; ++p) k += pieces[pick(std::size(pieces))];
      keys.push_back(k);
    }
    std::string text = "{";
    for (size_t i = 0; i < keys.size(); ++i) text += (i ? ",\"" : "\"") + keys[i] + "\":" + std::to_string(i);
    text += "}";
    auto v = json::parse(text);
    ASSERT_TRUE(v);
    ASSERT_EQ(written(text), json::encodeIndent(*v).value()) << text;
    // The same members in another order are the same value, with the same hash.
    std::string shuffled = "{";
    bool first = true;
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto it = v->begin(); it != v->end(); ++it) kept.emplace_back(it.key(), it.value().dump());
    std::shuffle(kept.begin(), kept.end(), rng);
    for (const auto& [k, val] : kept) {
      shuffled += (first ? "" : ",") + json::encode(json::Value(k)).value() + ":" + val;
      first = false;
    }
    shuffled += "}";
    auto a = FlatJson::parse(text).value();
    auto b = FlatJson::parse(shuffled).value();
    EXPECT_EQ(a.root().hash(), b.root().hash()) << text;
    EXPECT_TRUE(FlatJson::equal(a.root(), b.root())) << text;
  }
}

TEST(FlatJson, ParseErrorsAreTheReaders) {
  for (const char* text : {"", "{", R"({"a":})", "[1,]", "1 2", "1e999"}) {
    auto f = FlatJson::parse(text);
    auto v = json::parse(text);
    ASSERT_FALSE(f) << text;
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(f.error().text(), v.error().text()) << text;
  }
}

TEST(FlatJson, DeepNestingNeedsNoNativeRecursion) {
  std::string deep = std::string(9000, '[') + "1" + std::string(9000, ']');
  std::string deeper = std::string(9000, '[') + "2" + std::string(9000, ']');
  auto a = FlatJson::parse(deep).value();
  auto b = FlatJson::parse(deeper).value();
  EXPECT_TRUE(FlatJson::equal(a.root(), FlatJson::parse(deep).value().root()));
  EXPECT_FALSE(FlatJson::equal(a.root(), b.root()));
  std::string out;
  json::Writer w(out);
  FlatJson::write(a.root(), w);
  EXPECT_EQ(out, deep);
}

}  // namespace
}  // namespace rerev::codecs
