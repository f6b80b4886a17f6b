#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "codecs/tree_codecs.h"
#include "common/json.h"
#include "support/yaml_alias_bomb.h"

namespace rerev::codecs {
namespace {

TEST(YamlCodec, YamlResolutionAndQuoting) {
  auto v = decodeYaml("a: ~\nb: yes\nc: 0x1F\nd: .inf\ne: '123'\nf: !!str 12\ng: 2001-12-14\nh: 1e3\n1: one\n").value();
  EXPECT_TRUE(v["a"].is_null());
  EXPECT_EQ(v["b"], "yes");
  EXPECT_EQ(v["c"], 31);
  EXPECT_TRUE(v["d"].is_number_float());
  EXPECT_EQ(v["e"], "123");
  EXPECT_EQ(v["f"], "12");
  EXPECT_EQ(v["g"], "2001-12-14");
  EXPECT_TRUE(v["h"].is_number_float());
  EXPECT_EQ(v["1"], "one");
  auto text = encodeYaml(v).value();
  EXPECT_EQ(decodeYaml(text).value(), v) << text;
  json::Value tricky = {{"s", {"123", "true", "null", "~", "1e3", "0x1F", ".inf", "", " pad ", "yes", "off"}},
                        {"nested", {{"k", {{"deep", 1}}}}}};
  auto round = decodeYaml(encodeYaml(tricky).value());
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, tricky);
  EXPECT_NE(encodeYaml(tricky).value().find("\n    k:\n        deep: 1\n"), std::string::npos);
}

// Plain scalars that YAML readers take for numbers of different values (a file mode
// with a leading zero, octal to a YAML 1.1 reader) are written back as they were read,
// and texts that would read back as numbers are quoted.
TEST(YamlCodec, NumbersWhoseValueDependsOnTheReaderKeepTheirText) {
  for (const char* plain : {"0644", "-0755", "00", "08", "1_000", "-1_000.5", "0b101", "-0b1", "0B11", "0O17", "0X1F",
                            "+0x1f", "-0o7", "0x_1F", "_1"}) {
    auto v = decodeYaml(std::string("mode: ") + plain + "\n");
    ASSERT_TRUE(v) << plain;
    std::string_view text;
    ASSERT_TRUE(json::literalNumberText(v->at("mode"), text)) << plain << " read as " << v->at("mode").dump();
    EXPECT_EQ(text, plain);
    EXPECT_EQ(encodeYaml(*v).value(), std::string("mode: ") + plain + "\n");
  }
  // What the core schema reads alike everywhere stays a number or a text.
  auto v = decodeYaml("a: 0\nb: 644\nc: 0x1F\nd: 0o17\ne: -12\nf: 0.5\ng: 0x\nh: 1_a\ni: _\nj: 09a\n").value();
  EXPECT_EQ(v, json::Value({{"a", 0},
                            {"b", 644},
                            {"c", 31},
                            {"d", 15},
                            {"e", -12},
                            {"f", 0.5},
                            {"g", "0x"},
                            {"h", "1_a"},
                            {"i", "_"},
                            {"j", "09a"}}));
  json::Value texts = {{"s", {"_1", "_1_000", "0644", "1_000", "_", "_a"}}};
  auto written = encodeYaml(texts).value();
  EXPECT_EQ(decodeYaml(written).value(), texts) << written;
}

// Every null, bool and number word, and words that start as one does without being one,
// resolve by the core schema; texts of each kind are written so that they read back.
TEST(YamlCodec, PlainWordsResolveByTheirWholeText) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<const char*, json::Value> words[] = {
      {"~", nullptr},      {"null", nullptr},  {"Null", nullptr},  {"NULL", nullptr},  {"nULL", "nULL"},
      {"nope", "nope"},    {"n", "n"},         {"true", true},     {"True", true},     {"TRUE", true},
      {"tRUE", "tRUE"},    {"t", "t"},         {"false", false},   {"False", false},   {"fals", "fals"},
      {".5", 0.5},         {"-.inf", -inf},    {"+.Inf", inf},     {"+12", 12},        {"-3", -3},
      {"x12", "x12"},      {"Yes", "Yes"},     {"entry 5", "entry 5"}, {"\u00e9t\u00e9", "\u00e9t\u00e9"},
      {"_x", "_x"},        {"~x", "~x"},       {".x", ".x"},       {"+x", "+x"},       {"9 lives", "9 lives"},
      {"0", 0},            {"7", 7},           {"123456789012345678", 123456789012345678},
      {"1234567890123456789", 1234567890123456789}, {"", nullptr},
  };
  for (const auto& [word, want] : words) {
    auto v = decodeYaml(std::string("w: ") + word + "\n");
    ASSERT_TRUE(v) << word;
    EXPECT_EQ(v->at("w"), want) << word;
    EXPECT_EQ(v->at("w").type(), want.type()) << word;
  }
  json::Value texts = json::Value::object();
  for (const char* t : {"nope", "true", "tRUE", "n", "N", "y", "Y", "Off", "no", "null", "__", "_1", "x", "on_off",
                        "false.", "Truey", ".inf", "0x1F"}) {
    texts[t] = t;
  }
  auto written = encodeYaml(texts).value();
  EXPECT_EQ(decodeYaml(written).value(), texts) << written;
}

// A large mapping is written and read back in pieces: the text is the one encodeYaml
// writes, and a value anywhere that does not read back as itself (here a date, which YAML
// reads as a text) is caught whichever piece holds it.
TEST(YamlCodec, ALargeMappingIsReadBackInPieces) {
  json::Value v = json::Value::object();
  for (int i = 0; i < 5000; ++i) {
    char key[16];
    std::snprintf(key, sizeof(key), "k%05d", i);
    v[key] = {{"n", i}, {"name", "entry " + std::to_string(i)}, {"list", {1, "two", nullptr}}};
  }
  auto written = encodeYamlReadBack(v);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->text, encodeYaml(v).value());
  EXPECT_TRUE(written->readsBack);
  const auto date = json::Value::binary({'2', '0', '0', '1'}, static_cast<uint8_t>(TomlTimeKind::kDate));
  for (const char* at : {"k00000", "k02500", "k04999"}) {
    json::Value bad = v;
    bad[at]["name"] = date;
    auto w = encodeYamlReadBack(bad);
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->readsBack) << at;
    EXPECT_EQ(w->text, encodeYaml(bad).value());
  }
  json::Value small = {{"a", date}};
  EXPECT_FALSE(encodeYamlReadBack(small).value().readsBack);
  EXPECT_TRUE(encodeYamlReadBack(json::Value{{"a", 1}}).value().readsBack);
}

// A large plain block mapping is read in pieces at once; it must read as the whole text
// does, which a comment at its end (kept from the pieces' road) makes it read.
TEST(YamlCodec, ALargePlainMappingReadsAsTheWholeText) {
  auto members = [](int count, const std::string& extra) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      char key[16];
      std::snprintf(key, sizeof(key), "k%06d", i);
      text += std::string(key) + ":\n  n: " + std::to_string(i % 7 - 3) + "\n  name: entry " + std::to_string(i) +
              "\n  list:\n  - 1\n  - two\n  -\n  text: a long\n    plain text\n" + (i % 5 ? "" : "e" + std::string(key) + ":\n");
      if (i == count - 2) text += extra;
    }
    return text;
  };
  const int count = 12000;  // about 1.1 MB
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"plain", members(count, "")},
      {"a key twice in different pieces", members(count, "k000003: again\n")},
      {"a key that is not a text", members(count, "123: x\n")},
      {"a line that is no member", members(count, "oops\n")},
      {"a document marker", members(count, "---\nk: v\n")},
  };
  for (const Case& c : cases) {
    ASSERT_GE(c.text.size(), size_t{1} << 20) << c.name;
    std::string lost, lostWhole;
    auto pieces = decodeYaml(c.text, &lost);
    auto whole = decodeYaml(c.text + "# end\n", &lostWhole);
    ASSERT_EQ(pieces.has_value(), whole.has_value()) << c.name;
    if (!whole) {
      EXPECT_EQ(pieces.error().text(), whole.error().text()) << c.name;
      continue;
    }
    EXPECT_TRUE(*pieces == *whole) << c.name;
    EXPECT_EQ(lost.empty() ? "a comment" : lost, lostWhole) << c.name;
    auto plain = decodeYaml(c.text);
    ASSERT_TRUE(plain) << c.name;
    EXPECT_TRUE(*plain == *whole) << c.name;
  }
  auto read = decodeYaml(cases[0].text).value();
  EXPECT_EQ(read.size(), static_cast<size_t>(count + count / 5));
  EXPECT_EQ(read["k011999"]["text"], "a long plain text");
  EXPECT_EQ(read["k007000"]["list"], json::Value::parse("[1, \"two\", null]"));
}

TEST(YamlCodec, YamlCaps) {
  auto multi = decodeYaml("a: 1\n---\nb: 2\n");
  ASSERT_FALSE(multi);
  const std::string bomb = rerev::testing::yamlAliasBomb();
  auto expanded = decodeYaml(bomb);
  ASSERT_FALSE(expanded);
  EXPECT_NE(expanded.error().text().find("expands past"), std::string::npos);
  auto deep = decodeYaml(std::string(100000, '[') + std::string(100000, ']'));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().text().find("deeper"), std::string::npos);
  EXPECT_FALSE(decodeYaml("a: 1\na: 2\n"));  // duplicate keys
  // Aliases of a long text count by their bytes too.
  std::string wide = "a: &a " + std::string(1 << 20, 'x') + "\nl: [";
  for (int i = 0; i < 100; ++i) wide += i ? ", *a" : "*a";
  auto widened = decodeYaml(wide + "]\n");
  ASSERT_FALSE(widened);
  EXPECT_NE(widened.error().text().find("expands past"), std::string::npos);
  // A long number is read without a recursion as deep as its digits.
  auto longFloat = decodeYaml("f: 1." + std::string(200000, '5') + "\n");
  ASSERT_TRUE(longFloat);
  // More digits than a double keeps: the number keeps them all.
  std::string_view digits;
  ASSERT_TRUE(json::literalNumberText(longFloat->at("f"), digits));
  EXPECT_EQ(digits.size(), 200002u);
  EXPECT_FALSE(decodeYaml("a: &a [*a]\n"));  // an alias of its own enclosing node
  EXPECT_TRUE(decodeYaml("").value().is_null());
  EXPECT_TRUE(decodeYaml(std::string_view()).value().is_null());
}

// Characters a double-quoted scalar cannot hold raw are escaped, as keys and as values:
// what is written reads back as the same text, and holds none of them raw.
TEST(YamlCodec, CharactersOutsideThePrintableSetAreEscaped) {
  struct Row {
    std::string character;
    std::string escape;
  };
  const Row rows[] = {
      {"\x01", "\\u0001"},
      {"\x1f", "\\u001f"},
      {"\x7f", "\\x7F"},
      {"\xc2\x80", "\\x80"},
      {"\xc2\x85", "\\x85"},
      {"\xc2\x9f", "\\x9F"},
      {"\xe2\x80\xa8", "\\u2028"},
      {"\xe2\x80\xa9", "\\u2029"},
      {"\xef\xbb\xbf", "\\uFEFF"},
      {"\xef\xbf\xbe", "\\uFFFE"},
      {"\xef\xbf\xbf", "\\uFFFF"},
      {"\t", "\\t"},
      {"\n", "\\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.escape);
    std::string text = "a" + r.character + "b" + r.character;
    json::Value v = {{text, text}, {"list", {text}}};
    auto written = encodeYaml(v);
    ASSERT_TRUE(written);
    std::string quoted = "\"a" + r.escape + "b" + r.escape + "\"";
    EXPECT_EQ(*written, quoted + ": " + quoted + "\nlist:\n    - " + quoted + "\n");
    std::string lost = "unset";
    auto back = decodeYaml(*written, &lost);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, v);
    EXPECT_EQ(lost, "");
  }
  // Printable characters beyond ASCII stay as they are.
  json::Value kept = {{"k", "\xc2\xa0\xc3\xa9\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbd\xf0\x9f\x98\x80"}};
  EXPECT_EQ(encodeYaml(kept).value(), "k: \"\xc2\xa0\xc3\xa9\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbd\xf0\x9f\x98\x80\"\n");
}

// A key longer than an implicit key may be, as written (quotes and escapes counted), is
// written in the explicit form; one of exactly that length is not.
TEST(YamlCodec, KeysTooLongForAnImplicitKeyAreWrittenExplicitly) {
  struct Row {
    std::string key;
    bool explicitForm;
  };
  const Row rows[] = {
      {std::string(1024, 'k'), false},
      {std::string(1025, 'k'), true},
      {"k " + std::string(1020, 'k'), false},  // 1,022 characters and two quotes
      {"k " + std::string(1021, 'k'), true},
      {std::string(171, '<'), true},  // 1,028 characters as written, 171 as read
      {std::string(1021, 'k') + "\xc3\xa9", false},
      {std::string(1022, 'k') + "\xc3\xa9", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key.size());
    json::Value v = {{r.key, 1}, {"m", {{r.key, {{"x", {1, 2}}}}}}, {"l", {{{r.key, "v"}}}}};
    auto written = encodeYaml(v);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->find("? ") != std::string::npos, r.explicitForm) << written->substr(0, 80);
    auto back = decodeYaml(*written);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, v);
    EXPECT_EQ(encodeYaml(*back).value(), *written);
  }
  std::string key(1025, 'k');
  EXPECT_EQ(encodeYaml(json::Value{{key, 1}, {"z", {{key, {{"x", 1}}}}}}).value(),
            "? " + key + "\n: 1\nz:\n    ? " + key + "\n    :\n        x: 1\n");
}

// What the tree cannot carry is named: keys that are not texts, anchors and aliases, and
// a '#' that no value accounts for, with or without a blank before it.
TEST(YamlCodec, KeysThatAreNotTextsAliasesAndStrayCommentsAreUncarried) {
  const std::pair<std::string, std::string> rows[] = {
      {"~: a\n", "a key that is not a text (null)"},
      {"? \n: a\n", "a key that is not a text (null)"},
      {"1: a\n", "a key that is not a text (1)"},
      {"2.5: a\n", "a key that is not a text (2.5)"},
      {"true: a\n", "a key that is not a text (true)"},
      {"0644: a\n", "a key that is not a text (0644)"},
      {"[a, b]: a\n", "a list as a key"},
      {"{x: 1}: a\n", "a mapping as a key"},
      {"m:\n  ? - a\n  : b\n", "a list as a key"},
      {"a: &x 1\nb: *x\n", "an alias (*x)"},
      {"a: &x {p: [1]}\nb: [*x]\n", "an alias (*x)"},
      {"a: &x 1\nb: 2\n", "an anchor (&x)"},
      {"a: &x 1 # c\n", "a comment"},
      {"a: \"x\"#c\n", "a comment"},
      {"a: 'x'#c\n", "a comment"},
      {"a: [1, 2]#c\n", "a comment"},
      {"a: {b: 1}#c\n", "a comment"},
      {"\"1\": a\n'~': b\n\"true\": c\nd: e#f\ng: \"#\"\n", ""},
  };
  for (const auto& [text, what] : rows) {
    std::string lost = "unset";
    auto v = decodeYaml(text, &lost);
    ASSERT_TRUE(v) << text << ": " << v.error().text();
    EXPECT_EQ(lost, what) << text;
  }
  // Read without asking, aliases are still copies.
  EXPECT_EQ(decodeYaml("a: &x [1]\nb: *x\n").value(), json::Value({{"a", {1}}, {"b", {1}}}));
}

// A directive changes how its document reads ("%YAML 1.1" makes yes a boolean) and a
// tree written anew holds none: the text goes to the line merge. A document marker
// alone changes nothing.
TEST(YamlCodec, DirectivesAreUncarried) {
  const std::pair<std::string, std::string> rows[] = {
      {"%YAML 1.1\n---\na: yes\n", "a %YAML directive"},
      {"%TAG !e! tag:example.com,2000:\n---\na: 1\n", "a %TAG directive"},
      {"---\na: 1\n", ""},
  };
  for (const auto& [text, what] : rows) {
    std::string lost = "unset";
    auto v = decodeYaml(text, &lost);
    ASSERT_TRUE(v) << text << ": " << v.error().text();
    EXPECT_EQ(lost, what) << text;
  }
}

// What libyaml is known to misread is named as what the tree cannot carry, since the tree
// it reads is not the document: a '?' glued to a node in a flow collection (YAML reads a
// plain scalar starting with '?'), a keep-chomped block scalar that ends the text on a
// blank line without a line break (its last line break is lost), and a clip-chomped one
// that ends it on a more-indented blank line without one (the line break clipping keeps
// is lost). The same constructs written as YAML reads them alike stay carried.
TEST(YamlCodec, WhatTheReaderMisreadsIsUncarried) {
  const char* glued = "a '?' written right before a node in a flow collection";
  const char* kept = "a keep-chomped block scalar that ends the text on a blank line without a line break";
  const char* clipped =
      "a clip-chomped block scalar that ends the text on a more-indented blank line without a line break";
  const std::pair<std::string, std::string> rows[] = {
      {"a: { ?foo: bar }\n", glued},
      {"a: [?x]\n", glued},
      {"a: [b, ?\"x\"]\n", glued},
      {"a: {?&k x: y}\n", glued},
      {"a: {?: z}\n", glued},
      {"- |+\n   ", kept},
      {"a: >+\n  x\n\n  ", kept},
      {"a: &k |2+\n  x\n ", kept},
      // yaml-test-suite L24T/01: YAML reads "x\n \n", libyaml "x\n ".
      {"foo: |\n  x\n   ", clipped},
      {"foo: >\n  x\n   ", clipped},
      {"- |2\n  x\n\n    ", clipped},
      {"a: >\n  x\n  y\n   ", clipped},
      // Read as YAML reads them.
      {"a: { ? foo : bar }\n", ""},
      {"a: [? x]\n", ""},
      {"a: {?}\n", "a key that is not a text (null)"},
      {"a: [?[x]]\n", "a list as a key"},
      {"a?: [b?, c?d]\nb: ?x\n", ""},
      {"?x: 1\n", ""},
      {"a: |+\n  x\n\n", ""},
      {"a: |+\n  x", ""},
      {"a: |-\n  x\n  ", ""},
      {"a: |\n  x\n  ", ""},
      {"a: |-\n  x\n   ", ""},
      {"a: |\n   ", ""},
      {"a: |\n  x\n   \n", ""},
      {"a: |+\n  x\nb: 1 ", ""},
  };
  for (const auto& [text, what] : rows) {
    std::string lost = "unset";
    auto v = decodeYaml(text, &lost);
    ASSERT_TRUE(v) << text << ": " << v.error().text();
    EXPECT_EQ(lost, what) << text;
  }
}

// The text of the longest key anywhere in a tree.
size_t longestKey(const json::Value& v) {
  size_t most = 0;
  std::vector<const json::Value*> todo{&v};
  while (!todo.empty()) {
    const json::Value* at = todo.back();
    todo.pop_back();
    if (at->is_object()) {
      for (auto it = at->begin(); it != at->end(); ++it) {
        most = std::max(most, it.key().size());
        todo.push_back(&it.value());
      }
    } else if (at->is_array()) {
      for (const auto& e : *at) todo.push_back(&e);
    }
  }
  return most;
}

// Keys that are mappings nested as keys: each one's text used to hold the one inside
// escaped once more, doubling at every level (24 levels, a key of 16 MB). Such a key is
// no text the tree carries; its stand-in is short, distinct keys stay distinct, and the
// same key read twice has one text.
TEST(YamlCodec, KeysNestedAsKeysHaveShortTexts) {
  constexpr int kLevels = 24;
  std::string flow = std::string(kLevels, '{') + std::string(kLevels, '}') + "\n";
  std::string explicitKeys;
  for (int i = 0; i < kLevels; ++i) explicitKeys += std::string(2 * i, ' ') + "?\n";
  explicitKeys += std::string(2 * kLevels, ' ') + "a\n";
  std::string aliasKeys = "k0: &a0 {x: 1}\n";
  for (int i = 1; i < kLevels; ++i) {
    aliasKeys += "k" + std::to_string(i) + ": &a" + std::to_string(i) + " {*a" + std::to_string(i - 1) + ": 1}\n";
  }
  const std::pair<std::string, std::string> rows[] = {
      {flow, "a mapping as a key"},
      {explicitKeys, "a mapping as a key"},
      {aliasKeys, "an alias (*a0)"},
  };
  for (const auto& [text, what] : rows) {
    SCOPED_TRACE(text.substr(0, 80));
    std::string lost;
    auto asked = decodeYaml(text, &lost);
    ASSERT_TRUE(asked) << asked.error().text();
    EXPECT_EQ(lost, what);
    EXPECT_LE(longestKey(*asked), 4096u);
    auto copied = decodeYaml(text);
    ASSERT_TRUE(copied) << copied.error().text();
    EXPECT_LE(longestKey(*copied), 4096u);
  }
  // Two keys that differ deep inside keep two texts; the same key in two mappings one.
  std::string deep = std::string(kLevels, '{');
  std::string close = std::string(kLevels, '}');
  auto two =
      decodeYaml("a: " + deep + "x" + close + "\nb: " + deep + "y" + close + "\nc: " + deep + "x" + close + "\n");
  ASSERT_TRUE(two) << two.error().text();
  EXPECT_NE(two->at("a").begin().key(), two->at("b").begin().key());
  EXPECT_EQ(two->at("a").begin().key(), two->at("c").begin().key());
  auto pair = decodeYaml("? " + deep + "x" + close + "\n: 1\n? " + deep + "y" + close + "\n: 2\n");
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_EQ(pair->size(), 2u);
  // A short key keeps its JSON text.
  EXPECT_EQ(decodeYaml("{x: 1}: a\n").value(), json::Value({{"{\"x\":1}", "a"}}));
}

// Aliases that expand past the caps are refused whether or not the caller asks what the
// tree cannot carry.
TEST(YamlCodec, AliasBombsAreRefusedWhenUncarriedContentIsAskedFor) {
  const std::string bomb = rerev::testing::yamlAliasBomb();
  std::string wide = "a: &a " + std::string(1 << 20, 'x') + "\nl: [";
  for (int i = 0; i < 100; ++i) wide += i ? ", *a" : "*a";
  wide += "]\n";
  for (const std::string& text : {bomb, wide}) {
    std::string lost;
    auto v = decodeYaml(text, &lost);
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().text().find("expands past"), std::string::npos) << v.error().text();
  }
}

}  // namespace
}  // namespace rerev::codecs
