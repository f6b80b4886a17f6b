/*
 * Checks how per-pointer policy rules settle single JSON values of a merged document. A test first
 * writes its rules into the temporary directory's policy file, then passes the current text with
 * the base, ours and theirs texts to applyZenkableValueRules, and compares the re-encoded text,
 * the changed flag and the list of applied rules. The policy is found through the directory, so
 * rules() has to come before the apply() that depends on it.
 */
#include "merge/value_rules.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace rerev::merge {
namespace {

class ValueRulesTest : public ::testing::Test {
 protected:
  // Takes only the rule array; the policy object around it is put together here, so `[]` becomes
  // `{"jsonValueRules":[]}`.
  void rules(const std::string& json) { dir_.write(".zenk/merge-policy.json", R"({"jsonValueRules":)" + json + "}"); }
  ApplyZenkableValueRulesResult apply(const std::string& file, const std::string& current, const std::string& base,
                                      const std::string& ours, const std::string& theirs) {
    return applyZenkableValueRules(policies_, dir_.path(), file, current, base, ours, theirs);
  }
  rerev::testing::TempDir dir_;
  PathPolicies policies_;
};

TEST_F(ValueRulesTest, SemverMaxPicksTheHighestAndTiesKeepOurs) {
  rules(R"([{"path":"package.json","pointer":"/version","strategy":"semver_max"}])");
  // The leading "./" still matches the rule's plain path. Parts compare as numbers: 10 beats 9,
  // where a text comparison would pick 1.9.9.
  auto r = apply("./package.json", R"({"version":"0.0.1","name":"x"})", R"({"version":"1.2.0"})",
                 R"({"version":"1.10.0"})", R"({"version":"1.9.9"})");
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.content, "{\n  \"name\": \"x\",\n  \"version\": \"1.10.0\"\n}\n");
  ASSERT_EQ(r.appliedRules.size(), 1u);
  // The "-beta" suffix does not lower ours, so the two count as equal and ours stays.
  r = apply("package.json", R"({"version":"0"})", "", R"({"version":"2.0.0-beta"})", R"({"version":"2.0.0"})");
  EXPECT_NE(r.content.find("2.0.0-beta"), std::string::npos);
  // Ours also stays when it is no version at all, even against a valid one.
  r = apply("package.json", R"({"version":"0"})", "", R"({"version":"abc"})", R"({"version":"1.0.0"})");
  EXPECT_NE(r.content.find("abc"), std::string::npos);
}

TEST_F(ValueRulesTest, BigIntegersStayExact) {
  rules(R"([{"path":"a.json","pointer":"/n","strategy":"theirs"}])");
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; the other two are the limits of
  // unsigned and signed 64-bit integers.
  auto r = apply("a.json", R"({"n":1,"keep":9007199254740993,"u":18446744073709551615,"f":1.5})", "",
                 R"({"n":2})", R"({"n":-9223372036854775808})");
  EXPECT_EQ(r.content,
            "{\n  \"f\": 1.5,\n  \"keep\": 9007199254740993,\n  \"n\": -9223372036854775808,\n  \"u\": "
            "18446744073709551615\n}\n");
}

TEST_F(ValueRulesTest, NumbersKeepTheirDigits) {
  rules(R"([{"path":"a.json","pointer":"/n","strategy":"ours"}])");
  // These numbers exceed what 64-bit integers and doubles hold, so their digits must survive as
  // written. Only 1.50 is shortened, to 1.5.
  auto r = apply("a.json", R"({"n":1,"big":123456789012345678901234567890,"pi":3.14159265358979323846,"h":1.50})",
                 "", R"({"n":98765432109876543210})", R"({"n":2})");
  EXPECT_EQ(r.content,
            "{\n  \"big\": 123456789012345678901234567890,\n  \"h\": 1.5,\n  \"n\": 98765432109876543210,\n"
            "  \"pi\": 3.14159265358979323846\n}\n");
}

TEST_F(ValueRulesTest, StrategiesFallBackToTheOtherSide) {
  rules(R"([{"path":"a.json","pointer":"/x","strategy":"theirs"},{"path":"a.json","pointer":"/y","strategy":"ours"},
            {"path":"a.json","pointer":"/z","strategy":"bogus"}])");
  // Theirs has no x and ours has no y, so each rule takes the side that has a value. The z rule
  // adds nothing and is not counted.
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
  // Text that does not parse comes back untouched, with no rule applied.
  r = apply("a.json", "not json", "", R"({"x":1})", "");
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.content, "not json");
  EXPECT_EQ(json::toText(r).value(), R"({"changed":false,"content":"not json","appliedRules":[]})");
  // Setting the value already there still re-encodes the document (keys sorted).
  r = apply("a.json", R"({"y":1,"x":1})", "", R"({"x":1})", "");
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.content, "{\n  \"x\": 1,\n  \"y\": 1\n}\n");
  // The flag compares texts, not values: this input is already in the encoder's form, final
  // newline included, so the rule counts as applied but nothing changed.
  r = apply("a.json", "{\n  \"x\": 1\n}\n", "", R"({"x":1})", "");
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.appliedRules.size(), 1u);
}

TEST_F(ValueRulesTest, TextsEscapeTheHtmlCharacters) {
  rules(R"([{"path":"a.json","pointer":"/x","strategy":"ours"}])");
  auto r = apply("a.json", "{}", "", R"({"x":"<a&b>"})", "");
  EXPECT_EQ(r.content, "{\n  \"x\": \"\\u003ca\\u0026b\\u003e\"\n}\n");
}

}  // namespace
}  // namespace rerev::merge
