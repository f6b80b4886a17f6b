// A scan notes one member of the spanned value on the way, as a value tree of that value
// would hold it, and says when it could not see the value's members.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "common/json.h"
#include "common/json_text_builder.h"
#include "common/json_tokens.h"

namespace rerev::json {
namespace {

// The member `key` of `value` as a value tree holds it: its text, when it is one.
std::optional<std::string> treeText(std::string_view value, std::string_view key) {
  auto v = parse(value);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find(std::string(key));
  if (it == v->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

TEST(NotedMember, AgreesWithTheValueTreeOfTheSpannedValue) {
  const std::string cases[] = {
      R"({"p":{"url":"a"}})",
      R"({"p":{"u\u0072l":"escaped key"}})",
      R"({"p":{"url":"a","url":"last"}})",
      R"({"p":{"url":"a","url":null}})",
      R"({"p":{"url":["x"],"url":{"y":1}}})",
      R"({"p":{"URL":"other case"}})",
      R"({"p":{"n":{"url":"nested"},"m":[{"url":"deeper"}]}})",
      R"({"p":["url","x"]})",
      R"({"p":"url"})",
      R"({"p":{"url":"\ud800 lone surrogate"}})",
      std::string(R"({"p":{"url":"invalid )") + "\xff" + R"( byte"}})",
      R"({"p":{"url":"first"},"P":{"url":"second"}})",
  };
  for (const auto& text : cases) {
    MemberSpan span;
    NotedMember noted;
    DiscardSink routed;
    ScanOptions options{"p", &span, [&]() -> TokenSink& { return routed; }, "url", &noted};
    DiscardSink main;
    ASSERT_TRUE(scan(text, main, &options).has_value()) << text;
    EXPECT_TRUE(noted.seen) << text;
    EXPECT_EQ(noted.text, treeText(span.of(text), "url")) << text;
  }
}

TEST(NotedMember, UnseenWithoutTheMemberOrWhenTheSinkTakesItsMembersFromTheText) {
  NotedMember noted{true, "stale"};
  ScanOptions options{"p", nullptr, {}, "url", &noted};
  DiscardSink main;
  ASSERT_TRUE(scan(R"({"q":{"url":"a"}})", main, &options).has_value());
  EXPECT_FALSE(noted.seen);
  EXPECT_FALSE(noted.text.has_value());

  // A builder that copies the object's text takes its members without tokens.
  TextBuilder builder;
  ScanOptions routed{"p", nullptr, [&]() -> TokenSink& { return builder; }, "url", &noted};
  ASSERT_TRUE(scan(R"({"p":{"url":"a"}})", main, &routed).has_value());
  EXPECT_EQ(builder.text(), R"({"url":"a"})");
  EXPECT_FALSE(noted.seen);
}

}  // namespace
}  // namespace rerev::json
