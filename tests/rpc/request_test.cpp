#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "common/record.h"
#include "rpc/core/params.h"
#include "rpc/core/request.h"
#include "rpc/core/response.h"

namespace rerev::rpc {
namespace {

TEST(RequestDecoding, KeepsTheExactBytesOfParams) {
  std::string line = R"({"jsonrpc":"2.0","id":1,"method":"m","params": {"b" : [1, 2.50]} })";
  auto r = decodeRoutedRequest(line, {});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->rawParams, R"({"b" : [1, 2.50]})");
  FreeObject params;
  ASSERT_TRUE(decodeParams(r->params(), params));
  EXPECT_EQ(params.value["b"][1], 2.5);
  EXPECT_EQ(r->method, "m");
  EXPECT_EQ(r->jsonrpc, "2.0");
}

TEST(RequestDecoding, NullAndAbsentParamsDiffer) {
  auto null = decodeRoutedRequest(R"({"jsonrpc":"2.0","params":null})", {});
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(null->rawParams, "null");
  ASSERT_FALSE(null->params().empty());
  FreeObject params;
  ASSERT_TRUE(decodeParams(null->params(), params));
  EXPECT_FALSE(params.present());

  auto absent = decodeRoutedRequest(R"({"jsonrpc":"2.0"})", {});
  ASSERT_TRUE(absent.has_value());
  EXPECT_TRUE(absent->rawParams.empty());
  EXPECT_TRUE(absent->params().empty());
}

TEST(RequestDecoding, MembersMatchWithoutLetterCaseAndTheLastParamsWins) {
  auto r = decodeRoutedRequest(R"({"JSONRPC":"2.0","Method":"x","ID":3,"params":1,"PARAMS":[2]})", {});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->jsonrpc, "2.0");
  EXPECT_EQ(r->method, "x");
  EXPECT_EQ(r->id, 3.0);
  EXPECT_EQ(r->rawParams, "[2]");
}

struct Span {
  int64_t start = 0;
  int64_t end = 0;
  static constexpr auto fields() {
    using R = Span;
    return json::Fields{json::field("start", &R::start), json::field("end", &R::end)};
  }
};

struct SpanParams {
  std::string filePath;
  std::vector<Span> spans;
  static constexpr auto fields() {
    using R = SpanParams;
    return json::Fields{json::field("filePath", &R::filePath), json::field("spans", &R::spans)};
  }
};

ParamsFactory spanResolver(std::string_view method) {
  return method == "spans" ? &makeDecodedParams<SpanParams> : nullptr;
}

// The route of a method that only names its params record.
Route spanRoute(std::string_view method) {
  Route route;
  route.kind = Route::Kind::kHandler;
  route.params = spanResolver(method);
  return route;
}

// The params are decoded while the line is read when the method comes first, else
// from their text when the handler asks; both roads give the same record and errors.
TEST(RequestDecoding, ParamsDecodeInTheLinePassOrLater) {
  struct Case {
    std::string line;
    bool inLine;  // decoded in the same pass
    std::string want;  // the record as text, or the decoding error
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"spans","params":{"filePath":"a","SPANS":[{"start":1,"end":2},{"End":4}]}})", true,
       R"({"filePath":"a","spans":[{"start":1,"end":2},{"start":0,"end":4}]})"},
      {R"({"params":{"filePath":"a","SPANS":[{"start":1,"end":2},{"End":4}]},"method":"spans"})", false,
       R"({"filePath":"a","spans":[{"start":1,"end":2},{"start":0,"end":4}]})"},
      {R"({"method":"spans","params":{"spans":[{"start":"x"}],"filePath":7}})", true,
       "spans.start: expected a 64-bit integer, found a string"},
      {R"({"params":{"spans":[{"start":"x"}],"filePath":7},"method":"spans"})", false,
       "spans.start: expected a 64-bit integer, found a string"},
      {R"({"method":"spans","params":{"filePath":"a","filePath":null,"FilePath":"b","unknown":[{"deep":[1]}]}})", true,
       R"({"filePath":"b","spans":[]})"},
      {R"({"method":"spans","params":null})", true, R"({"filePath":"","spans":[]})"},
      {R"({"method":"spans","params":[1]})", true, "expected an object, found an array"},
      {R"({"method":"other","params":{"filePath":"a"}})", false, R"({"filePath":"a","spans":[]})"},
  };
  for (const auto& c : cases) {
    auto r = decodeRoutedRequest(c.line, spanRoute);
    ASSERT_TRUE(r.has_value()) << c.line << ": " << r.error().text();
    EXPECT_EQ(r->decodedParams != nullptr, c.inLine) << c.line;
    SpanParams p;
    auto st = decodeParams(r->params(), p);
    EXPECT_EQ(st ? json::toText(p).value() : st.error().text(), c.want) << c.line;
  }
}

// The route is resolved once per line, for the method that counts (the last one), and
// the decoded params always belong to that route: a method that changes after the
// params leaves them to be decoded from their text.
TEST(RequestDecoding, TheRouteIsResolvedOnceForTheLastMethod) {
  struct Case {
    std::string line;
    std::string routedFor;
    int resolutions;
    bool inLine;
  } cases[] = {
      {R"({"method":"spans","params":{"filePath":"a"}})", "spans", 1, true},
      {R"({"params":{"filePath":"a"},"method":"spans"})", "spans", 1, false},
      {R"({"method":"spans","params":{"filePath":"a"},"method":"other"})", "other", 2, false},
      {R"({"method":"other","params":{"filePath":"a"},"method":"spans"})", "spans", 2, false},
      {R"({"method":"spans"})", "spans", 1, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    auto r = decodeRoutedRequest(c.line, [&](std::string_view method) {
      asked.emplace_back(method);
      return spanRoute(method);
    });
    ASSERT_TRUE(r.has_value()) << c.line;
    EXPECT_EQ(static_cast<int>(asked.size()), c.resolutions) << c.line;
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), c.routedFor) << c.line;
    EXPECT_EQ(r->route.params, spanResolver(c.routedFor)) << c.line;
    EXPECT_EQ(r->decodedParams != nullptr, c.inLine) << c.line;
  }
}

// The one read of the line notes the params' top-level "databaseUrl" as a value tree of
// the params would hold it, whatever record the params go to, so that nobody reads
// the params again for it.
TEST(RequestDecoding, TheParamsDatabaseUrlIsNotedOnTheWay) {
  struct Case {
    std::string line;
    bool seen;
    std::optional<std::string> text;
  } cases[] = {
      {R"({"method":"spans","params":{"filePath":"a","databaseUrl":" a "}})", true, " a "},
      {R"({"method":"other","params":{"database\u0055rl":"b"}})", true, "b"},
      {R"({"params":{"databaseUrl":"c"},"method":"spans"})", true, "c"},
      {R"({"method":"spans","params":{"databaseUrl":"a","databaseUrl":5}})", true, std::nullopt},
      {R"({"method":"spans","params":{"databaseUrl":5,"databaseUrl":"d"}})", true, "d"},
      {R"({"method":"spans","params":{"databaseUrl":{"x":"y"}}})", true, std::nullopt},
      {R"({"method":"spans","params":{"DatabaseURL":"x","databaseUrlx":"y"}})", true, std::nullopt},
      {R"({"method":"spans","params":{"spans":[{"databaseUrl":"n"}],"databaseUrl":"e"}})", true, "e"},
      {R"({"method":"spans","params":["databaseUrl","x"]})", true, std::nullopt},
      {R"({"method":"spans","params":{"databaseUrl":"a"},"PARAMS":{}})", true, std::nullopt},
      {R"({"method":"spans","databaseUrl":"top"})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = decodeRoutedRequest(c.line, spanRoute);
    ASSERT_TRUE(r.has_value()) << c.line << ": " << r.error().text();
    EXPECT_EQ(r->databaseUrl.seen, c.seen) << c.line;
    EXPECT_EQ(r->databaseUrl.text, c.text) << c.line;
    EXPECT_EQ(r->params().databaseUrl, &r->databaseUrl);
  }
}

// A syntax error anywhere in the line is the line's error, even after a type error
// inside params that was met first.
TEST(RequestDecoding, SyntaxErrorsWinOverTypeErrorsInParams) {
  auto r = decodeRoutedRequest(R"({"method":"spans","params":{"filePath":1},"id":})", spanRoute);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "expected a JSON value at offset 47, found '}'");
  r = decodeRoutedRequest(R"({"method":"spans","params":{"filePath":1,]}})", spanRoute);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "expected an object key string at offset 41, found ']'");
}

TEST(RequestDecoding, IdsAreHeldAsFloat64) {
  auto r = decodeRoutedRequest(R"({"id":{"n":[9007199254740993]}})", {});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->id["n"][0].is_number_float());
  auto text = json::encode(r->id);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"n":[9007199254740992]})");
}

TEST(RequestDecoding, NonRequestsFail) {
  for (std::string line : {"[]", "\"x\"", "3", "{} {}", "   ", R"({"jsonrpc":2.0})", R"({"method":1})", "{"}) {
    EXPECT_FALSE(decodeRoutedRequest(line, {}).has_value()) << line;
  }
  auto null = decodeRoutedRequest("null", {});
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(null->jsonrpc, "");
  EXPECT_TRUE(null->id.is_null());
}

// The answer text as the transport writes it, into a buffer that held another answer.
std::string responseText(const json::Value& id, const json::RawJson* result, const JsonRpcError* error) {
  std::string buf = R"({"stale":true})";
  EXPECT_TRUE(buildResponseInto(buf, id, result, error).has_value());
  return buf;
}

TEST(ResponseBuilding, WritesMembersInOrderWithExactlyOneOfResultAndError) {
  json::Value id = 7.0;
  const json::RawJson result{R"({"a":1})"};
  EXPECT_EQ(responseText(id, &result, nullptr), R"({"jsonrpc":"2.0","id":7,"protocolVersion":"1.0","result":{"a":1}})");
  // A call that gives no value is answered with a null result, never with neither member.
  EXPECT_EQ(responseText(id, nullptr, nullptr), R"({"jsonrpc":"2.0","id":7,"protocolVersion":"1.0","result":null})");
  const JsonRpcError invalid{-32600, "Invalid Request", json::RawJson{"\"d\""}};
  EXPECT_EQ(responseText(json::Value(), nullptr, &invalid),
            R"({"jsonrpc":"2.0","id":null,"protocolVersion":"1.0","error":{"code":-32600,"message":"Invalid Request","data":"d"}})");
  const JsonRpcError noData{-32603, "Internal error", std::nullopt};
  EXPECT_EQ(responseText(json::Value("x"), nullptr, &noData),
            R"({"jsonrpc":"2.0","id":"x","protocolVersion":"1.0","error":{"code":-32603,"message":"Internal error"}})");
  const json::RawJson null{"null"};
  EXPECT_EQ(responseText(id, &null, nullptr), R"({"jsonrpc":"2.0","id":7,"protocolVersion":"1.0","result":null})");

  // Written piece by piece, the text is the response record's own.
  JsonRpcResponse record;
  record.id = id;
  record.result = null;
  EXPECT_EQ(responseText(id, &null, nullptr), json::toText(record).value());
  record.result.reset();
  record.error = invalid;
  EXPECT_EQ(responseText(id, nullptr, &invalid), json::toText(record).value());
}

TEST(ResponseBuilding, NotificationsCarryTopicAndPayload) {
  auto n = buildNotification("daemon.logs", json::RawJson{R"({"x":1})"});
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n,
            R"({"jsonrpc":"2.0","protocolVersion":"1.0","method":"events.publish","params":{"topic":"daemon.logs","payload":{"x":1}}})");
}

}  // namespace
}  // namespace rerev::rpc
