#include "merge/structured_merge.h"

#include <gtest/gtest.h>

#include "merge/tree_codecs.h"

namespace rerev::merge {
namespace {

ResolvedZenkPathPolicy withResolver(const char* r) { return ResolvedZenkPathPolicy{"**", "structured", r, false, "repo"}; }

TEST(StructuredMerge, JsonDeepMerge) {
  auto r = resolveJsonLike(R"({"a":1,"b":1})", R"({"a":2,"b":1})", R"({"a":1,"b":3})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "{\n  \"a\": 2,\n  \"b\": 3\n}\n");
  auto del = resolveJsonLike(R"({"x":1})", R"({})", R"({"x":2})");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().reason, "source_of_truth_overlap");
  EXPECT_EQ(del.error().error.text(), "Structured delete/edit conflict on key \"x\".");
  auto edit = resolveJsonLike(R"({"x":1,"y":1})", R"({"x":2,"y":1})", R"({"y":2})");
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error().error.text(), "Structured edit/delete conflict on key \"x\".");
  EXPECT_EQ(resolveJsonLike(R"({"x":1,"y":1})", R"({"y":2})", R"({"x":1,"y":1,"z":1})").value(),
            "{\n  \"y\": 2,\n  \"z\": 1\n}\n");
  EXPECT_EQ(resolveJsonLike(R"({})", R"({"n":{"a":1}})", R"({"n":{"b":2}})").value(),
            "{\n  \"n\": {\n    \"a\": 1,\n    \"b\": 2\n  }\n}\n");
  EXPECT_EQ(resolveJsonLike(R"({"l":[1]})", R"({"l":[1,2]})", R"({"l":[0]})").value(), "{\n  \"l\": [\n    0\n  ]\n}\n");
  EXPECT_EQ(resolveJsonLike(R"({"v":"1.0.0"})", R"({"v":"1.4.0"})", R"({"v":"1.10.0"})").value(),
            "{\n  \"v\": \"1.10.0\"\n}\n");
  EXPECT_EQ(resolveJsonLike(R"({"v":"1"})", R"({"v":"1.2.3-beta"})", R"({"v":"1.2.3"})").value(),
            "{\n  \"v\": \"1.2.3-beta\"\n}\n");
  EXPECT_EQ(resolveJsonLike(R"({"v":"a"})", R"({"v":"b"})", R"({"v":"c"})").value(), "{\n  \"v\": \"c\"\n}\n");
  auto empty = resolveJsonLike("", "{}", "{}");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().reason, "");
  EXPECT_EQ(empty.error().error.text(), "unexpected end of JSON input");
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

TEST(StructuredMerge, TomlDatesKeepTheirKind) {
  auto r = resolveToml("d = 1979-05-27\nt = 07:32:00\n", "d = 1979-05-28\nt = 07:32:00\n",
                       "d = 1979-05-27\nt = 07:32:00\nw = 1979-05-27T07:32:00Z\nl = 1979-05-27T07:32:00\n");
  ASSERT_TRUE(r) << r.error().error.text();
  EXPECT_EQ(*r, "d = 1979-05-28\nl = 1979-05-27T07:32:00\nt = 07:32:00\nw = 1979-05-27T07:32:00Z\n");
  auto v = decodeToml("d = 1979-05-27").value();
  EXPECT_TRUE(v["d"].is_binary());
  EXPECT_FALSE(resolveToml("a = ", "a = 1", "a = 1"));
}

TEST(StructuredMerge, YamlResolutionAndQuoting) {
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

TEST(StructuredMerge, YamlCaps) {
  auto multi = decodeYaml("a: 1\n---\nb: 2\n");
  ASSERT_FALSE(multi);
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'i'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
    prev = c;
  }
  auto expanded = decodeYaml(bomb);
  ASSERT_FALSE(expanded);
  EXPECT_NE(expanded.error().text().find("expands past"), std::string::npos);
  auto deep = decodeYaml(std::string(100000, '[') + std::string(100000, ']'));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().text().find("deeper"), std::string::npos);
  EXPECT_FALSE(decodeYaml("a: 1\na: 2\n"));  // duplicate keys
}

TEST(StructuredMerge, GoSumAndDispatch) {
  EXPECT_EQ(resolveGoSum("A\nB\n", "B\nC\n"), "A\nB\nC\n");
  EXPECT_EQ(resolveGoSum("", ""), "");
  EXPECT_EQ(resolveStructuredMerge(withResolver("js_ast"), "b", "o", "t").value(), "o");
  auto manual = resolveStructuredMerge(withResolver("manual"), "b", "o", "t");
  EXPECT_EQ(manual.error().reason, "source_of_truth_overlap");
  EXPECT_EQ(manual.error().error.text(), "Manual resolution required for this file classification.");
  auto unknown = resolveStructuredMerge(withResolver("xml_tree"), "b", "o", "t");
  EXPECT_EQ(unknown.error().reason, "resolver_unavailable");
  EXPECT_EQ(unknown.error().error.text(), "Unsupported merge resolver: xml_tree");
}

}  // namespace
}  // namespace rerev::merge
