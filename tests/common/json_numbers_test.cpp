// Numbers through the JSON layer: read from their text with correct rounding, refused
// beyond the float64 range, written with their shortest digits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/json_tokens.h"
#include "common/number_text.h"
#include "common/record.h"
#include "common/record_stream.h"

namespace rerev::json {
namespace {

uint64_t bitsOf(double d) {
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return u;
}

// Each literal is read as the double nearest to it, every time.
TEST(JsonNumbers, ReadWithCorrectRounding) {
  struct Case {
    const char* in;
    double want;
  } cases[] = {
      {"2.2250738585052015e-338", 0.0},  // below the smallest subnormal
      {"2.2250738585072014e-308", 2.2250738585072014e-308},
      {"1e-310", 1e-310},
      {"0e-200", 0.0},
      {"0e308", 0.0},
      {"0.00000000000000000000000000", 0.0},
      {"1.0000000000000000000e-330", 0.0},
      {"1.0000000000000000000e-320", 1e-320},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"4.9406564584124654e-324", 5e-324},
      {"2.5e-324", 5e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1.7976931348623158e308", 1.7976931348623157e308},
      {"9007199254740993.0", 9007199254740992.0},
      {"0.1", 0.1},
      {"-2.5E+3", -2500.0},
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775808.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 3; ++round) {
      auto v = parse(c.in);
      ASSERT_TRUE(v) << c.in << ": " << v.error().text();
      ASSERT_TRUE(v->is_number_float()) << c.in;
      EXPECT_EQ(bitsOf(v->get<double>()), bitsOf(c.want)) << c.in << " read as " << v->get<double>();
    }
  }
}

// Integers keep their kind: signed up to INT64_MAX, unsigned above it, float beyond.
TEST(JsonNumbers, IntegerKinds) {
  auto v = parse("[0,-1,9223372036854775807,-9223372036854775808,9223372036854775808,18446744073709551615]");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)[0].is_number_integer() && !(*v)[0].is_number_unsigned());
  EXPECT_EQ((*v)[1].get<int64_t>(), -1);
  EXPECT_EQ((*v)[2].get<int64_t>(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ((*v)[3].get<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_TRUE((*v)[4].is_number_unsigned());
  EXPECT_EQ((*v)[5].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
}

// A number beyond the float64 range never becomes infinity or NaN: a value tree refuses
// the text wherever the number is. The text is sound JSON all the same, so a sink that
// only checks it (the params of a method that reads none) takes it.
// A token scan passes numbers beyond the float range over as sound JSON, however many a
// text holds, but a literal that only begins like a number stays a syntax error.
TEST(JsonNumbers, ScansTakeManyNumbersBeyondRangeAndRefuseMalformedOnes) {
  std::string many = "[";
  for (int i = 0; i < 5000; ++i) many += i % 2 == 0 ? "1e400," : "-17e999,\"1e999\",";
  many += "2e400]";
  DiscardSink discard;
  EXPECT_TRUE(scan(many, discard));
  for (const char* text : {"[1e400-]", "[0123e400]", "[1e400.5]", "{\"a\":1e400x}"}) {
    DiscardSink sink;
    auto st = scan(text, sink);
    ASSERT_FALSE(st) << text;
    EXPECT_TRUE(st.error().is(ErrorKind::kJsonSyntax)) << text;
  }
}

TEST(JsonNumbers, OutOfRangeIsRefused) {
  const char* cases[] = {
      "2e308",
      "1.8e308",
      "1.7976931348623159e308",
      "-1.7976931348623159e308",
      "9e308",
      "14e308",
      "1e309",
      "1e400",
      R"({"x":2e308})",
      R"({"jsonrpc":"2.0","id":1.8e308,"method":"daemon.health"})",
      R"({"jsonrpc":"2.0","id":1,"method":"x","params":{"a":[1,2e308]}})",
  };
  for (const char* text : cases) {
    auto v = parse(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().text(), "number beyond the range of a 64-bit float") << text;
    EXPECT_TRUE(v.error().is(ErrorKind::kJsonSyntax));
    DiscardSink discard;
    EXPECT_TRUE(scan(text, discard)) << text;
  }
}

TEST(JsonNumbers, NegativeZeroIsTheFloat) {
  auto v = parse("-0");
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->is_number_float());
  EXPECT_TRUE(std::signbit(v->get<double>()));
  auto list = parse("[-0.0,-0,0]");
  ASSERT_TRUE(list);
  EXPECT_EQ(encode(*list).value(), "[-0,-0,0]");
  auto again = parse(encode(*list).value());
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::signbit((*again)[0].get<double>()));
  EXPECT_TRUE(std::signbit((*again)[1].get<double>()));
}

struct Numbers {
  int64_t i = 5;
  uint32_t u = 5;
  double d = 5;
  Value free;
  static constexpr auto fields() {
    using R = Numbers;
    return json::Fields{field("i", &R::i), field("u", &R::u), field("d", &R::d), field("free", &R::free)};
  }
};

// As an integer member -0 is 0 (the literal is read as an integer there); as a float
// it keeps its sign. Both decoders agree.
TEST(JsonNumbers, NegativeZeroInRecords) {
  const char* text = R"({"i":-0,"u":-0,"d":-0,"free":-0})";
  Numbers streamed;
  ASSERT_TRUE(decodeInto(text, streamed));
  Numbers built;
  ASSERT_TRUE(fromValue(parse(text).value(), built));
  for (const Numbers* n : {&streamed, &built}) {
    EXPECT_EQ(n->i, 0);
    EXPECT_EQ(n->u, 0u);
    EXPECT_TRUE(std::signbit(n->d));
    EXPECT_EQ(toText(*n).value(), R"({"i":0,"u":0,"d":-0,"free":-0})");
  }
  auto st = decode<Numbers>(R"({"i":1.5})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "i: expected a 64-bit integer, found the number 1.5");
  // With a fraction or an exponent, negative zero is no integer either.
  for (const char* text : {R"({"i":-0.0})", R"({"u":-0e0})", R"({"i":-0E+1})"}) {
    Numbers n;
    EXPECT_FALSE(decodeInto(text, n)) << text;
  }
}

// In a record, a number beyond the float64 range fails the member that reads it as a
// value of the wrong type (the first such member in text order), skipped members take
// it, and the rest of the text is read: a syntax error after it still wins.
TEST(JsonNumbers, OutOfRangeFailsOnlyTheMembersThatReadIt) {
  struct Case {
    const char* text;
    const char* error;  // empty: decodes
  } cases[] = {
      {R"({"other":1e400,"more":[-2e999,{"x":1.8e308}],"i":7})", ""},
      {R"({"i":1e400})", "i: expected a 64-bit integer, found the number 1e400"},
      {R"({"u":-1e400})", "u: expected an unsigned 32-bit integer, found the number -1e400"},
      {R"({"d":1.8e308})", "d: the number 1.8e308 is beyond the range of a 64-bit float"},
      {R"({"free":1e309})", "free: the number 1e309 is beyond the range of a 64-bit float"},
      {R"({"free":{"a":[1,1e309]}})", "free: the number 1e309 is beyond the range of a 64-bit float"},
      {R"({"d":1e400,"i":1.5})", "d: the number 1e400 is beyond the range of a 64-bit float"},
      {R"({"i":1e400,"d":2})", "i: expected a 64-bit integer, found the number 1e400"},
      {R"({"i":1e400,"d":})", "expected a JSON value at offset 15, found '}'"},
  };
  for (const auto& c : cases) {
    Numbers n;
    Status st = decodeInto(c.text, n);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(st) << c.text << ": " << st.error().text();
      EXPECT_EQ(n.i, 7) << c.text;
    } else {
      ASSERT_FALSE(st) << c.text;
      EXPECT_EQ(st.error().text(), c.error) << c.text;
    }
  }
}

TEST(JsonNumbers, FloatsWrittenWithShortestDigitsInPlainOrExponentForm) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {12345678901234567890.0, "12345678901234567000"},
      {9007199254740993.0 * 2, "18014398509481984"},
      {1e20, "100000000000000000000"},
      {123456789012345678e2, "12345678901234567000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.2345678901234568e-5, "0.000012345678901234568"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {-0.5, "-0.5"},
      {100.25, "100.25"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1e-320, "1e-320"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-0.0, "-0"},
      {0.0, "0"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(appendFloat(out, c.in));
    EXPECT_EQ(out, c.want) << c.in;
    // What is written reads back as the same double.
    auto back = parse(out);
    ASSERT_TRUE(back) << out;
    EXPECT_EQ(bitsOf(back->get<double>()), bitsOf(c.in)) << out;
  }
  // Through free JSON, where numbers are float64.
  struct Holder {
    Value v;
    static constexpr auto fields() { return json::Fields{field("v", &Holder::v)}; }
  };
  auto h = decode<Holder>(R"({"v":12345678901234567890})");
  ASSERT_TRUE(h);
  EXPECT_EQ(toText(*h).value(), R"({"v":12345678901234567000})");
}

}  // namespace
}  // namespace rerev::json

namespace rerev::json {
namespace {

TEST(JsonDepth, NestingDepthAndTheStoredLimit) {
  EXPECT_EQ(nestingDepth(Value(1)), 0);
  EXPECT_EQ(nestingDepth(parse("[]").value()), 1);
  EXPECT_EQ(nestingDepth(parse(R"({"a":[1,{"b":[]}],"c":{}})").value()), 4);
  std::string deep = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  Value v = parse(deep).value();
  EXPECT_EQ(nestingDepth(v), kMaxDepth);
  auto st = checkStoredDepth(v);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: value nested 10000 levels deep cannot be stored (at most 9936)");
  Value ok = parse(std::string(kMaxStoredDepth, '[') + std::string(kMaxStoredDepth, ']')).value();
  EXPECT_TRUE(checkStoredDepth(ok));
  std::vector<Value> list;
  list.push_back(std::move(ok));
  EXPECT_FALSE(checkStoredDepth(list));  // the list adds a level
}

}  // namespace
}  // namespace rerev::json

namespace rerev {
namespace {

// Numbers compared by their exact decimal value, whatever their spelling.
TEST(NumberText, DecimalKeys) {
  struct Row {
    const char* a;
    const char* b;
    bool same;
  } rows[] = {
      {"100", "1e2", true},
      {"1.50", "15e-1", true},
      {"+0.5", ".5", true},
      {"1_000", "1000", true},
      {"5.", "5", true},
      {"-0", "0", false},
      {"-0.0", "-0", true},
      {"123456789012345678901234567890", "123456789012345678901234567891", false},
      {"123456789012345678901234567890", "1.2345678901234567890123456789e29", true},
      {"0x1F", "31", false},  // not decimal: a key of its own
      {"1e", "1", false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(decimalKey(r.a) == decimalKey(r.b), r.same) << r.a << " " << r.b;
  }
}

TEST(NumberText, OnlyNumbersNoDoubleHoldsKeepTheirText) {
  EXPECT_FALSE(needsOwnText(1.5, "1.50"));
  EXPECT_FALSE(needsOwnText(100, "1E2"));
  EXPECT_FALSE(needsOwnText(0.1, "0.1"));
  EXPECT_TRUE(needsOwnText(1.2345678901234568e29, "123456789012345678901234567890"));
  EXPECT_TRUE(needsOwnText(0.1, "0.1000000000000000055511"));
  EXPECT_TRUE(needsOwnText(9007199254740992.0, "9007199254740993.0"));
  auto v = json::parseKeepingDigits(R"({"big":123456789012345678901234567890,"f":2.5,"i":7,"e":1e400})");
  ASSERT_FALSE(v);  // beyond the float64 range is still refused
  v = json::parseKeepingDigits(R"({"big":123456789012345678901234567890,"f":2.50,"i":7})");
  ASSERT_TRUE(v);
  std::string_view text;
  EXPECT_TRUE(json::literalNumberText((*v)["big"], text));
  EXPECT_EQ(text, "123456789012345678901234567890");
  EXPECT_TRUE((*v)["f"].is_number_float());
  EXPECT_TRUE((*v)["i"].is_number_integer());
  EXPECT_EQ(json::encode(*v).value(), R"({"big":123456789012345678901234567890,"f":2.5,"i":7})");
  EXPECT_EQ(json::encodeIndent(*v).value(), "{\n  \"big\": 123456789012345678901234567890,\n  \"f\": 2.5,\n  \"i\": 7\n}");
}

}  // namespace
}  // namespace rerev
