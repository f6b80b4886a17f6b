#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/text.h"

namespace rerev {
namespace {

TEST(Text, TrimSpaceIsUnicodeAware) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {" \t a b \r\n", "a b"},
      {"\u0085\u00a0x\u3000", "x"},
      {"\u1680\u2000\u200ax\u2028\u2029\u202f\u205f", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
      {"x\xff ", "x\xff"},
      {" \xe2\x80", "\xe2\x80"},  // a truncated rune is kept
      {"\xc2\xa0\xc2", "\xc2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.want) << quote(c.in);
    EXPECT_EQ(isBlank(c.in), c.want.empty()) << quote(c.in);
  }
  EXPECT_TRUE(isBlank(" \u00a0\t"));
  EXPECT_TRUE(isBlank(""));
  EXPECT_TRUE(isBlank("\u3000\u2029"));
  EXPECT_FALSE(isBlank(" . "));
  EXPECT_FALSE(isBlank(" \xff "));  // an invalid byte is not white space
  EXPECT_FALSE(isBlank("\u200b"));
}

TEST(Text, QuoteLikeStrconv) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"\\ \"", R"("\\ \"")"},
      {"abc\xff" "def", R"("abc\xffdef")"},
      {"\u263a", "\"\u263a\""},
      {"\U0010ffff", R"("\U0010ffff")"},
      {std::string("\x00\x04", 2), R"("\x00\x04")"},
      {"\x7f", R"("\x7f")"},
      {"!\u00a0!\u2000!\u3000!\u00ad", R"("!\u00a0!\u2000!\u3000!\u00ad")"},
      {"\u0085\ufeff\ue000", R"("\u0085\ufeff\ue000")"},
      {"caf\u00e9 \U0001F600", "\"caf\u00e9 \U0001F600\""},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want);
}

TEST(Text, FormatFloatLikeFmtV) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {100, "100"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {1e6, "1e+06"},
      {123456789, "1.23456789e+08"},
      {1e20, "1e+20"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.0001234, "0.0001234"},
      {0.00001, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFloat(c.in), c.want) << c.want;
  EXPECT_EQ(formatInt(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(formatBool(true), "true");
  EXPECT_EQ(formatBool(false), "false");
}

TEST(Text, ParseIntLikeStrconv) {
  EXPECT_EQ(parseInt("0"), 0);
  EXPECT_EQ(parseInt("-0"), 0);
  EXPECT_EQ(parseInt("+42"), 42);
  EXPECT_EQ(parseInt("007"), 7);
  EXPECT_EQ(parseInt("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parseInt("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", "+", "-", "9223372036854775808", "-9223372036854775809", "99999999999999999999",
                          "1_000", "1.0", " 1", "1 ", "0x10", "1e3"}) {
    EXPECT_EQ(parseInt(bad), std::nullopt) << bad;
  }
}

TEST(Text, ParseFloatLikeStrconv) {
  struct Case {
    const char* in;
    double want;
  } good[] = {
      {"1.5", 1.5},       {"-0", -0.0},     {".5", 0.5},           {"5.", 5},          {"+1e3", 1000},
      {"1E-2", 0.01},     {"1_000.5", 1000.5}, {"0x1p-2", 0.25},   {"0X.8p1", 1},      {"1e-400", 0},
      {"007", 7},
  };
  for (const auto& c : good) {
    auto v = parseFloat(c.in);
    ASSERT_TRUE(v.has_value()) << c.in;
    EXPECT_EQ(*v, c.want) << c.in;
    EXPECT_EQ(std::signbit(*v), std::signbit(c.want)) << c.in;
  }
  for (const char* inf : {"inf", "+Inf", "INFINITY", "infinity"}) EXPECT_EQ(parseFloat(inf), HUGE_VAL) << inf;
  EXPECT_EQ(parseFloat("-Infinity"), -HUGE_VAL);
  ASSERT_TRUE(parseFloat("NaN").has_value());
  EXPECT_TRUE(std::isnan(*parseFloat("nan")));
  for (const char* bad : {"", "+", ".", "e5", "1e", "1e+", "infin", "+nan", "-NaN", "nanx", " 1", "1 ", "1__0", "_1",
                          "1_", "1_.5", "1e_5", "0x1", "0x", "0xp1", "1e400", "-1e400", "1.2.3", "0b101"}) {
    EXPECT_EQ(parseFloat(bad), std::nullopt) << bad;
  }
}

TEST(Text, ParseBool) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_EQ(parseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_EQ(parseBool(f), false) << f;
  for (const char* bad : {"", "yes", "tRUE", " true", "2"}) EXPECT_EQ(parseBool(bad), std::nullopt) << bad;
}

TEST(Text, SplitLikeStrings) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split("a,b,c", ","), (V{"a", "b", "c"}));
  EXPECT_EQ(split("a,b,", ","), (V{"a", "b", ""}));
  EXPECT_EQ(split("", ","), (V{""}));
  EXPECT_EQ(split("a\u00e9", ""), (V{"a", "\u00e9"}));
  EXPECT_EQ(split("", ""), V{});
  EXPECT_EQ(split("a::b", "::"), (V{"a", "b"}));
  EXPECT_EQ(splitN("a:b:c:d", ":", 3), (V{"a", "b", "c:d"}));
  EXPECT_EQ(splitN("a:b", ":", 1), (V{"a:b"}));
  EXPECT_EQ(splitN("a:b", ":", 0), V{});
  EXPECT_EQ(splitN("a:b", ":", -1), (V{"a", "b"}));
  EXPECT_EQ(splitN("abc", "", 2), (V{"a", "bc"}));
  EXPECT_EQ(fields("  a \t b\u00a0c\n"), (V{"a", "b", "c"}));
  EXPECT_EQ(fields(" \u3000 "), V{});
  EXPECT_EQ(join({"a", "b", ""}, "/"), "a/b/");
  EXPECT_EQ(replaceAll("aaa", "a", "bb"), "bbbbbb");
  EXPECT_EQ(replaceAll("abc", "", "-"), "-a-b-c-");
  EXPECT_EQ(replaceAll("abc", "x", "-"), "abc");
}

TEST(Text, CaseMappingAndFolding) {
  EXPECT_EQ(toLower("HeLLo"), "hello");
  EXPECT_EQ(toUpper("HeLLo"), "HELLO");
  EXPECT_EQ(toLower("\u00c0B\u0391"), "\u00e0b\u03b1");
  EXPECT_EQ(toLower("A\xff"), "a\ufffd");  // strings.Map replaces invalid bytes
  EXPECT_EQ(toUpper("\u0131\u017f"), "IS");
  EXPECT_TRUE(equalFold("Go", "GO"));
  EXPECT_TRUE(equalFold("\u03c3", "\u03a3"));
  EXPECT_TRUE(equalFold("\u03c2", "\u03a3"));
  EXPECT_TRUE(equalFold("k", "\u212a"));
  EXPECT_TRUE(equalFold("\u017f", "S"));
  EXPECT_FALSE(equalFold("\u0131", "I"));
  EXPECT_FALSE(equalFold("a", "ab"));
  EXPECT_FALSE(equalFold("stra\u00dfe", "STRASSE"));
}

TEST(Text, CheckedArithmetic) {
  EXPECT_EQ(addInt64(INT64_MAX, 1), std::nullopt);
  EXPECT_EQ(addInt64(1, 2), 3);
  EXPECT_EQ(subInt64(INT64_MIN, 1), std::nullopt);
  EXPECT_EQ(mulInt64(INT64_MIN, -1), std::nullopt);
  EXPECT_EQ(mulInt64(-3, 4), -12);
  EXPECT_EQ(saturatingAdd(INT64_MAX, 5), INT64_MAX);
  EXPECT_EQ(saturatingAdd(INT64_MIN, -5), INT64_MIN);
  EXPECT_EQ(saturatingSub(INT64_MIN, 5), INT64_MIN);
  EXPECT_EQ(saturatingSub(0, INT64_MIN), INT64_MAX);
  EXPECT_EQ(saturatingSub(7, 2), 5);
}

TEST(Text, Utf8Repair) {
  EXPECT_TRUE(isValidUtf8("caf\u00e9"));
  EXPECT_FALSE(isValidUtf8("caf\xc3"));
  EXPECT_EQ(toValidUtf8("a\xe2\x82" "b"), "a\ufffd\ufffdb");
}

TEST(Text, NormalizeZenkPath) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  ./src/a.ts  ", "src/a.ts"}, {"\\src\\a.ts\\", "src/a.ts"}, {"/src/", "src"}, {"././a", "./a"},
      {"/./a", "./a"},                {".//a", "a"},                 {"a//", "a/"},     {"\u00a0a\u3000", "a"},
      {"", ""},                       {"/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeZenkPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace rerev
