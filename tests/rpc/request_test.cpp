#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "rpc/request.h"
#include "rpc/response.h"

namespace rerev::rpc {
namespace {

TEST(RequestDecoding, KeepsTheExactBytesOfParams) {
  std::string line = R"({"jsonrpc":"2.0","id":1,"method":"m","params": {"b" : [1, 2.50]} })";
  auto r = decodeRequest(line);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->rawParams, R"({"b" : [1, 2.50]})");
  ASSERT_NE(r->params().value, nullptr);
  EXPECT_EQ((*r->params().value)["b"][1], 2.5);
  EXPECT_EQ(r->method, "m");
  EXPECT_EQ(r->jsonrpc, "2.0");
}

TEST(RequestDecoding, NullAndAbsentParamsDiffer) {
  auto null = decodeRequest(R"({"jsonrpc":"2.0","params":null})");
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(null->rawParams, "null");
  ASSERT_FALSE(null->params().empty());
  EXPECT_TRUE(null->params().value->is_null());

  auto absent = decodeRequest(R"({"jsonrpc":"2.0"})");
  ASSERT_TRUE(absent.has_value());
  EXPECT_TRUE(absent->rawParams.empty());
  EXPECT_TRUE(absent->params().empty());
}

TEST(RequestDecoding, MembersMatchWithoutLetterCaseAndTheLastParamsWins) {
  auto r = decodeRequest(R"({"JSONRPC":"2.0","Method":"x","ID":3,"params":1,"PARAMS":[2]})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->jsonrpc, "2.0");
  EXPECT_EQ(r->method, "x");
  EXPECT_EQ(r->id, 3.0);
  EXPECT_EQ(r->rawParams, "[2]");
  EXPECT_EQ(*r->params().value, json::Value::array({2}));
}

TEST(RequestDecoding, IdsAreHeldAsFloat64) {
  auto r = decodeRequest(R"({"id":{"n":[9007199254740993]}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->id["n"][0].is_number_float());
  auto text = json::encode(r->id);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"n":[9007199254740992]})");
}

TEST(RequestDecoding, NonRequestsFail) {
  for (std::string line : {"[]", "\"x\"", "3", "{} {}", "   ", R"({"jsonrpc":2.0})", R"({"method":1})", "{"}) {
    EXPECT_FALSE(decodeRequest(line).has_value()) << line;
  }
  auto null = decodeRequest("null");
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(null->jsonrpc, "");
  EXPECT_TRUE(null->id.is_null());
}

TEST(ResponseBuilding, WritesMembersInOrderAndOmitsWhatIsAbsent) {
  json::Value id = 7.0;
  auto ok = BuildResponse(id, json::RawJson{R"({"a":1})"}, std::nullopt);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, R"({"jsonrpc":"2.0","id":7,"protocolVersion":"1.0","result":{"a":1}})");
  auto none = BuildResponse(id, std::nullopt, std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, R"({"jsonrpc":"2.0","id":7,"protocolVersion":"1.0"})");
  auto err = BuildResponse(json::Value(), std::nullopt, JSONRPCError{-32600, "Invalid Request", json::RawJson{"\"d\""}});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err,
            R"({"jsonrpc":"2.0","id":null,"protocolVersion":"1.0","error":{"code":-32600,"message":"Invalid Request","data":"d"}})");
  auto noData = BuildResponse(json::Value("x"), std::nullopt, JSONRPCError{-32603, "Internal error", std::nullopt});
  ASSERT_TRUE(noData.has_value());
  EXPECT_EQ(*noData, R"({"jsonrpc":"2.0","id":"x","protocolVersion":"1.0","error":{"code":-32603,"message":"Internal error"}})");

  // The reusable-buffer form writes the same text.
  std::string buf = "stale";
  json::RawJson result{"null"};
  ASSERT_TRUE(buildResponseInto(buf, id, &result, nullptr).has_value());
  EXPECT_EQ(buf, *BuildResponse(id, result, std::nullopt));
}

TEST(ResponseBuilding, NotificationsCarryTopicAndPayload) {
  auto n = buildNotification("daemon.logs", json::RawJson{R"({"x":1})"});
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n,
            R"({"jsonrpc":"2.0","protocolVersion":"1.0","method":"events.publish","params":{"topic":"daemon.logs","payload":{"x":1}}})");
}

}  // namespace
}  // namespace rerev::rpc
