/*
 * Checks the way of a call's params from JSON text to a typed record, and of a handler's answer
 * back to text. Decoding tells missing params from null, matches keys without letter case and
 * refuses a wrong type as a whole. A route takes a record already decoded for its own type and
 * otherwise decodes the text into the caller's scratch record. Replies are encoded before they are
 * returned, so a value that JSON cannot hold fails the call.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "common/context.h"
#include "rpc/core/handler.h"
#include "rpc/ci/params_ci.h"
#include "rpc/mapping/params_render_core.h"
#include "rpc/rooms/params_rooms.h"
#include "rpc/dif/params_dif.h"
#include "rpc/tasks/params_tasks.h"
#include "hub/hub.h"
#include "rpc/core/route.h"

namespace rerev::rpc {
namespace {

// Parses `text` and decodes it as the params of a handler with record P.

template <class P>
Result<P> decodeText(const std::string& text) {
  P out{};
  // Empty text stands for a call without params, which differs from the text null. It must skip
  // the parser, or the test would see a syntax error instead of the decoder's own message.
  if (text.empty()) {
    auto st = decodeParams(Params{}, out);
    if (!st) return std::unexpected(st.error());
    return out;
  }
  // Parsed first so that malformed test input fails here. The decoder is then given the text
  // itself, not the parsed value.
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  auto st = decodeParams(Params{text}, out);
  if (!st) return std::unexpected(st.error());
  return out;
}

TEST(ParamsDecoding, AbsentParamsAreMissing) {
  auto r = decodeText<GetDiffHunksParams>("");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "params are missing: expected an object");
}

TEST(ParamsDecoding, NullParamsGiveAnEmptyRecord) {
  auto r = decodeText<GetDiffHunksParams>("null");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // Null counts as an object without members, so the fields keep their defaults.
  EXPECT_EQ(r->workspaceRoot, "");
  EXPECT_EQ(r->filePath, "");
}

TEST(ParamsDecoding, KeysMatchWithoutLetterCaseAndUnknownKeysAreIgnored) {
  auto r = decodeText<GetDiffHunksParams>(
      R"({"WorkspaceRoot":"/w","FILEPATH":"a.go","baselineCommit":"abc","other":[1,2,{"x":null}]})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->workspaceRoot, "/w");
  EXPECT_EQ(r->filePath, "a.go");
  EXPECT_EQ(r->baselineCommit, "abc");
}

TEST(ParamsDecoding, WrongTypesFailTheWholeDecode) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"oldLine":3})", true},
      {R"({"oldLine":3.0})", false},
      {R"({"oldLine":1e3})", false},
      {R"({"oldLine":"3"})", false},
      {R"({"oldLine":3,"hunks":{}})", false},
      {R"({"oldLine":3,"hunks":[{"oldStart":1.5}]})", false},
      {R"({"oldLine":3,"hunks":[{"oldStart":1,"oldCount":0,"newStart":1,"newCount":2}]})", true},
      {R"([])", false},
      {R"("text")", false},
      {R"(7)", false},
      {R"({"oldLine":null,"hunks":null})", true},
  };
  // An integer must be written as one: 3.0 and 1e3 are refused although their values are whole.
  // One bad member, even inside a list, fails the record, while null leaves a member at its
  // default.
  for (const auto& c : cases) {
    auto r = decodeText<MapBaselineLineParams>(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : " -> " + r.error().text());
  }
}

TEST(ParamsDecoding, FreeObjectParamsTakeObjectsOnly) {
  auto r = decodeText<DifOpenParams>(R"({"a":1,"b":{"c":[2]}})");
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->present());
  EXPECT_TRUE(r->value["a"].is_number_float()) << "numbers of free JSON are float64";
  EXPECT_TRUE(r->value["b"]["c"][0].is_number_float());

  auto null = decodeText<DifOpenParams>("null");
  ASSERT_TRUE(null.has_value());
  // Null decodes without an error but leaves the object absent, and objectOrEmpty then gives an
  // empty object to read from.
  EXPECT_FALSE(null->present());
  EXPECT_EQ(null->objectOrEmpty(), json::Value::object());

  for (std::string bad : {"[]", "\"x\"", "1", "true"}) {
    EXPECT_FALSE(decodeText<DifOpenParams>(bad).has_value()) << bad;
  }
}

TEST(ParamsDecoding, AFreeObjectNestedAsDeepAsTheReaderTakesIsHandedOnWhole) {
  // 9,000 levels: far past what a copy that recurses once per level survives.
  constexpr int kDepth = 9000;
  // With a depth of 2 this would be {"a":[[]]}.
  std::string text = "{\"a\":" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
  auto r = decodeText<DifOpenParams>(text);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const json::Value& object = r->objectOrEmpty();
  // Goes down by pointer in a loop, because copying a level or recursing into it could exhaust the
  // stack at this depth.
  const json::Value* at = &object["a"];
  int depth = 0;
  while (at->is_array() && !at->empty()) {
    at = &(*at)[0];
    ++depth;
  }
  // The innermost array is empty and ends the loop without a step, so 9000 arrays give 8999 steps.
  EXPECT_EQ(depth, kDepth - 1);
}

TEST(ParamsDecoding, EmbeddedRecordsReadTheirMembersFromTheSameLevel) {
  auto r = decodeText<RoomEnqueueRegionUpdateParams>(
      R"({"databaseUrl":"db.sqlite","ackRequired":true,"roomKey":"a:r:main","clientId":"c1",)"
      R"("filePath":"f.ts","ranges":[{"start":1,"end":2}],"nowMs":5})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->databaseUrl, "db.sqlite");
  EXPECT_TRUE(r->ackRequired);
  // The members of update stand beside databaseUrl in the JSON, not under a key named update.
  EXPECT_EQ(r->update.roomKey, "a:r:main");
  EXPECT_EQ(r->update.clientId, "c1");
  ASSERT_EQ(r->update.ranges.size(), 1u);
  EXPECT_EQ(r->update.ranges[0].end, 2);
  EXPECT_EQ(r->update.nowMs, 5);
}

TEST(ParamsDecoding, OptionalMembersTellAbsenceFromZero) {
  auto unset = decodeText<TaskSyncParams>(R"({"fetch":null})");
  ASSERT_TRUE(unset.has_value());
  // A null member counts as absent, so a handler can apply its default and still see an explicit
  // false.
  EXPECT_FALSE(unset->fetch.has_value());
  auto off = decodeText<TaskSyncParams>(R"({"fetch":false})");
  ASSERT_TRUE(off.has_value());
  ASSERT_TRUE(off->fetch.has_value());
  EXPECT_FALSE(*off->fetch);
}

// A record with a single integer, enough to show whether decoding took place and whether it
// failed.
struct ProbeParams {
  int64_t count = 0;
  static constexpr auto fields() {
    using R = ProbeParams;
    return json::Fields{json::field("count", &R::count)};
  }
};

// A stub decodes before it refuses, so a caller with bad params learns of those first, and with
// good params learns that the method is not implemented.
TEST(StubRoute, DecodesItsParametersFirst) {
  auto hub = std::make_unique<hub::Hub>();
  auto ctx = Context::background();
  Call ok{ctx, *hub, "probeHandler", Params{R"({"count":2})"}};
  const TypedRoute probe = stub<ProbeParams>("probeHandler");
  auto r = probe.handler(ok);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "probeHandler is not implemented in this daemon build");

  Call wrong{ctx, *hub, "probeHandler", Params{R"({"count":"two"})"}};
  r = probe.handler(wrong);
  // The error must name the member at fault, here count, which was given a string.
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("count"), std::string::npos) << r.error().text();

  Call absent{ctx, *hub, "probeHandler", Params{}};
  r = probe.handler(absent);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "params are missing: expected an object");

  // An array would fail any decode into a record. The expected answer shows that this handler does
  // not look at its params.
  Call noParams{ctx, *hub, "quietHandler", Params{"[]"}};
  r = notImplementedNoParams(noParams);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "quietHandler is not implemented in this daemon build");
}

// A record the transport decoded for another route is never read as this route's record:
// the text is decoded again instead.
TEST(RouteRecord, ARecordDecodedForAnotherTypeIsNotCastToThisOne) {
  DecodedParamsOf<ProbeParams> other;
  other.record.count = 7;
  const std::string text = R"({"workspaceRoot":"/w","filePath":"a.go"})";
  GetDiffHunksParams scratch;
  // The result points into scratch, so scratch must outlive every use of it.
  auto r = routeRecord(Params{text, &other}, scratch);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, &scratch);
  EXPECT_EQ((*r)->workspaceRoot, "/w");
  EXPECT_EQ((*r)->filePath, "a.go");

  // The transport's own record for this type is taken as it stands, without a decode.
  DecodedParamsOf<ProbeParams> same;
  // The record says 7 and the text says 1, so reading 7 proves that the text was not decoded
  // again.
  same.record.count = 7;
  ProbeParams probeScratch;
  auto taken = takeRouteRecord(Params{R"({"count":1})", &same}, probeScratch);
  ASSERT_TRUE(taken.has_value()) << taken.error().text();
  // The pointer is to the transport's own record, not to a copy, so that record must stay alive
  // while the handler uses it.
  EXPECT_EQ(*taken, &same.record);
  EXPECT_EQ((*taken)->count, 7);
}

TEST(Replies, ValuesAreEncodedOrTheCallFails) {
  // A reply without a value and a reply of JSON null are both successes, but just the second
  // carries text.
  auto none = noValue();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto null = nullResult();
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ((*null)->text, "null");
  auto mapping = replyValue(json::Value{{"b", 1}, {"a", 2}});
  ASSERT_TRUE(mapping.has_value());
  // A free JSON object is written with its keys sorted. The record below keeps the order of its
  // fields, with oldStart ahead of oldCount.
  EXPECT_EQ((*mapping)->text, R"({"a":2,"b":1})");
  auto record = reply(mapping::DiffHunk{1, 0, 2, 3});
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)->text, R"({"oldStart":1,"oldCount":0,"newStart":2,"newCount":3})");
  // JSON has no way to write NaN, so the reply becomes an error instead of text that no client
  // could parse.
  auto nan = replyValue(json::Value{{"x", std::nan("")}});
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().text(), "json: NaN is not a finite number and cannot be written");
}

}  // namespace
}  // namespace rerev::rpc
