#include "merge/structured_merge.h"

#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/utf8.h"
#include "codecs/tree_codecs.h"
#include "common/propagate.h"
#include "support/yaml_alias_bomb.h"

namespace rerev::merge {
namespace {

ResolvedZenkPathPolicy withResolver(const char* r) { return ResolvedZenkPathPolicy{"**", "structured", r, false, "repo"}; }

TEST(StructuredMerge, JsonDeepMerge) {
  auto r = resolveJsonLike(R"({"a":1,"b":1})", R"({"a":2,"b":1})", R"({"a":1,"b":3})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "{\n  \"a\": 2,\n  \"b\": 3\n}\n");
  auto del = resolveJsonLike(R"({"x":1})", R"({})", R"({"x":2})");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().reason, StructuredMergeFailure::kSourceOfTruthOverlap);
  EXPECT_EQ(del.error().error.text(), "Structured delete/edit conflict on key \"x\".");
  auto edit = resolveJsonLike(R"({"x":1,"y":1})", R"({"x":2,"y":1})", R"({"y":2})");
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error().error.text(), "Structured edit/delete conflict on key \"x\".");
  EXPECT_EQ(resolveJsonLike(R"({"x":1,"y":1})", R"({"y":2})", R"({"x":1,"y":1,"z":1})").value(),
            "{\n  \"y\": 2,\n  \"z\": 1\n}\n");
  EXPECT_EQ(resolveJsonLike(R"({})", R"({"n":{"a":1}})", R"({"n":{"b":2}})").value(),
            "{\n  \"n\": {\n    \"a\": 1,\n    \"b\": 2\n  }\n}\n");
  // A list both sides changed keeps both changes where they touch different elements.
  EXPECT_EQ(resolveJsonLike(R"({"l":[1]})", R"({"l":[1,2]})", R"({"l":[0]})").value(),
            "{\n  \"l\": [\n    0,\n    2\n  ]\n}\n");
  EXPECT_EQ(resolveJsonLike(R"({"v":"1.0.0"})", R"({"v":"1.4.0"})", R"({"v":"1.10.0"})").value(),
            "{\n  \"v\": \"1.10.0\"\n}\n");
  EXPECT_EQ(resolveJsonLike(R"({"v":"1"})", R"({"v":"1.2.3-beta"})", R"({"v":"1.2.3"})").value(),
            "{\n  \"v\": \"1.2.3-beta\"\n}\n");
  EXPECT_EQ(resolveJsonLike(R"({"v":"a"})", R"({"v":"b"})", R"({"v":"c"})").value(), "{\n  \"v\": \"c\"\n}\n");
  auto empty = resolveJsonLike("", "{}", "{}");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().reason, kNotInFormat);
  EXPECT_EQ(empty.error().error.text(), "empty JSON text");
}

TEST(StructuredMerge, IntegersStayExact) {
  EXPECT_EQ(resolveJsonLike(R"({"a":1,"n":9223372036854775807})", R"({"a":2,"n":9223372036854775807})",
                            R"({"a":1,"n":9223372036854775807,"m":18446744073709551615})")
                .value(),
            "{\n  \"a\": 2,\n  \"m\": 18446744073709551615,\n  \"n\": 9223372036854775807\n}\n");
  EXPECT_EQ(resolveToml("port = 8080\nx = 1\n", "port = 8080\nx = 2\n", "port = 8081\nx = 1\n").value(),
            "port = 8081\nx = 2\n");
  EXPECT_EQ(resolveYaml("a: 1\nb: 1000000\n", "a: 2\nb: 1000000\n", "a: 1\nb: 1000000\nc: 1.5\n").value(),
            "a: 2\nb: 1000000\nc: 1.5\n");
}

// Numbers no double holds come back as written when no side touched them, and two of
// them that differ only in their last digits are different.
TEST(StructuredMerge, NumbersKeepTheirDigits) {
  struct Row {
    const char* name;
    StructuredMergeResult (*resolve)(std::string_view, std::string_view, std::string_view);
    const char* base;
    const char* ours;
    const char* theirs;
    const char* want;
  } rows[] = {
      {"json untouched", &resolveJsonLike,
       R"({"x-build-id":123456789012345678901234567890,"pi":3.14159265358979323846264,"a":1,"h":1.50,"e":1E2})",
       R"({"x-build-id":123456789012345678901234567890,"pi":3.14159265358979323846264,"a":2,"h":1.50,"e":1E2})",
       R"({"x-build-id":123456789012345678901234567890,"pi":3.14159265358979323846264,"a":1,"h":1.50,"e":1E2,"b":1})",
       "{\n  \"a\": 2,\n  \"b\": 1,\n  \"e\": 100,\n  \"h\": 1.5,\n  \"pi\": 3.14159265358979323846264,\n"
       "  \"x-build-id\": 123456789012345678901234567890\n}\n"},
      {"json last digits", &resolveJsonLike, R"({"n":123456789012345678901234567890,"a":1})",
       R"({"n":123456789012345678901234567891,"a":1})", R"({"n":123456789012345678901234567890,"a":2})",
       "{\n  \"a\": 2,\n  \"n\": 123456789012345678901234567891\n}\n"},
      {"json same value spelled apart", &resolveJsonLike, R"({"n":1.000000000000000000001,"a":1})",
       R"({"n":1.0000000000000000000010,"a":1})", R"({"n":1.000000000000000000001,"a":2})",
       "{\n  \"a\": 2,\n  \"n\": 1.000000000000000000001\n}\n"},
      {"yaml untouched", &resolveYaml, "id: 123456789012345678901234567890\npi: 3.14159265358979323846\na: 1\n",
       "id: 123456789012345678901234567890\npi: 3.14159265358979323846\na: 2\n",
       "id: 123456789012345678901234567890\npi: 3.14159265358979323846\na: 1\nb: -98765432109876543210\n",
       "a: 2\nb: -98765432109876543210\nid: 123456789012345678901234567890\npi: 3.14159265358979323846\n"},
      {"yaml file modes", &resolveYaml,
       "volumes:\n    - configMap:\n          defaultMode: 0644\n      name: a\nreplicas: 1\n",
       "volumes:\n    - configMap:\n          defaultMode: 0644\n      name: b\nreplicas: 1\n",
       "volumes:\n    - configMap:\n          defaultMode: 0644\n      name: a\nreplicas: 2\nsize: 1_000\n",
       "replicas: 2\nsize: 1_000\nvolumes:\n    -\n        configMap:\n            defaultMode: 0644\n"
       "        name: b\n"},
      {"yaml last digits", &resolveYaml, "big: 123456789012345678901234567890\na: 1\n",
       "big: 123456789012345678901234567899\na: 1\n", "big: 123456789012345678901234567890\na: 2\n",
       "a: 2\nbig: 123456789012345678901234567899\n"},
      {"toml untouched", &resolveToml, "pi = 3.14159265358979323846\nx = 1\n",
       "pi = 3.14159265358979323846\nx = 2\n", "pi = 3.14159265358979323846\nx = 1\ny = \"\xee\x80\x80\"\n",
       "pi = 3.14159265358979323846\nx = 2\ny = '\xee\x80\x80'\n"},
      {"toml last digits", &resolveToml, "pi = 3.14159265358979323846\nx = 1\n",
       "pi = 3.14159265358979323847\nx = 1\n", "pi = 3.14159265358979323846\nx = 2\n",
       "pi = 3.14159265358979323847\nx = 2\n"},
  };
  for (const Row& r : rows) {
    auto got = r.resolve(r.base, r.ours, r.theirs);
    ASSERT_TRUE(got) << r.name << ": " << got.error().error.text();
    EXPECT_EQ(*got, r.want) << r.name;
  }
}

TEST(StructuredMerge, TomlDatesKeepTheirKind) {
  auto r = resolveToml("d = 1979-05-27\nt = 07:32:00\n", "d = 1979-05-28\nt = 07:32:00\n",
                       "d = 1979-05-27\nt = 07:32:00\nw = 1979-05-27T07:32:00Z\nl = 1979-05-27T07:32:00\n");
  ASSERT_TRUE(r) << r.error().error.text();
  EXPECT_EQ(*r, "d = 1979-05-28\nl = 1979-05-27T07:32:00\nt = 07:32:00\nw = 1979-05-27T07:32:00Z\n");
  auto v = codecs::decodeToml("d = 1979-05-27").value();
  EXPECT_TRUE(v["d"].is_binary());
  EXPECT_FALSE(resolveToml("a = ", "a = 1", "a = 1"));
}

TEST(StructuredMerge, WhatTheTreeCannotCarryIsNamed) {
  const std::pair<std::string, std::string> yaml[] = {
      {"a: 1 # c\n", "a comment"},
      {"# c\na: 1\n", "a comment"},
      {"a: [1, # c\n  2]\n", "a comment"},
      {"a: |  # c\n  t\n", "a comment"},
      {"a: !Ref x\n", "the tag !Ref"},
      {"a: !!binary aGk=\n", "the tag tag:yaml.org,2002:binary"},
      {"a: !!set {x}\n", "the tag tag:yaml.org,2002:set"},
      {"b: &b {p: 1}\nc:\n  <<: *b\n", "a merge key (<<)"},
      {"s: \"\xff\"\n", "bytes that are not UTF-8"},
      {std::string("a\0:\0", 4), "text in UTF-16 or UTF-32"},
      {"a: \"x #1\"\nb: 'y #2'\nc: d#e\nf: |\n  # t\ng: !!str 1\nh: ! 2\n\"<<\": 3\nl: [<<]\n", ""},
      {"\xEF\xBB\xBF\xC3\xA9: \"\xC3\xBC #\"\n", ""},
  };
  for (const auto& [text, what] : yaml) {
    std::string lost = "unset";
    ASSERT_TRUE(codecs::decodeYaml(text, &lost)) << text;
    EXPECT_EQ(lost, what) << text;
  }
  const std::pair<std::string, std::string> toml[] = {
      {"a = 1 # c\n", "a comment"},
      {"#c\na = 1\n", "a comment"},
      {"a = \"\xff\"\n", "bytes that are not UTF-8"},
      {"a = \"#\"\nb = '#'\nc = \"\"\"\n#\"\"\"\nd = '''#'''\n\"#k\" = 1\ne = \"\\\"#\"\n", ""},
  };
  for (const auto& [text, what] : toml) {
    std::string lost = "unset";
    ASSERT_TRUE(codecs::decodeToml(text, &lost)) << text;
    EXPECT_EQ(lost, what) << text;
  }
  auto r = resolveYaml("a: 1\n", "a: 2 # c\n", "a: 3\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, kUncarriedContent);
  EXPECT_EQ(r.error().error.text(), "yaml: ours holds a comment, which a merged document cannot keep");
  // A side that does not read at all is reported as such, whatever the others hold.
  auto bad = resolveToml("a = 1 # c\n", "a = ", "a = 3\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().reason, kNotInFormat);
}

// A side the reader does not read is no document of the format, unless the reader
// declined a well-formed one for its size: that stays a plain failure.
TEST(StructuredMerge, ASideThatDoesNotReadIsNamedApartFromOneTooLargeToRead) {
  const std::string bomb = rerev::testing::yamlAliasBomb();
  struct Row {
    const char* resolver;
    std::string side;
    StructuredMergeFailure reason;
  };
  const Row rows[] = {
      {"yaml_object", "a: 1\n{{- include \"x\" . }}\n", kNotInFormat},
      {"yaml_object", "a: 1\na: 2\n", kNotInFormat},
      {"yaml_object", "a: 1\n---\nb: 2\n", kNotInFormat},
      {"yaml_object", "a: *nowhere\n", kNotInFormat},
      {"yaml_object", bomb, StructuredMergeFailure::kOther},
      {"yaml_object", std::string(1000, '[') + std::string(1000, ']'), StructuredMergeFailure::kOther},
      {"json_object", "{\"a\": 1,", kNotInFormat},
      {"toml_object", "a = \n", kNotInFormat},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.side.substr(0, 40));
    auto r = resolveStructuredMerge(withResolver(row.resolver), row.side, row.side + "\n", row.side);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason, row.reason) << r.error().error.text();
  }
}

// What the writer puts down is read back: a text that reads as another document, or not
// at all, or with what the tree cannot carry, is no clean result but goes to the line
// merge as uncarried content.
TEST(StructuredMerge, AWrittenDocumentThatDoesNotReadBackAsTheMergedOneIsDeclined) {
  const std::string base = "a: 1\nb: 1\n", ours = "a: 2\nb: 1\n", theirs = "a: 1\nb: 3\n";
  struct Row {
    const char* name;
    TreeEncoder encode;
  };
  const Row rows[] = {
      {"another document",
       [](const json::Value& v) -> Result<std::string> {
         REREV_ASSIGN_OR_RETURN(auto text, codecs::encodeYaml(v));
         return text + "c: 1\n";
       }},
      {"no document", [](const json::Value&) -> Result<std::string> { return std::string("a: [\n"); }},
      {"a comment",
       [](const json::Value& v) -> Result<std::string> {
         REREV_ASSIGN_OR_RETURN(auto text, codecs::encodeYaml(v));
         return "# merged\n" + text;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = resolveTreeWith("yaml", &codecs::decodeYaml, row.encode, base, ours, theirs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason, StructuredMergeFailure::kNotReadBack);
    EXPECT_EQ(r.error().error.text(), "yaml: the merged document as written reads as another one");
  }
  EXPECT_EQ(resolveTreeWith("yaml", &codecs::decodeYaml, &codecs::encodeYaml, base, ours, theirs).value(),
            "a: 2\nb: 3\n");
  // The JSON writer's text, read and written again, is the same bytes; a text another
  // writer laid out, or one the reader changes as it reads it, is not.
  auto json = resolveJsonLike(R"({"a":1,"b":1})", R"({"a":2,"b":1})", R"({"a":1,"b":3,"c":"\u00e9<"})");
  ASSERT_TRUE(json);
  EXPECT_TRUE(writtenJsonReadsBack(*json));
  EXPECT_FALSE(writtenJsonReadsBack("{\"a\": 2}\n"));
  EXPECT_FALSE(writtenJsonReadsBack("{\n  \"a\": \"\\ud800\"\n}\n"));
  EXPECT_FALSE(writtenJsonReadsBack("{\n  \"a\": 2\n"));
}

// Keys that are not texts, aliases and lone surrogate escapes are content the tree
// cannot carry: read as a tree, 1 would become "1", an alias a copy, and two keys that
// differ in a lone surrogate one key.
TEST(StructuredMerge, NonTextKeysAliasesAndLoneSurrogatesAreUncarried) {
  struct Row {
    StructuredMergeResult (*resolve)(std::string_view, std::string_view, std::string_view);
    std::string ours;
    std::string error;
  };
  const Row rows[] = {
      {&resolveYaml, "1: a\nz: 2\n",
       "yaml: ours holds a key that is not a text (1), which a merged document cannot keep"},
      {&resolveYaml, "a: &x [1]\nb: *x\nz: 2\n", "yaml: ours holds an alias (*x), which a merged document cannot keep"},
      {&resolveJsonLike, "{\"a\\ud800\": 1, \"a\\ud801\": 2, \"z\": 2}",
       "json: ours holds an escape of a lone surrogate, which a merged document cannot keep"},
      {&resolveJsonLike, "{\"z\": \"\\udc00\"}",
       "json: ours holds an escape of a lone surrogate, which a merged document cannot keep"},
  };
  for (const Row& r : rows) {
    const char* other = r.resolve == &resolveYaml ? "z: 1\n" : "{\"z\": 1}";
    auto got = r.resolve(other, r.ours, other);
    ASSERT_FALSE(got) << r.ours;
    EXPECT_EQ(got.error().reason, kUncarriedContent) << r.ours;
    EXPECT_EQ(got.error().error.text(), r.error);
  }
  // An escaped backslash before "ud800" and a surrogate pair are ordinary text.
  auto pair = resolveJsonLike("{\"a\": \"\\\\ud800\"}", "{\"a\": \"\\\\ud800\", \"b\": \"\\ud83d\\ude00\"}",
                              "{\"a\": \"\\\\ud800\", \"c\": 1}");
  ASSERT_TRUE(pair) << pair.error().error.text();
  EXPECT_EQ(*pair, "{\n  \"a\": \"\\\\ud800\",\n  \"b\": \"\xf0\x9f\x98\x80\",\n  \"c\": 1\n}\n");
}

TEST(StructuredMerge, GoSumAndDispatch) {
  EXPECT_EQ(resolveGoSum("A\nB\n", "B\nC\n"), "A\nB\nC\n");
  EXPECT_EQ(resolveGoSum("", ""), "");
  EXPECT_EQ(resolveStructuredMerge(withResolver("js_ast"), "b", "o", "t").value(), "o");
  auto manual = resolveStructuredMerge(withResolver("manual"), "b", "o", "t");
  EXPECT_EQ(manual.error().reason, StructuredMergeFailure::kSourceOfTruthOverlap);
  EXPECT_EQ(manual.error().error.text(), "Manual resolution required for this file classification.");
  auto unknown = resolveStructuredMerge(withResolver("xml_tree"), "b", "o", "t");
  EXPECT_EQ(unknown.error().reason, StructuredMergeFailure::kResolverUnavailable);
  EXPECT_EQ(unknown.error().error.text(), "Unsupported merge resolver: xml_tree");
}

// Random JSON texts: a tree of literal texts, so that one value can be spelled in
// several ways (1, 1.0 and 1e0; "\u00e9" and "é") and objects can repeat a key.
struct GenValue {
  std::string literal;  // scalars
  bool array = false;
  std::vector<std::pair<std::string, GenValue>> members;  // objects (array: keys unused)
  bool container() const { return literal.empty(); }
};

class JsonGen {
 public:
  explicit JsonGen(uint32_t seed) : rng_(seed) {}

  GenValue value(int depth) {
    int r = pick(10);
    if (depth < 4 && r < 4) return container(depth, false);
    if (depth < 4 && r < 5) return container(depth, true);
    static const char* kScalars[] = {
        "null", "true", "false", "0", "-0", "0.0", "1", "1.0", "1e0", "2", "-1", "0.1", "1e21", "1e-7",
        "9223372036854775807", "9223372036854775808", "18446744073709551615", "-9223372036854775808",
        "9.223372036854775807e18", "\"1.2.3\"", "\"1.10.0\"", "\"1.2.3-beta\"", "\"1.2\"", "\"a\"", "\"b\"",
        "\"\"", "\"<&>\"", "\"\\u2028\"", "\"\\u00e9\"", "\"\xc3\xa9\"", "\"\\ud800\"", "\"\xff\"",
        "\"line\\nbreak\"",
    };
    return GenValue{kScalars[pick(std::size(kScalars))]};
  }

  GenValue mutate(const GenValue& v, int depth) {
    if (pick(10) < 2) return value(depth);
    if (!v.container()) return v;
    GenValue out{"", v.array, {}};
    for (const auto& m : v.members) {
      int r = pick(10);
      if (r < 2) continue;  // deleted
      out.members.emplace_back(m.first, r < 5 ? mutate(m.second, depth + 1) : m.second);
    }
    if (pick(3) == 0) out.members.emplace_back(key(), value(depth + 1));
    if (pick(4) == 0) std::shuffle(out.members.begin(), out.members.end(), rng_);
    return out;
  }

  static void emit(const GenValue& v, std::string& out) {
    if (!v.container()) {
      out += v.literal;
      return;
    }
    out += v.array ? "[" : "{";
    for (size_t i = 0; i < v.members.size(); ++i) {
      if (i) out += i % 2 ? ", " : ",\n";
      if (!v.array) out += "\"" + v.members[i].first + "\": ";
      emit(v.members[i].second, out);
    }
    out += v.array ? "]" : "}";
  }

  // Now and then a text that does not read as JSON.
  std::string text(const GenValue& v) {
    std::string out;
    emit(v, out);
    if (pick(40) == 0) out.resize(pick(static_cast<int>(out.size())));
    return out;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string key() {
    static const char* kKeys[] = {"a", "b", "c", "aa", "B", "", "\\u00e9", "\xc3\xa9", "z<", "node_modules/x"};
    return kKeys[pick(std::size(kKeys))];
  }
  GenValue container(int depth, bool array) {
    GenValue v{"", array, {}};
    int n = pick(6);
    for (int i = 0; i < n; ++i) v.members.emplace_back(key(), value(depth + 1));
    return v;
  }

  std::mt19937 rng_;
};

// The JSON resolver as the generic merge of json::Value trees gives it.
StructuredMergeResult treeMerge(std::string_view base, std::string_view ours, std::string_view theirs) {
  json::Value sides[3];
  std::string_view texts[3] = {base, ours, theirs};
  for (int i = 0; i < 3; ++i) {
    auto v = json::parseKeepingDigits(texts[i]);
    if (!v) return std::unexpected(StructuredMergeError{kNotInFormat, v.error()});
    sides[i] = std::move(*v);
  }
  // The reader stands U+FFFD in for bytes that are not UTF-8 and for lone surrogate
  // escapes, so a side holding them is declined rather than merged with a loss.
  const char* names[3] = {"base", "ours", "theirs"};
  for (int i = 0; i < 3; ++i) {
    const char* what = !utf8::isValid(texts[i])                   ? "bytes that are not UTF-8"
                       : json::holdsLoneSurrogateEscape(texts[i]) ? "an escape of a lone surrogate"
                                                                  : nullptr;
    if (what != nullptr) {
      return std::unexpected(StructuredMergeError{
          kUncarriedContent,
          Error(std::string("json: ") + names[i] + " holds " + what + ", which a merged document cannot keep")});
    }
  }
  auto merged = deepThreeWayMerge(sides[0], sides[1], sides[2]);
  if (!merged) return std::unexpected(merged.error());
  auto text = json::encodeIndent(*merged);
  if (!text) return std::unexpected(StructuredMergeError{StructuredMergeFailure::kOther, text.error()});
  return *text + "\n";
}

TEST(StructuredMerge, JsonResolverAgreesWithTheTreeMerge) {
  int merged = 0, conflicts = 0, decodeErrors = 0;
  for (uint32_t seed = 1; seed <= 20000; ++seed) {
    JsonGen gen(seed);
    GenValue base = gen.value(0);
    GenValue ours = gen.mutate(base, 0);
    GenValue theirs = gen.mutate(base, 0);
    std::string b = gen.text(base), o = gen.text(ours), t = gen.text(theirs);
    auto want = treeMerge(b, o, t);
    auto got = resolveJsonLike(b, o, t);
    ASSERT_EQ(got.has_value(), want.has_value()) << "seed " << seed << "\n" << b << "\n" << o << "\n" << t;
    if (want) {
      ASSERT_EQ(*got, *want) << "seed " << seed << "\n" << b << "\n" << o << "\n" << t;
      ++merged;
    } else {
      ASSERT_EQ(got.error().reason, want.error().reason) << "seed " << seed;
      ASSERT_EQ(got.error().error.text(), want.error().error.text()) << "seed " << seed;
      ++(want.error().reason == kNotInFormat ? decodeErrors : conflicts);
    }
  }
  // The generator reaches every outcome.
  EXPECT_GT(merged, 5000);
  EXPECT_GT(conflicts, 500);
  EXPECT_GT(decodeErrors, 500);
}

// Documents large enough that their sides are read at once, and a YAML one written and
// read back in pieces, merge as the tree merge of their sides does; a side that does
// not read is reported first in the order base, ours, theirs, whichever is read last.
TEST(StructuredMerge, LargeDocumentsMergeAsSmallOnesDo) {
  auto yamlDoc = [](int changed, int n) {
    std::string s;
    for (int i = 0; i < 6000; ++i) {
      s += "k" + std::to_string(100000 + i) + ":\n    n: " + std::to_string(i == changed ? n : i) +
           "\n    name: entry " + std::to_string(i) + "\n    on: true\n    tags: [a, b]\n";
    }
    return s;
  };
  const std::string base = yamlDoc(-1, 0), ours = yamlDoc(10, -1), theirs = yamlDoc(5990, -2);
  ASSERT_GT(base.size(), size_t{256 * 1024});
  auto want = deepThreeWayMerge(codecs::decodeYaml(base).value(), codecs::decodeYaml(ours).value(),
                                codecs::decodeYaml(theirs).value(), nullptr);
  ASSERT_TRUE(want);
  auto got = resolveStructuredMerge(withResolver("yaml_object"), base, ours, theirs);
  ASSERT_TRUE(got) << got.error().error.text();
  EXPECT_EQ(*got, codecs::encodeYaml(*want).value());
  EXPECT_NE(got->find("k100010:\n    \"n\": -1\n"), std::string::npos);
  EXPECT_NE(got->find("k105990:\n    \"n\": -2\n"), std::string::npos);

  auto jsonDoc = [](int changed, int n) {
    std::string s = "{";
    for (int i = 0; i < 6000; ++i) {
      s += std::string(i == 0 ? "" : ",") + "\"k" + std::to_string(100000 + i) + "\": {\"n\": " +
           std::to_string(i == changed ? n : i) + ", \"name\": \"entry " + std::to_string(i) + "\", \"on\": true}";
    }
    return s + "}";
  };
  const std::string jb = jsonDoc(-1, 0), jo = jsonDoc(10, -1), jt = jsonDoc(5990, -2);
  ASSERT_GT(jb.size(), size_t{256 * 1024});
  auto jsonWant = treeMerge(jb, jo, jt);
  ASSERT_TRUE(jsonWant);
  EXPECT_EQ(resolveJsonLike(jb, jo, jt).value(), *jsonWant);

  // A large written text is read back in pieces: a repeated key, keys out of order, or
  // a member the writer would not write, in any piece or across two, is caught.
  const std::string written = *jsonWant;
  ASSERT_GT(written.size(), size_t{256 * 1024});
  EXPECT_TRUE(writtenJsonReadsBack(written));
  auto member = [&](int i) {
    std::string key = "\n  \"k" + std::to_string(100000 + i) + "\": ";
    size_t at = written.find(key);
    return written.substr(at + 1, written.find("\n  }", at) + 4 - at - 1);
  };
  const std::string first = member(0), middle = member(3000), last = member(5999);
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = written;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  EXPECT_FALSE(writtenJsonReadsBack(with(last, last + ",\n" + first)));     // the first key again, at the end
  EXPECT_FALSE(writtenJsonReadsBack(with(first, middle + ",\n" + first)));  // a middle key again, at the start
  EXPECT_FALSE(writtenJsonReadsBack(with(middle, middle + ",\n" + middle)));
  EXPECT_FALSE(writtenJsonReadsBack(with("\"name\": \"entry 4000\"", "\"name\":  \"entry 4000\"")));
  EXPECT_TRUE(writtenJsonReadsBack(with("\"k100000\"", "\"\"")));  // the empty key sorts first
  // The keys of the last third renamed to sort before all others: each third is in
  // order by itself, the whole is not.
  std::string early = written;
  for (size_t at = early.find(",\n  \"", early.size() * 2 / 3); at != std::string::npos;
       at = early.find(",\n  \"", at + 1)) {
    early[at + 5] = 'a';
  }
  EXPECT_FALSE(writtenJsonReadsBack(early));

  // Every side broken at its end: the base is the one named.
  for (const char* resolver : {"yaml_object", "json_object"}) {
    bool yaml = std::string_view(resolver) == "yaml_object";
    std::string b = (yaml ? base : jb) + (yaml ? "a: [\n" : ",");
    std::string o = (yaml ? ours : jo) + (yaml ? "b: \"\n" : "{");
    std::string t = (yaml ? theirs : jt) + (yaml ? "c: {\n" : "[");
    auto broken = resolveStructuredMerge(withResolver(resolver), b, o, t);
    ASSERT_FALSE(broken) << resolver;
    auto baseAlone = resolveStructuredMerge(withResolver(resolver), b, yaml ? ours : jo, yaml ? theirs : jt);
    ASSERT_FALSE(baseAlone) << resolver;
    EXPECT_EQ(broken.error().error.text(), baseAlone.error().error.text()) << resolver;
  }
}

TEST(StructuredMerge, ANumberChangedToOneACastWouldMeetIsKept) {
  // Each row: ours changes x to a number that equals the base's under a cast between
  // number kinds, while theirs changes another key; ours' change must survive.
  const char* rows[][2] = {
      {"-1", "18446744073709551615"},
      {"9007199254740992.0", "9007199254740993"},
      {"9223372036854775807", "9223372036854775808.0"},
      {"0", "-0"},
  };
  for (const auto& [was, now] : rows) {
    std::string base = std::string(R"({"x":)") + was + R"(,"y":1})";
    std::string ours = std::string(R"({"x":)") + now + R"(,"y":1})";
    std::string theirs = std::string(R"({"x":)") + was + R"(,"y":2})";
    auto r = resolveJsonLike(base, ours, theirs);
    ASSERT_TRUE(r) << now;
    auto want =
        json::encodeIndent(json::parseKeepingDigits(std::string(R"({"x":)") + now + R"(,"y":2})").value()).value() +
        "\n";
    EXPECT_EQ(*r, want) << now;
    EXPECT_EQ(treeMerge(base, ours, theirs).value(), want) << now;
  }
  // The integer 1 and the float 1.0 are written alike: no change at all.
  EXPECT_EQ(resolveJsonLike(R"({"x":1,"y":1})", R"({"x":1.0,"y":1})", R"({"x":1,"y":2})").value(),
            "{\n  \"x\": 1,\n  \"y\": 2\n}\n");
  // The YAML and TOML resolvers share the rule.
  EXPECT_EQ(resolveYaml("x: 9007199254740992.0\nz: 1\n", "x: 9007199254740993\nz: 1\n",
                        "x: 9007199254740992.0\nz: 2\n")
                .value(),
            "x: 9007199254740993\nz: 2\n");
}

TEST(StructuredMerge, JsonResolverOnALockFile) {
  auto lock = [](int changed, const char* version) {
    std::string s = "{\n  \"lockfileVersion\": 3,\n  \"packages\": {\n";
    for (int i = 0; i < 300; ++i) {
      if (i) s += ",\n";
      s += "    \"node_modules/pkg-" + std::to_string(i) + "\": {\"version\": \"" +
           (i == changed ? std::string(version) : "1.0.1") + "\", \"dev\": false, \"integrity\": \"sha512-x\"}";
    }
    return s + "\n  }\n}\n";
  };
  std::string base = lock(-1, ""), ours = lock(10, "1.0.9"), theirs = lock(290, "1.0.7");
  auto got = resolveJsonLike(base, ours, theirs);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, treeMerge(base, ours, theirs).value());
  EXPECT_NE(got->find("\"node_modules/pkg-10\": {\n      \"dev\": false,\n      \"integrity\": \"sha512-x\",\n"
                      "      \"version\": \"1.0.9\"\n    }"),
            std::string::npos);
  EXPECT_NE(got->find("\"version\": \"1.0.7\""), std::string::npos);
  // Both sides changing one package's version: the higher version wins.
  auto both = resolveJsonLike(base, lock(5, "1.2.0"), lock(5, "1.10.0"));
  ASSERT_TRUE(both);
  EXPECT_NE(both->find("\"version\": \"1.10.0\""), std::string::npos);
}

// A lock file's package entry names one package by its version, address and hash: an
// entry both sides changed is one side's whole (the higher version; ours on an equal
// one; theirs where a version is no semantic version), never a mix; entries each side
// added are both kept; the project's own entries (and any other file's objects) still
// merge key by key.
TEST(StructuredMerge, LockFileEntriesStayWhole) {
  auto entry = [](const char* version, const char* tag) {
    return std::string(R"({"version": ")") + version + R"(", "resolved": "https://r.example/a-)" + version +
           R"(.tgz", "integrity": "sha512-)" + tag + R"("})";
  };
  auto v3 = [&](const std::string& a, const std::string& more = "", const char* rootDeps = R"({"a": "^1.0.0"})") {
    return std::string(R"({"lockfileVersion": 3, "packages": {"": {"dependencies": )") + rootDeps +
           R"(}, "node_modules/a": )" + a + more + "}}\n";
  };
  auto v1 = [&](const std::string& a) {
    return std::string(R"({"lockfileVersion": 1, "dependencies": {"a": )") + a + "}}\n";
  };
  auto nested = [&](const char* own, const std::string& inner) {
    return std::string(R"({"version": ")") + own + R"(", "dependencies": {"b": )" + inner + "}}";
  };
  const ResolvedZenkPathPolicy npm = withResolver("npm_package_lock_v3");
  struct Row {
    const char* what;
    std::string base, ours, theirs;
    std::string want;     // the merged document, compared as JSON
    std::string settled;  // the settled line for "package-lock.json"
  };
  const Row rows[] = {
      {"both bump: ours higher", v3(entry("1.0.0", "base")), v3(entry("1.2.0", "ours")), v3(entry("1.1.0", "theirs")),
       v3(entry("1.2.0", "ours")),
       "rerev: package-lock.json: key packages.\"node_modules/a\" changed on both sides; kept ours (higher version)\n"},
      {"both bump: theirs higher", v3(entry("1.0.0", "base")), v3(entry("1.1.0", "ours")),
       v3(entry("1.10.0", "theirs")), v3(entry("1.10.0", "theirs")),
       "rerev: package-lock.json: key packages.\"node_modules/a\" changed on both sides; kept theirs (higher "
       "version)\n"},
      {"both add different packages", v3(entry("1.0.0", "base")),
       v3(entry("1.0.0", "base"), R"(, "node_modules/b": )" + entry("2.0.0", "b"), R"({"a": "^1.0.0", "b": "^2"})"),
       v3(entry("1.0.0", "base"), R"(, "node_modules/c": )" + entry("3.0.0", "c"), R"({"a": "^1.0.0", "c": "^3"})"),
       v3(entry("1.0.0", "base"),
          R"(, "node_modules/b": )" + entry("2.0.0", "b") + R"(, "node_modules/c": )" + entry("3.0.0", "c"),
          R"({"a": "^1.0.0", "b": "^2", "c": "^3"})"),
       ""},
      {"one version, two hashes", v3(entry("1.0.0", "base")), v3(entry("1.1.0", "ours")), v3(entry("1.1.0", "theirs")),
       v3(entry("1.1.0", "ours")),
       "rerev: package-lock.json: key packages.\"node_modules/a\" changed on both sides; kept ours (equal version)\n"},
      {"a version that is no semantic version", v3(entry("1.0.0", "base")), v3(entry("1.1.0", "ours")),
       v3(entry("git+https://g.example/a", "theirs")), v3(entry("git+https://g.example/a", "theirs")),
       "rerev: package-lock.json: key packages.\"node_modules/a\" changed on both sides; kept theirs (incoming "
       "side)\n"},
      {"older form: both bump", v1(entry("1.0.0", "base")), v1(entry("1.1.0", "ours")), v1(entry("1.3.0", "theirs")),
       v1(entry("1.3.0", "theirs")),
       "rerev: package-lock.json: key dependencies.a changed on both sides; kept theirs (higher version)\n"},
      {"older form: nested entries are units of their own", v1(nested("1.0.0", entry("2.0.0", "base"))),
       v1(nested("1.0.0", entry("2.2.0", "ours"))), v1(nested("1.0.0", entry("2.1.0", "theirs"))),
       v1(nested("1.0.0", entry("2.2.0", "ours"))),
       "rerev: package-lock.json: key dependencies.a.dependencies.b changed on both sides; kept ours (higher "
       "version)\n"},
      {"older form: a change to an entry and one to an entry nested in it", v1(nested("1.0.0", entry("2.0.0", "base"))),
       v1(nested("1.1.0", entry("2.0.0", "base"))), v1(nested("1.0.0", entry("2.1.0", "theirs"))),
       v1(nested("1.1.0", entry("2.1.0", "theirs"))), ""},
      {"older form: the higher entry brings its nested ones", v1(nested("1.0.0", entry("2.0.0", "base"))),
       v1(nested("1.1.0", entry("2.0.1", "ours"))), v1(nested("1.2.0", entry("2.1.0", "theirs"))),
       v1(nested("1.2.0", entry("2.1.0", "theirs"))),
       "rerev: package-lock.json: key dependencies.a changed on both sides; kept theirs (higher version)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SettledParts parts;
    auto got = resolveStructuredMerge(npm, row.base, row.ours, row.theirs, &parts);
    ASSERT_TRUE(got) << got.error().error.text();
    EXPECT_EQ(json::parse(*got).value(), json::parse(row.want).value()) << *got;
    EXPECT_EQ(settledLine("package-lock.json", parts), row.settled);
  }
  // Any other JSON file still merges an object's members one by one.
  auto plain = resolveStructuredMerge(withResolver("json_object"), v3(entry("1.0.0", "base")),
                                      v3(entry("1.2.0", "ours")), v3(entry("1.1.0", "theirs")));
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->find("sha512-theirs"), std::string::npos);
}

TEST(StructuredMerge, JsonResolverOnDeepNesting) {
  // Objects nested deep, changed on both sides at the bottom.
  auto nested = [](int depth, const std::string& leaf) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "{\"k\":";
    s += leaf;
    for (int i = 0; i < depth; ++i) s += "}";
    return s;
  };
  for (int depth : {1, 100, 2000}) {
    auto got = resolveJsonLike(nested(depth, R"({"a":1,"b":1})"), nested(depth, R"({"a":2,"b":1})"),
                               nested(depth, R"({"a":1,"b":3})"));
    ASSERT_TRUE(got) << depth;
    auto v = json::parse(*got);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, json::parse(nested(depth, R"({"a":2,"b":3})")).value()) << depth;
  }
}

}  // namespace
}  // namespace rerev::merge
