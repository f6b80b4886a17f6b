/*
 * Pins down the JSON text that goes out and comes in: the escapes and number forms written, the
 * values and exact error messages read, and the mapping between JSON objects and C++ records. Many
 * tests run a table of cases and compare with literal text, so a reworded message or a shifted
 * offset fails here. The record structs each carry a static fields() table, which serves decode
 * and decodeInto from text, fromValue from a parsed tree, and toText for writing. The tests share
 * no state; each builds its own values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json.h"
#include "common/record.h"
#include "common/record_stream.h"

namespace rerev::json {
namespace {

// Uses EXPECT because the fatal ASSERT macros need a void function. A failed encode is reported
// here and returns an empty string, so the caller's comparison fails as well.
std::string enc(const Value& v) {
  auto t = encode(v);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().text());
  return t ? *t : "";
}

TEST(JsonWriter, EscapesLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x08\x0c\x1f", 4), R"("\u0001\u0008\u000c\u001f")"},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")"},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"trunc\xe2\x82", R"("trunc\ufffd\ufffd")"},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enc(Value(c.in)), c.want) << c.in;
    // The size includes both quotes and the escapes: the three bytes newline, return and tab
    // measure 8.
    EXPECT_EQ(quotedSize(c.in), c.want.size()) << c.in;  // measured without writing
  }
}

// Plain digits are used from 1e-6 up to but not including 1e21, and the exponent form outside
// that. Digits are the shortest that identify the double, padded with zeros: 1152921504606846976
// is written 1152921504606847000. The literal 9007199254740993.0 is already 9007199254740992 as a
// double, before the writer sees it.
TEST(JsonWriter, FloatFormsLikeGo) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {1.0, "1"},          {-0.0, "-0"},          {0.0, "0"},           {1.5, "1.5"},
      {0.1, "0.1"},        {1e20, "100000000000000000000"},              {1e21, "1e+21"},
      {1e-6, "0.000001"},  {1e-7, "1e-7"},        {1.5e-10, "1.5e-10"}, {123456789.125, "123456789.125"},
      {9007199254740993.0, "9007199254740992"},  {-2.5e300, "-2.5e+300"}, {5e-324, "5e-324"},
      {1152921504606846976.0, "1152921504606847000"}, {12345678901234567890.0, "12345678901234567000"},
      {-1.2345678901234567e20, "-123456789012345670000"}, {0.000123, "0.000123"}, {-0.5, "-0.5"},
      {100.25, "100.25"}, {123456789012.5, "123456789012.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(enc(Value(c.in)), c.want) << c.in;
}

TEST(JsonWriter, NonFiniteIsAnError) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    // JSON has no spelling for these values. The number sits inside an object, so the error has to
    // come up through the enclosing value instead of leaving partial text behind as a success.
    Value v = Value::object();
    v["x"] = d;
    EXPECT_FALSE(encode(v).has_value());
  }
}

TEST(JsonWriter, MapsInByteOrderAndIndentForm) {
  // Members are added as b, a, é, Z but come out by byte value: Z (5a), a (61), b (62), é (c3).
  Value v = Value::object();
  v["b"] = 1;
  v["a"] = Value::array({1, "x", Value::object()});
  v["\xc3\xa9"] = Value::array();
  v["Z"] = nullptr;
  EXPECT_EQ(enc(v), R"({"Z":null,"a":[1,"x",{}],"b":1,"é":[]})");
  // Each level indents by two spaces, while empty objects and arrays stay closed on one line.
  auto ind = encodeIndent(v);
  ASSERT_TRUE(ind);
  EXPECT_EQ(*ind, "{\n  \"Z\": null,\n  \"a\": [\n    1,\n    \"x\",\n    {}\n  ],\n  \"b\": 1,\n  \"é\": []\n}");
}

// Offsets count bytes from zero and point at the offending byte: in [1,] the bracket is at 3. Text
// that merely stops early, such as nul, gets the "ends before" message without an offset. A
// repeated key is no error; the last value stays.
TEST(JsonReader, ValuesAndErrors) {
  struct Case {
    // A view with an explicit length, because two cases hold a NUL byte. As a C string, the one
    // starting with {} would end at the NUL and pass as a complete object.
    std::string_view in;
    bool ok;
    const char* reencoded;  // or the error text
  } cases[] = {
      {" {\"a\":[1,2.5,true,null,\"x\"]} ", true, R"({"a":[1,2.5,true,null,"x"]})"},
      {"18446744073709551615", true, "18446744073709551615"},
      {"1e400", false, "number beyond the range of a 64-bit float"},
      {"", false, "empty JSON text"},
      {"   ", false, "empty JSON text"},
      {"{\"a\":", false, "JSON text ends before its value is complete"},
      {"nul", false, "JSON text ends before its value is complete"},
      {"1 2", false, "unexpected '2' at offset 2 after a complete JSON value"},
      {"{} {}", false, "unexpected '{' at offset 3 after a complete JSON value"},
      {std::string_view("{}\0x", 4), false, "unexpected '\\x00' at offset 2 after a complete JSON value"},
      {std::string_view("1 \0", 3), false, "unexpected '\\x00' at offset 2 after a complete JSON value"},
      {"x", false, "expected a JSON value at offset 0, found 'x'"},
      {"[1,]", false, "expected a JSON value at offset 3, found ']'"},
      {"{1:2}", false, "expected an object key string at offset 1, found '1'"},
      {"{\"a\" 1}", false, "expected ':' after an object key at offset 5, found '1'"},
      {"{\"a\":1 \"b\":2}", false, "expected ',' or '}' after an object member at offset 7, found '\"'"},
      {"[1 2]", false, "expected ',' or ']' after an array element at offset 3, found '2'"},
      {"\"a\\x\"", false, "invalid escape sequence in a string at offset 2"},
      {"\"a\x01\"", false, "control character '\\x01' inside a string at offset 2"},
      {"1.x", false, "expected a digit after the decimal point at offset 2, found 'x'"},
      {"1ex", false, "expected a digit in the exponent at offset 2, found 'x'"},
      {"\"\\ud83d\\ude00\"", true, "\"\xf0\x9f\x98\x80\""},
      {"{\"k\":1,\"k\":2}", true, R"({"k":2})"},
      {"\"a\xff\"", true, "\"a\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    // Has to be fatal: the branches below read either the value or the error, and only one of them
    // exists.
    ASSERT_EQ(v.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(enc(*v), c.reencoded) << c.in;
    } else {
      EXPECT_EQ(v.error().text(), c.reencoded) << c.in;
      // Holds for the out-of-range number too, although its grammar is fine.
      EXPECT_TRUE(v.error().is(ErrorKind::kJsonSyntax));
    }
  }
}

TEST(JsonReader, ReplacementOfInvalidBytesInsideStrings) {
  auto v = parse("\"\xff\"");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->get<std::string>(), "\xef\xbf\xbd");
}

TEST(JsonReader, DepthCap) {
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  auto v = parse(ok);
  ASSERT_TRUE(v) << v.error().text();
  // Equal length shows that no level was lost: 10000 opening and 10000 closing brackets.
  EXPECT_EQ(enc(*v).size(), ok.size());

  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  auto bad = parse(deep);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "JSON nested deeper than 10000 levels");

  // These brackets are also never closed, so only the refusal is checked, not which error is
  // given. A reader that recursed once per bracket could exhaust the stack here.
  std::string huge(1000000, '[');
  EXPECT_FALSE(parse(huge));
}

// The span covers the value's own bytes without the white space around it, and keeps a spelling
// such as 1.50e3 that the parsed number loses. The key matches in any letter case, only at the top
// level, and the last match counts.
TEST(JsonReader, MemberSpanIsVerbatim) {
  struct Case {
    std::string text;
    // Needed beside the span: a member whose value is null is present, while an absent one has an
    // empty span.
    bool present;
    std::string span;
  } cases[] = {
      {R"({"id":1,"params": {"a" : [1, 2]} ,"x":2})", true, R"({"a" : [1, 2]})"},
      {R"({"params":null})", true, "null"},
      {R"({"Params":"x"})", true, R"("x")"},
      {R"({"params":1.50e3})", true, "1.50e3"},
      {R"({"params":1,"params":[true]})", true, "[true]"},
      {R"({"a":{"params":1}})", false, ""},
      {R"({"method":"x"})", false, ""},
  };
  for (const auto& c : cases) {
    MemberSpan span;
    auto v = parseWithSpan(c.text, "params", &span);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(span.present, c.present) << c.text;
    // The span is resolved against the same text that was parsed.
    EXPECT_EQ(std::string(span.of(c.text)), c.span) << c.text;
  }
}

struct Inner {
  int64_t n = 0;
  static constexpr auto fields() { return json::Fields{field("n", &Inner::n)}; }
};

// Embedded in Sample with kEmbed, so its key is read and written at the outer object's level, not
// under "base".
struct Base {
  std::string databaseUrl;
  static constexpr auto fields() { return json::Fields{field("databaseUrl", &Base::databaseUrl)}; }
};

struct Sample {
  std::string name;
  int64_t count = 0;
  int small = 0;
  double ratio = 0;
  bool flag = false;
  std::vector<std::string> tags;
  // Has three states: unset is written as null because the field lacks kOmitEmpty, an empty list
  // as [], and a filled list as its elements.
  std::optional<std::vector<int64_t>> maybe;
  // With kOmitEmpty on an optional, only the unset state is left out; a set false is still
  // written.
  std::optional<bool> given;
  std::optional<Inner> inner;
  std::map<std::string, Value> extra;
  Base base;
  std::string omitted;
  static constexpr auto fields() {
    using R = Sample;
    // Members are written in the order of this table, not sorted by key, so moving an entry
    // changes the output text.
    return json::Fields{field("name", &R::name),      field("count", &R::count),   field("small", &R::small),
                        field("ratio", &R::ratio),    field("flag", &R::flag),     field("tags", &R::tags),
                        field("maybe", &R::maybe),    field("given", &R::given, kOmitEmpty),
                        field("inner", &R::inner, kOmitEmpty), field("extra", &R::extra, kOmitEmpty),
                        field("base", &R::base, kEmbed), field("omitted", &R::omitted, kOmitEmpty)};
  }
};

TEST(Records, LenientDecoding) {
  auto s = decode<Sample>(
      R"({"NAME":"a","count":3,"Ratio":2,"flag":true,"tags":null,"maybe":[],"unknown":{"x":1},
          "inner":{"N":9},"extra":{"big":9007199254740993},"DatabaseURL":"db","given":null})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->name, "a");
  EXPECT_EQ(s->count, 3);
  EXPECT_EQ(s->ratio, 2.0);
  EXPECT_TRUE(s->flag);
  // Null leaves a plain list empty, whereas the empty array below sets the optional, which would
  // be unset after null.
  EXPECT_TRUE(s->tags.empty());
  ASSERT_TRUE(s->maybe.has_value());
  EXPECT_TRUE(s->maybe->empty());
  EXPECT_FALSE(s->given.has_value());
  ASSERT_TRUE(s->inner.has_value());
  EXPECT_EQ(s->inner->n, 9);
  // Numbers in free values inside records become float64 even when spelled as integers. This one
  // is 2^53 + 1, which a double cannot hold exactly; parse alone keeps 18446744073709551615 as an
  // integer.
  EXPECT_TRUE(s->extra["big"].is_number_float());
  EXPECT_EQ(s->base.databaseUrl, "db");

  // Keys are taken in text order, each by its exact member else the case-folded one,
  // so of repeated spellings the last one counts.
  auto folded = decode<Sample>(R"({"name":"exact","Name":"fold"})");
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->name, "fold");
  // The exact spelling gets no priority of its own; it wins here only because it comes last.
  auto exact = decode<Sample>(R"({"Name":"fold","name":"exact"})");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->name, "exact");
}

// An integer member refuses a fraction or exponent even when the value is whole, so 3.0 and 1e3
// fail, and the message shows the value as 3 and 1000. The range cases are the first values past
// the limit: 2^63 for count and 2^31 for small. Nested members are named by a dotted path.
TEST(Records, DecodingFailures) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "empty JSON text"},
      {"[]", "expected an object, found an array"},
      {R"({"name":1})", "name: expected a string, found a number"},
      {R"({"count":3.0})", "count: expected a 64-bit integer, found the number 3"},
      {R"({"count":1e3})", "count: expected a 64-bit integer, found the number 1000"},
      {R"({"count":9223372036854775808})",
       "count: expected a 64-bit integer, found the number 9223372036854775808"},
      {R"({"small":2147483648})", "small: expected a 32-bit integer, found the number 2147483648"},
      {R"({"flag":"true"})", "flag: expected a boolean, found a string"},
      {R"({"tags":{}})", "tags: expected an array, found an object"},
      {R"({"inner":{"n":"x"}})", "inner.n: expected a 64-bit integer, found a string"},
  };
  for (const auto& c : cases) {
    auto s = decode<Sample>(c.in);
    ASSERT_FALSE(s) << c.in;
    EXPECT_EQ(s.error().text(), c.want) << c.in;
  }
  // The lowest 64-bit value, -2^63, is still in range.
  EXPECT_TRUE(decode<Sample>(R"({"count":-9223372036854775808})"));
  // Null in place of the whole record is accepted, unlike the array in the table above.
  EXPECT_TRUE(decode<Sample>("null"));
}

TEST(Records, OrderedEncodingWithOmitEmpty) {
  Sample s;
  s.name = "n";
  s.tags = {"a"};
  s.base.databaseUrl = "u";
  auto t = toText(s);
  ASSERT_TRUE(t);
  // The unset given and inner and the empty extra and omitted vanish, while maybe shows as null.
  EXPECT_EQ(*t, R"({"name":"n","count":0,"small":0,"ratio":0,"flag":false,"tags":["a"],"maybe":null,"databaseUrl":"u"})");
  s.maybe = std::vector<int64_t>{};
  s.given = false;
  s.inner = Inner{2};
  // Added before "a", yet written after it, since the map is sorted by key.
  s.extra["z"] = 1.5;
  s.extra["a"] = "<";
  t = toText(s);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t,
            R"({"name":"n","count":0,"small":0,"ratio":0,"flag":false,"tags":["a"],"maybe":[],"given":false,"inner":{"n":2},"extra":{"a":"\u003c","z":1.5},"databaseUrl":"u"})");
  // One number that cannot be written fails the whole record.
  s.ratio = std::nan("");
  EXPECT_FALSE(toText(s));
}

}  // namespace
}  // namespace rerev::json

namespace rerev::json {
namespace {

struct Free {
  Value payload;
  static constexpr auto fields() { return json::Fields{field("payload", &Free::payload)}; }
};

TEST(Records, DeepFreeValuesDecodeAndEncode) {
  // The outer object takes one level, so kMaxDepth - 1 arrays bring the text exactly to the limit.
  std::string text = "{\"payload\":" + std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']') + "}";
  auto f = decode<Free>(text);
  ASSERT_TRUE(f) << f.error().text();
  auto back = toText(*f);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, text);
}

}  // namespace
}  // namespace rerev::json

namespace rerev::json {
namespace {

struct Leaf {
  int64_t n = 0;
  std::optional<std::vector<std::string>> names;
  static constexpr auto fields() {
    using R = Leaf;
    return json::Fields{field("n", &R::n), field("names", &R::names)};
  }
};

// Covers the shapes in which the two decoders could drift apart: lists and maps of records, raw
// JSON, free values and a range-checked unsigned number.
struct Tree {
  std::vector<Leaf> leaves;
  std::map<std::string, Leaf> byName;
  RawJson raw;
  Value free;
  uint32_t count = 0;
  static constexpr auto fields() {
    using R = Tree;
    return json::Fields{field("leaves", &R::leaves), field("byName", &R::byName), field("raw", &R::raw),
                        field("free", &R::free), field("count", &R::count)};
  }
};

// The token-stream decoder and the value-tree decoder give one answer wherever the
// order of keys in the text cannot matter.
TEST(Records, StreamAndTreeDecodingAgree) {
  // The cases include failures on purpose. The pair 4294967295 and 4294967296 lies on either side
  // of the uint32_t limit.
  const char* cases[] = {
      R"({"leaves":[{"n":1,"names":["a"]},{"N":2,"names":null},null,{}],"count":7})",
      R"({"byName":{"x":{"n":3},"y":null},"raw":{"b":[1,2.5,"\u003c"],"a":null},"free":{"k":[1,{"z":true}]}})",
      R"({"raw":12,"free":"text","leaves":null,"byName":null,"count":null})",
      R"({"skipped":{"deep":[[[{"n":"x"}]]]},"count":4294967295})",
      R"({"count":4294967296})",
      R"({"count":-1})",
      R"({"leaves":{}})",
      R"({"leaves":[{"names":[1]}]})",
      R"({"byName":{"x":[]}})",
      R"({"byName":[]})",
      R"({"leaves":[{"n":1.5}]})",
      R"([1,2])",
      R"("text")",
      R"(null)",
      R"({"leave\u017f":[{"N":5}]})",  // U+017F folds to s, as in strings.EqualFold
  };
  for (const char* text : cases) {
    Tree streamed;
    Status s1 = decodeInto(text, streamed);
    Tree built;
    auto v = parse(text);
    // All these texts are sound JSON, so a mismatch of types can only show up in the decoding that
    // follows.
    ASSERT_TRUE(v) << text;
    Status s2 = fromValue(*v, built);
    ASSERT_EQ(s1.has_value(), s2.has_value()) << text;
    if (!s1) {
      EXPECT_EQ(s1.error().text(), s2.error().text()) << text;
      // After a failure only the messages are compared, not what the records hold.
      continue;
    }
    // Compared as text because the records define no equality. The raw case lists b before a, and
    // both routes must still write it alike.
    EXPECT_EQ(toText(streamed).value(), toText(built).value()) << text;
  }
}

// A value already parsed is decoded by the stream rule: keys in the value's order, the
// last of those that match counting, and messages naming the path it sits at.
TEST(Records, ParsedValuesFollowTheStreamRule) {
  Leaf leaf;
  // In the parsed value N sorts before n, so the exact key comes last there as well as in the
  // text.
  ASSERT_TRUE(fromValue(parse(R"({"N":1,"n":2})").value(), leaf));
  EXPECT_EQ(leaf.n, 2);
  DecodePath at;
  at.parts = {"outer", "inner"};
  Tree t;
  // The path given in at is put before the record's own. Array elements add no index, hence
  // leaves.n.
  auto st = fromValue(parse(R"({"leaves":[{"n":"x"}]})").value(), t, at);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "outer.inner.leaves.n: expected a 64-bit integer, found a string");
  int64_t big = 0;
  // A value of unsigned kind fits a signed member as long as its number does; 2^63 below is one
  // too many.
  EXPECT_TRUE(fromValue(Value(uint64_t{5}), big));
  EXPECT_EQ(big, 5);
  EXPECT_FALSE(fromValue(Value(uint64_t{1} << 63), big));
}

TEST(Records, KeysFoldByUnicodeSimpleFolding) {
  Tree t;
  // These escapes belong to the C++ literal, so the reader receives raw UTF-8 for U+017F and a
  // plain N. The agreement test above uses a raw string, where the reader decodes the JSON escape
  // itself.
  ASSERT_TRUE(decodeInto("{\"leave\u017f\":[{\"\u004e\":5}],\"COUNT\":3}", t));
  ASSERT_EQ(t.leaves.size(), 1u);
  EXPECT_EQ(t.leaves[0].n, 5);
  EXPECT_EQ(t.count, 3u);
}

// The whole text is checked before decoding: a syntax error anywhere wins over a type
// error met before it; of several type errors the first in the text is reported.
TEST(Records, StreamDecodingErrorOrder) {
  // Shared by both calls, as only the errors are examined.
  Tree t;
  auto st = decodeInto(R"({"count":"x","leaves":[} )", t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::kJsonSyntax);
  st = decodeInto(R"({"leaves":[{"n":"first"}],"count":"second"})", t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "leaves.n: expected a 64-bit integer, found a string");
}

}  // namespace
}  // namespace rerev::json

namespace rerev::json {
namespace {

// Each lone surrogate escape reads as one U+FFFD; pairs stay
// one code point, and the tokens before and after the lone one arrive once.
TEST(JsonReader, LoneSurrogateEscapes) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string in;
    std::string want;
    bool lone;  // holdsLoneSurrogateEscape
  } cases[] = {
      {R"("\ud800")", fffd, true},
      {R"("\udc00")", fffd, true},
      {R"("\uDBFF\uDBFF")", fffd + fffd, true},
      {R"("a\ud800b")", "a" + fffd + "b", true},
      {R"("\ud800\u0041")", fffd + "A", true},
      {R"("\udc00\ud83d\ude00")", fffd + "\xf0\x9f\x98\x80", true},
      {R"("\ud83d\ud83d\ude00")", fffd + "\xf0\x9f\x98\x80", true},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80", false},
      {R"("\\ud800")", "\\ud800", false},
      {R"("\\\ud800")", "\\" + fffd, true},
      {R"("\ufffd")", fffd, false},
      {"\"\xed\xa0\x80\"", fffd + fffd + fffd, false},  // raw bytes of a surrogate: invalid UTF-8
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().text();
    EXPECT_EQ(v->get<std::string>(), c.want) << c.in;
    EXPECT_EQ(holdsLoneSurrogateEscape(c.in), c.lone) << c.in;
  }
  // In keys and among other tokens, with the member span still exact.
  std::string text = R"({"a":[1,"x"],"k\udc00":"\ud800","params": {"p":"\udfff"} ,"z":2})";
  // Two lone escapes come before params, and each shrinks from six characters to three bytes when
  // mended. The span must still index the original text.
  MemberSpan span;
  auto v = parseWithSpan(text, "params", &span);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(enc(*v), R"({"a":[1,"x"],"k)" + fffd + R"(":")" + fffd + R"(","params":{"p":")" + fffd + R"("},"z":2})");
  // The span keeps the escape as written, although the parsed value holds U+FFFD.
  EXPECT_EQ(std::string(span.of(text)), R"({"p":"\udfff"})");
  // A syntax error after a lone surrogate is still reported where it is.
  auto bad = parse(R"(["\ud800",])");
  ASSERT_FALSE(bad);
  // Offset 10 counts the six characters of the escape; counted with its three-byte replacement,
  // the bracket would be at 7.
  EXPECT_EQ(bad.error().text(), "expected a JSON value at offset 10, found ']'");
}

struct WithRaw {
  std::string name;
  RawJson raw;
  static constexpr auto fields() {
    using R = WithRaw;
    return json::Fields{field("name", &R::name), field("raw", &R::raw)};
  }
};

// A raw member never set is written as null, never as nothing.
TEST(Records, EmptyRawMemberWritesNull) {
  WithRaw r;
  r.name = "n";
  EXPECT_EQ(toText(r).value(), R"({"name":"n","raw":null})");
  EXPECT_EQ(toText(r, 2).value(), "{\n  \"name\": \"n\",\n  \"raw\": null\n}");
  // Leaving the value out would give "raw": followed by a brace, which does not parse.
  EXPECT_TRUE(parse(toText(r).value()));
}

}  // namespace
}  // namespace rerev::json
