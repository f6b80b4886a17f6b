// One line in, the exact answer out: the envelope checks and the echo of ids.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "support/harness.h"

namespace rerev::testing {
namespace {

constexpr std::string_view kProbe = R"("result":{"message":"namespace handled by rerev","namespace":"tasks","status":"ready"}})";

std::string probeAnswer(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"protocolVersion":"1.0",)" + std::string(kProbe);
}

std::string errorAnswer(std::string_view id, int code, std::string_view message, std::string_view data) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"protocolVersion":"1.0","error":{"code":)" +
         std::to_string(code) + R"(,"message":")" + std::string(message) + R"(","data":)" + std::string(data) + "}}";
}

struct Case {
  std::string name;
  std::string line;
  std::string answer;  // empty: no answer at all
  bool parseError = false;  // the answer is -32700 with id null and some decoder message
};

TEST(Envelope, EachLineGetsItsAnswer) {
  const std::string invalidJsonrpc = R"("jsonrpc must be '2.0'")";
  const Case cases[] = {
      {"empty line", "", ""},
      {"carriage return only", "\r", ""},
      {"blanks", "   ", "", true},
      {"null", "null", errorAnswer("null", -32600, "Invalid Request", invalidJsonrpc)},
      {"list", "[]", "", true},
      {"text", R"("x")", "", true},
      {"number", "7", "", true},
      {"two values", R"({"jsonrpc":"2.0"} {"jsonrpc":"2.0"})", "", true},
      {"truncated", R"({"jsonrpc":"2.0","id":1)", "", true},
      {"jsonrpc as a number", R"({"jsonrpc":2.0,"id":1,"method":"tasks.health"})", "", true},
      {"method as a number", R"({"jsonrpc":"2.0","id":1,"method":1})", "", true},
      {"jsonrpc with a blank", R"({"jsonrpc":"2.0 ","id":1,"method":"tasks.health"})",
       errorAnswer("1", -32600, "Invalid Request", invalidJsonrpc)},
      {"jsonrpc missing", R"({"id":"a","method":"tasks.health"})",
       errorAnswer(R"("a")", -32600, "Invalid Request", invalidJsonrpc)},
      {"protocolVersion 1.1", R"({"jsonrpc":"2.0","id":9,"protocolVersion":"1.1","method":"tasks.health"})",
       errorAnswer("9", -32600, "Invalid Request", R"("unsupported protocolVersion")")},
      {"protocolVersion empty", R"({"jsonrpc":"2.0","id":9,"protocolVersion":"","method":"tasks.health"})",
       probeAnswer("9")},
      {"protocolVersion 1.0", R"({"jsonrpc":"2.0","id":9,"protocolVersion":"1.0","method":"tasks.health"})",
       probeAnswer("9")},
      {"keys in another case", R"({"JsonRpc":"2.0","ID":4,"METHOD":"tasks.health"})", probeAnswer("4")},
      {"repeated key: the last counts", R"({"jsonrpc":"1.0","jsonrpc":"2.0","id":1,"id":2,"method":"tasks.health"})",
       probeAnswer("2")},
      {"no id", R"({"jsonrpc":"2.0","method":"tasks.health"})", probeAnswer("null")},
      {"id 1.0", R"({"jsonrpc":"2.0","id":1.0,"method":"tasks.health"})", probeAnswer("1")},
      {"id 2^53+1", R"({"jsonrpc":"2.0","id":9007199254740993,"method":"tasks.health"})",
       probeAnswer("9007199254740992")},
      {"id 1e21", R"({"jsonrpc":"2.0","id":1e21,"method":"tasks.health"})", probeAnswer("1e+21")},
      {"id 0.0000001", R"({"jsonrpc":"2.0","id":0.0000001,"method":"tasks.health"})", probeAnswer("1e-7")},
      {"id -0.5", R"({"jsonrpc":"2.0","id":-0.5,"method":"tasks.health"})", probeAnswer("-0.5")},
      {"id text", R"({"jsonrpc":"2.0","id":"7","method":"tasks.health"})", probeAnswer(R"("7")")},
      {"id true", R"({"jsonrpc":"2.0","id":true,"method":"tasks.health"})", probeAnswer("true")},
      {"id object", R"({"jsonrpc":"2.0","id":{"z":1,"a":[2,"<"]},"method":"tasks.health"})",
       probeAnswer(R"({"a":[2,"\u003c"],"z":1})")},
      {"missing method", R"({"jsonrpc":"2.0","id":1})",
       errorAnswer("1", -32603, "Internal error", R"("unknown method: ")")},
  };
  std::string input;
  for (const auto& c : cases) input += c.line + "\n";
  auto r = runDaemonWith(input);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto lines = splitLines(r.out);
  size_t next = 0;
  for (const auto& c : cases) {
    if (c.answer.empty() && !c.parseError) continue;
    ASSERT_LT(next, lines.size()) << c.name << ": no answer";
    const std::string& got = lines[next++];
    if (c.parseError) {
      auto v = json::parse(got);
      ASSERT_TRUE(v.has_value()) << got;
      EXPECT_TRUE((*v)["id"].is_null()) << c.name;
      EXPECT_EQ((*v)["error"]["code"], -32700) << c.name << ": " << got;
      EXPECT_EQ((*v)["error"]["message"], "Parse error") << c.name;
      EXPECT_TRUE((*v)["error"]["data"].is_string() && !(*v)["error"]["data"].get<std::string>().empty())
          << c.name;
    } else {
      EXPECT_EQ(got, c.answer) << c.name;
    }
  }
  EXPECT_EQ(next, lines.size()) << "unexpected extra answers:\n" << r.out;
}

TEST(Envelope, ADeeplyNestedLineIsAParseErrorNotACrash) {
  std::string deep = R"({"jsonrpc":"2.0","id":1,"method":"tasks.health","params":)" + std::string(200000, '[') +
                     std::string(200000, ']') + "}";
  auto r = runDaemonWith(deep + "\n" + Daemon::requestLine(2, "tasks.health") + "\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ((*json::parse(lines[0]))["error"]["code"], -32700);
  EXPECT_EQ((*json::parse(lines[1]))["id"], 2);
}

TEST(Envelope, InvalidUtf8AndControlBytesAreAnswered) {
  std::string bad = "{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"tasks.health\"}";
  std::string ctrl = std::string("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tasks.health\"}\x01", 50);
  auto r = runDaemonWith(bad + "\n" + ctrl + "\n" + std::string("\0\0", 2) + "\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], probeAnswer("\"\xEF\xBF\xBD\"")) << "the invalid byte reads as U+FFFD";
  EXPECT_EQ((*json::parse(lines[1]))["error"]["code"], -32700);
  EXPECT_EQ((*json::parse(lines[2]))["error"]["code"], -32700);
}

// Params are decoded while the line is read when the method comes first, and later
// otherwise; callers see no difference.
TEST(Envelope, ParamsAnswerAlikeWhereverTheMethodStands) {
  const std::string params = R"("params":{"filePath":7,"workspaceRoot":"/nowhere"})";
  const std::string first = R"({"jsonrpc":"2.0","id":1,"method":"render.getDiffHunks",)" + params + "}";
  const std::string last = R"({"jsonrpc":"2.0","id":1,)" + params + R"(,"method":"render.getDiffHunks"})";
  const std::string broken = R"({"jsonrpc":"2.0","id":1,"method":"render.getDiffHunks","params":{"filePath":7,}})";
  auto r = runDaemonWith(first + "\n" + last + "\n" + broken + "\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_EQ(lines[0], errorAnswer("1", -32603, "Internal error",
                                  R"("filePath: expected a string, found a number")"));
  EXPECT_EQ((*json::parse(lines[2]))["error"]["code"], -32700);
}

}  // namespace
}  // namespace rerev::testing
