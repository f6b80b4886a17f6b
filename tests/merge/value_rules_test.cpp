#include "merge/value_rules.h"

#include <gtest/gtest.h>

#include "merge/json_pointer.h"
#include "merge/semver.h"
#include "support/temp_dir.h"

namespace rerev::merge {
namespace {

TEST(Semver, ParseAndCompare) {
  EXPECT_TRUE(parseSemver(" 1.2.3 "));
  EXPECT_TRUE(parseSemver("1.2.3-beta.1"));
  EXPECT_TRUE(parseSemver("1.2.3+build"));
  EXPECT_FALSE(parseSemver("v1.2.3"));
  EXPECT_FALSE(parseSemver("1.2"));
  EXPECT_FALSE(parseSemver("1.2.3beta"));
  EXPECT_FALSE(parseSemver("1.2.3-a\nb"));
  EXPECT_LT(compareSemver("1.9.9", "1.10.0"), 0);
  EXPECT_EQ(compareSemver("2.0.0-beta", "2.0.0"), 0);
  EXPECT_GT(compareSemver("abc", "1.0.0"), 0);  // byte order when either fails
}

TEST(JsonPointer, GetAndSet) {
  auto doc = json::parse(R"({"a/b":1,"m~n":2,"list":[10,20],"n":null})").value();
  EXPECT_EQ(*getPointerValue(doc, "/a~1b"), 1);
  EXPECT_EQ(*getPointerValue(doc, "/m~0n"), 2);
  EXPECT_EQ(*getPointerValue(doc, "/list/+1"), 20);
  EXPECT_EQ(getPointerValue(doc, "/list/2"), nullptr);
  EXPECT_EQ(getPointerValue(doc, "/n"), nullptr);
  EXPECT_EQ(getPointerValue(doc, "a"), nullptr);
  EXPECT_EQ(getPointerValue(doc, ""), &doc);

  json::Value v = json::Value::object();
  EXPECT_FALSE(setPointerValue(v, "", 1));
  EXPECT_FALSE(setPointerValue(v, "/missing/0", 1));  // the new array has no element 0
  EXPECT_TRUE(setPointerValue(v, "/outer/inner", 5));
  EXPECT_EQ(v["outer"]["inner"], 5);
  EXPECT_TRUE(setPointerValue(v, "/", "empty-key"));
  EXPECT_EQ(v[""], "empty-key");
  json::Value arr = json::parse("[1,2]").value();
  EXPECT_FALSE(setPointerValue(arr, "/-", 3));
  EXPECT_FALSE(setPointerValue(arr, "/2", 3));
  EXPECT_TRUE(setPointerValue(arr, "/1", 3));
  EXPECT_EQ(arr[1], 3);
}

class ValueRulesTest : public ::testing::Test {
 protected:
  void rules(const std::string& json) { dir_.write(".zenk/merge-policy.json", R"({"jsonValueRules":)" + json + "}"); }
  ApplyZenkableValueRulesResult apply(const std::string& file, const std::string& current, const std::string& base,
                                      const std::string& ours, const std::string& theirs) {
    return applyZenkableValueRules(policies_, dir_.path(), file, current, base, ours, theirs);
  }
  testing::TempDir dir_;
  PathPolicies policies_;
};

TEST_F(ValueRulesTest, SemverMaxPicksTheHighestAndTiesKeepOurs) {
  rules(R"([{"path":"package.json","pointer":"/version","strategy":"semver_max"}])");
  auto r = apply("./package.json", R"({"version":"0.0.1","name":"x"})", R"({"version":"1.2.0"})",
                 R"({"version":"1.10.0"})", R"({"version":"1.9.9"})");
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.content, "{\n  \"name\": \"x\",\n  \"version\": \"1.10.0\"\n}\n");
  ASSERT_EQ(r.appliedRules.size(), 1u);
  r = apply("package.json", R"({"version":"0"})", "", R"({"version":"2.0.0-beta"})", R"({"version":"2.0.0"})");
  EXPECT_NE(r.content.find("2.0.0-beta"), std::string::npos);
  r = apply("package.json", R"({"version":"0"})", "", R"({"version":"abc"})", R"({"version":"1.0.0"})");
  EXPECT_NE(r.content.find("abc"), std::string::npos);
}

TEST_F(ValueRulesTest, BigIntegersStayExact) {
  rules(R"([{"path":"a.json","pointer":"/n","strategy":"theirs"}])");
  auto r = apply("a.json", R"({"n":1,"keep":9007199254740993,"u":18446744073709551615,"f":1.5})", "",
                 R"({"n":2})", R"({"n":-9223372036854775808})");
  EXPECT_EQ(r.content,
            "{\n  \"f\": 1.5,\n  \"keep\": 9007199254740993,\n  \"n\": -9223372036854775808,\n  \"u\": "
            "18446744073709551615\n}\n");
}

TEST_F(ValueRulesTest, NumbersKeepTheirDigits) {
  rules(R"([{"path":"a.json","pointer":"/n","strategy":"ours"}])");
  auto r = apply("a.json", R"({"n":1,"big":123456789012345678901234567890,"pi":3.14159265358979323846,"h":1.50})",
                 "", R"({"n":98765432109876543210})", R"({"n":2})");
  EXPECT_EQ(r.content,
            "{\n  \"big\": 123456789012345678901234567890,\n  \"h\": 1.5,\n  \"n\": 98765432109876543210,\n"
            "  \"pi\": 3.14159265358979323846\n}\n");
}

TEST_F(ValueRulesTest, StrategiesFallBackToTheOtherSide) {
  rules(R"([{"path":"a.json","pointer":"/x","strategy":"theirs"},{"path":"a.json","pointer":"/y","strategy":"ours"},
            {"path":"a.json","pointer":"/z","strategy":"bogus"}])");
  auto r = apply("a.json", R"({})", "{}", R"({"x":"o","z":null})", R"({"y":"t","z":null})");
  EXPECT_EQ(r.content, "{\n  \"x\": \"o\",\n  \"y\": \"t\"\n}\n");
  EXPECT_EQ(r.appliedRules.size(), 2u);
}

TEST_F(ValueRulesTest, UnchangedAnswers) {
  EXPECT_FALSE(apply("a.json", "{}", "", "", "").changed);  // no policy file
  rules(R"([{"path":"a.json","pointer":"/x","strategy":"ours"}])");
  auto r = apply("b.json", "{}", "", R"({"x":1})", "");
  EXPECT_FALSE(r.changed);
  EXPECT_TRUE(r.appliedRules.empty());
  r = apply("a.json", "not json", "", R"({"x":1})", "");
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.content, "not json");
  EXPECT_EQ(json::toText(r).value(), R"({"changed":false,"content":"not json","appliedRules":[]})");
  // Setting the value already there still re-encodes the document (keys sorted).
  r = apply("a.json", R"({"y":1,"x":1})", "", R"({"x":1})", "");
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.content, "{\n  \"x\": 1,\n  \"y\": 1\n}\n");
  r = apply("a.json", "{\n  \"x\": 1\n}\n", "", R"({"x":1})", "");
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.appliedRules.size(), 1u);
}

TEST_F(ValueRulesTest, TextsAreEscapedAsGoWritesThem) {
  rules(R"([{"path":"a.json","pointer":"/x","strategy":"ours"}])");
  auto r = apply("a.json", "{}", "", R"({"x":"<a&b>"})", "");
  EXPECT_EQ(r.content, "{\n  \"x\": \"\\u003ca\\u0026b\\u003e\"\n}\n");
}

}  // namespace
}  // namespace rerev::merge
