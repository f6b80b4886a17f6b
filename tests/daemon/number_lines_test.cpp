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

// A number beyond the float range is sound JSON: only a member that reads it fails,
// as a value of the wrong type, and the line keeps its id; no call runs with it.
TEST(NumberLines, NumbersBeyondTheFloatRangeFailOnlyTheMembersThatReadThem) {
  struct Case {
    const char* line;
    int code;  // 0: served
    const char* data;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":2e308,"method":"tasks.health"})", -32700,
       "id: the number 2e308 is beyond the range of a 64-bit float"},
      {R"({"jsonrpc":"2.0","id":1,"method":"events.subscribe","params":{"topics":["x"],"n":1.8e308}})", 0, ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"tasks.health","params":{"n":1.7976931348623159e308}})", 0, ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"render.mapBaselineLine","params":{"oldLine":1.8e308}})", -32603,
       "oldLine: expected a 64-bit integer, found the number 1.8e308"},
      {R"({"jsonrpc":"2.0","id":1,"method":"events.subscribe","params":{"topics":[1e400]}})", -32603,
       "topics: expected a string, found a number"},
  };
  for (const auto& c : cases) {
    auto lines = answersTo({c.line, R"({"jsonrpc":"2.0","id":9,"method":"tasks.health"})"});
    ASSERT_EQ(lines.size(), 2u) << c.line;
    auto answer = *json::parse(lines[0]);
    if (c.code == 0) {
      EXPECT_EQ(answer["id"], 1.0) << c.line;
      EXPECT_TRUE(answer.contains("result")) << lines[0];
    } else {
      EXPECT_EQ(answer["error"]["code"], c.code) << c.line;
      EXPECT_EQ(answer["error"]["data"], c.data) << c.line;
      if (c.code == -32700) {
        EXPECT_TRUE(answer["id"].is_null()) << c.line;
      } else {
        EXPECT_EQ(answer["id"], 1.0) << c.line;
      }
    }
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
