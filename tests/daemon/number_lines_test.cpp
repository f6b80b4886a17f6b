// Lines whose numbers or strings once broke the daemon from outside: each is answered,
// the daemon goes on serving, and no call runs with a number it cannot hold.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/harness.h"

namespace rerev::testing {
namespace {

std::vector<std::string> answersTo(const std::vector<std::string>& lines) {
  std::string input;
  for (const auto& l : lines) input += l + "\n";
  auto r = runDaemonWith(input);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return splitLines(r.out);
}

TEST(NumberLines, TinyNumbersAnywhereAreReadAndTheDaemonGoesOn) {
  auto lines = answersTo({
      R"({"x":2.2250738585052015e-338})",
      R"({"jsonrpc":"2.0","id":2.2250738585052015e-338,"method":"tasks.health"})",
      R"({"jsonrpc":"2.0","id":3,"method":"tasks.health","params":{"x":2.2250738585052015e-338,"y":0e-200}})",
      R"({"jsonrpc":"2.0","id":4,"method":"tasks.health"})",
  });
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ((*json::parse(lines[0]))["error"]["code"], -32600);
  EXPECT_EQ(lines[1].rfind(R"({"jsonrpc":"2.0","id":0,)", 0), 0u) << lines[1];
  EXPECT_EQ((*json::parse(lines[2]))["id"], 3.0);
  EXPECT_EQ((*json::parse(lines[3]))["id"], 4.0);
}

TEST(NumberLines, NumbersBeyondTheFloatRangeRunNothingAndAnswersKeepTheirIds) {
  const char* refused[] = {
      R"({"jsonrpc":"2.0","id":2e308,"method":"tasks.health"})",
      R"({"jsonrpc":"2.0","id":1,"method":"events.subscribe","params":{"topics":["x"],"n":1.8e308}})",
      R"({"jsonrpc":"2.0","id":1,"method":"tasks.health","params":{"n":1.7976931348623159e308}})",
  };
  for (const char* line : refused) {
    auto lines = answersTo({line, R"({"jsonrpc":"2.0","id":9,"method":"tasks.health"})"});
    ASSERT_EQ(lines.size(), 2u) << line;
    auto answer = *json::parse(lines[0]);
    EXPECT_EQ(answer["error"]["code"], -32700) << line;
    EXPECT_EQ(answer["error"]["data"], "number beyond the range of a 64-bit float") << line;
    EXPECT_TRUE(answer["id"].is_null());
    EXPECT_EQ((*json::parse(lines[1]))["id"], 9.0);
  }
}

TEST(NumberLines, IdsKeepTheirSpelling) {
  auto lines = answersTo({
      R"({"jsonrpc":"2.0","id":-0,"method":"tasks.health"})",
      R"({"jsonrpc":"2.0","id":12345678901234567890,"method":"tasks.health"})",
      R"({"jsonrpc":"2.0","id":"\ud800","method":"tasks.health"})",
  });
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind(R"({"jsonrpc":"2.0","id":-0,)", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind(R"({"jsonrpc":"2.0","id":12345678901234567000,)", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("{\"jsonrpc\":\"2.0\",\"id\":\"\xef\xbf\xbd\",", 0), 0u) << lines[2];
}

}  // namespace
}  // namespace rerev::testing
