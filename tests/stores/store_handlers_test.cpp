// The region-store and user-marker handlers through the route table, in process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/handle.h"
#include "handler_caller.h"
#include "store_fixture.h"

namespace rerev::stores {
namespace {

using testing::Answer;
using testing::Backend;
using testing::Caller;

// The names are the handler keys passed to Caller::call as strings, so a misspelled one surfaces
// when the test runs rather than when it compiles. There are 21 here and 5 in the next list, which
// gives the 26 asserted below.
constexpr const char* kRegionStoreNames[] = {
    "upsertRegion", "deleteRegion", "markRegionDeleted", "deleteClientRegions", "markClientRegionsDeleted",
    "loadClientRegions", "loadRoomRegions", "persistedRoomSummary", "pruneOldRegions", "getRoomProjectionDigest",
    "getFileProjectionDigest", "loadFileRegionsFromProjection", "loadRoomRegionsFromProjection",
    "loadRoomRegionsProjectionFirst", "applyRegionProjectionUpdate", "heartbeatContextProjection",
    "upsertClaimProjectionActivity", "upsertCoordinationProjectionActivity", "trackRealtimeConflict",
    "getRealtimeConflicts", "resolveRealtimeConflict"};
constexpr const char* kUserMarkerNames[] = {"upsertUserMarker", "listUserMarkers", "deleteUserMarker",
                                            "deleteUserMarkersForRepo", "pruneUserMarkers"};

// The params lack roomKey, userId and the other required fields too, yet the error is about the
// URL, so the URL check has to run before a handler's own field checks.
TEST(StoreHandlers, EveryHandlerNeedsADatabaseUrl) {
  Caller caller;
  std::vector<std::string> names(std::begin(kRegionStoreNames), std::end(kRegionStoreNames));
  names.insert(names.end(), std::begin(kUserMarkerNames), std::end(kUserMarkerNames));
  // A handler added to or removed from either list must change this number as well.
  ASSERT_EQ(names.size(), 26u);
  for (const auto& name : names) {
    // An absent URL, a URL of spaces only and a JSON null in place of the object must end in the
    // same message. The null value counts as params without a URL, unlike the std::nullopt of the
    // next test, which has its own message.
    for (const json::Value& params : {json::Value::object(), json::Value{{"databaseUrl", "  "}}, json::Value()}) {
      Answer a = caller.call(name, params);
      EXPECT_FALSE(a.ok) << name;
      EXPECT_EQ(a.error, "database URL is required") << name << " " << params.dump();
    }
  }
}

TEST(StoreHandlers, ParametersThatDoNotDecodeFailBeforeAnythingOpens) {
  Caller caller;
  for (const char* name : {"upsertRegion", "listUserMarkers", "persistedRoomSummary", "getRealtimeConflicts"}) {
    Answer none = caller.call(name, std::nullopt);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.error, "params are missing: expected an object") << name;
    // An array is present but is not an object. Any error except the URL one is accepted, because
    // the URL error would mean that decoding had let the array through.
    Answer list = caller.call(name, json::Value::array());
    EXPECT_FALSE(list.ok) << name;
    EXPECT_NE(list.error, "database URL is required") << name;
  }
  // The URL is filled in here so that the fractional conflictId is what fails. Only the field's
  // name is looked for, which leaves the rest of the decoder's wording free to change.
  Answer wrongType = caller.call("resolveRealtimeConflict", json::Value{{"databaseUrl", "x.db"}, {"conflictId", 1.5}});
  EXPECT_FALSE(wrongType.ok);
  EXPECT_NE(wrongType.error.find("conflictId"), std::string::npos) << wrongType.error;
}

TEST(StoreHandlers, UnknownUrlFormsFailWithTheirMessage) {
  Caller caller;
  // repoId is left out as well, so this also pins the order: the URL form is rejected before the
  // handler asks for userId and repoId.
  Answer a = caller.call("listUserMarkers", json::Value{{"databaseUrl", "mysql://h/db"}, {"userId", "u"}});
  EXPECT_EQ(a.error, "unsupported database URL: mysql://h/db");
}

class StoreHandlersTest : public testing::StoreTest {
 protected:
  // The object is taken by value, so adding the URL leaves the caller's own copy unchanged and
  // constants such as key and user can be reused across calls. A databaseUrl already in the
  // members is overwritten.
  json::Value params(json::Value members) const {
    members["databaseUrl"] = db_.url;
    return members;
  }
  Answer call(std::string_view name, json::Value members) { return caller_.call(name, params(std::move(members))); }
  // The encoded result of a call that must succeed.
  std::string result(std::string_view name, json::Value members) {
    // The checks are EXPECT because the fatal ASSERT macros need a function returning void. The
    // run therefore goes on after a failure, and the placeholder text keeps an empty result from
    // being dereferenced. A JSON null answer is the text "null", which is a value and not a
    // missing result.
    Answer a = call(name, std::move(members));
    EXPECT_TRUE(a.ok) << name << ": " << a.error;
    EXPECT_TRUE(a.result.has_value()) << name;
    return a.result.value_or("<no value>");
  }
  // Text that does not parse becomes a JSON string instead of stopping the test, so callers should
  // check the type before they index into the answer.
  json::Value resultJson(std::string_view name, json::Value members) {
    return json::parse(result(name, std::move(members))).value_or(json::Value("<unparsable>"));
  }

  Caller caller_;
};

// The steps build on one row: it is stored live, then marked deleted, then removed for good.
// Moving a call changes the expected answers after it.
TEST_P(StoreHandlersTest, RegionHandlersAnswerAsTheStoreAnswers) {
  const json::Value key = {{"roomKey", room_}, {"clientId", "c1"}};
  auto with = [&](json::Value extra) {
    json::Value v = key;
    v.update(extra);
    return v;
  };
  // The fraction .25 is exact in binary, so updatedAt can be compared as text after its trip
  // through the database. The explicit array call keeps a list of one object from being read as
  // the object itself.
  EXPECT_EQ(result("upsertRegion", with({{"filePath", "src/a.ts"},
                                         {"ranges", json::Value::array({json::Value{{"start", 1}, {"end", 2}}})},
                                         {"updatedAt", 1700000000.25},
                                         {"taskName", "T"}})),
            R"({"ok":true})");
  EXPECT_EQ(result("loadClientRegions", key),
            R"([{"filePath":"src/a.ts","ranges":[{"start":1,"end":2}],"updatedAt":1700000000.25}])");
  json::Value room = resultJson("loadRoomRegions", {{"roomKey", room_}});
  // The type check must come first: size() of a JSON string is 1, so the fallback string of
  // resultJson would pass the size check alone.
  ASSERT_TRUE(room.is_array()) << room.dump();
  ASSERT_EQ(room.size(), 1u);
  EXPECT_EQ(room[0]["taskName"], "T");
  // The branch was not sent with the region; the expected value equals the last part of the room
  // key "alice:api:main".
  EXPECT_EQ(room[0]["sourceBranch"], "main");
  EXPECT_EQ(result("persistedRoomSummary", json::Value::object()), R"({"alice:api:main":{"regions":1,"clients":1}})");

  // Marking hides the row from both loads and from the summary, but keeps it stored. That is why
  // the first deleteClientRegions below still lists src/a.ts and the second, with the row gone,
  // answers null.
  EXPECT_EQ(result("markRegionDeleted", with({{"filePath", "src/a.ts"}})), R"({"ok":true})");
  EXPECT_EQ(result("loadClientRegions", key), "null");
  EXPECT_EQ(result("loadRoomRegions", {{"roomKey", room_}}), "null");
  EXPECT_EQ(result("markClientRegionsDeleted", key), "null") << "no live rows";
  EXPECT_EQ(result("persistedRoomSummary", json::Value::object()), "{}");
  EXPECT_EQ(result("deleteClientRegions", key), R"(["src/a.ts"])") << "soft-deleted rows are listed";
  EXPECT_EQ(result("deleteClientRegions", key), "null");
  EXPECT_EQ(result("deleteRegion", with({{"filePath", "src/none.ts"}})), R"({"ok":true})");
  EXPECT_EQ(result("pruneOldRegions", {{"cutoffUpdatedAt", 1.0}}), R"({"ok":true})");

  Answer blank = call("upsertRegion", with({{"filePath", "  "}}));
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(blank.error, "roomKey, clientId, and filePath are required");
}

TEST_P(StoreHandlersTest, ProjectionHandlersAnswerRecordsNullsAndResults) {
  EXPECT_EQ(result("getRoomProjectionDigest", {{"roomKey", room_}}), "null");
  EXPECT_EQ(result("getFileProjectionDigest", {{"roomKey", room_}, {"filePath", "src/a.ts"}}), "null");
  EXPECT_EQ(result("loadFileRegionsFromProjection", {{"roomKey", room_}, {"filePath", "src/a.ts"}}), "null");
  EXPECT_EQ(result("loadRoomRegionsFromProjection", {{"roomKey", room_}}), "null");
  EXPECT_EQ(result("loadRoomRegionsProjectionFirst", {{"roomKey", room_}}),
            R"({"regions":null,"source":"zenk_context_file_projection"})");

  json::Value update = {{"roomKey", room_},
                        {"filePath", "src/a.ts"},
                        {"payload", {{"ranges", json::Value::array({json::Value{{"start", 1}, {"end", 3}}})}}}};
  EXPECT_EQ(result("applyRegionProjectionUpdate", update), R"({"ok":true})");
  // The first update carried no expectedVersion and left the file at version 1, so expecting 0
  // conflicts. The refusal is an ok:false inside the result while the call itself succeeds, which
  // is why result() can be used here. The blank room key below is refused the same way, unlike the
  // blank filePath of upsertRegion, which fails the call.
  json::Value stale = update;
  stale["expectedVersion"] = 0;
  EXPECT_EQ(result("applyRegionProjectionUpdate", stale), R"({"ok":false,"reason":"version_conflict"})");
  EXPECT_EQ(result("applyRegionProjectionUpdate", {{"roomKey", " "}, {"filePath", "f"}}),
            R"({"ok":false,"reason":"missing_projection_scope"})");

  // The comparison is on exact text, and here the range keys come back with end before start, the
  // reverse of what loadClientRegions gives.
  EXPECT_EQ(result("loadFileRegionsFromProjection", {{"roomKey", room_}, {"filePath", "src/a.ts"}}),
            R"([{"filePath":"src/a.ts","ranges":[{"end":3,"start":1}],"type":"region_broadcast"}])");
  json::Value digest = resultJson("getFileProjectionDigest", {{"roomKey", room_}, {"filePath", "src/a.ts"}});
  // Version 1 also shows that the refused update changed nothing; had it been applied, the version
  // would have moved on.
  EXPECT_EQ(digest["projectionVersion"], 1);
  EXPECT_EQ(digest["repoId"], repoId());
  EXPECT_TRUE(digest["vacantRangesJson"].is_null());
  json::Value first = resultJson("loadRoomRegionsProjectionFirst", {{"roomKey", room_}, {"minUpdatedAt", 1e12}});
  EXPECT_EQ(first["regions"].size(), 1u);

  EXPECT_EQ(result("heartbeatContextProjection", {{"roomKey", room_}}), R"({"ok":true})");
  EXPECT_EQ(result("upsertClaimProjectionActivity",
                   {{"roomKey", room_}, {"commandEventType", "agent:claim_acquired"}, {"payload", {{"claimId", 4}}}}),
            R"({"ok":true})");
  EXPECT_EQ(result("upsertCoordinationProjectionActivity", {{"roomKey", room_}, {"commandEventType", "x"}}),
            R"({"ok":true})");
  // The room's version is separate from the file's, which stood at 1 above. It reads 3 after the
  // heartbeat, claim and coordination calls, so another room-level call placed before this line
  // can shift the number.
  json::Value roomDigest = resultJson("getRoomProjectionDigest", {{"roomKey", room_}});
  EXPECT_EQ(roomDigest["projectionVersion"], 3);
  EXPECT_EQ(roomDigest["digestJson"]["lastCoordinationEvent"], "x");
  EXPECT_EQ(roomDigest["source"], "zenk_context_room_projection");
}

TEST_P(StoreHandlersTest, ConflictHandlersAnswerABareIdAndLists) {
  EXPECT_EQ(result("getRealtimeConflicts", {{"roomKey", room_}}), "null");
  json::Value conflict = {{"roomKey", room_},       {"filePath", "src/a.ts"}, {"clientId1", "c1"},
                          {"clientId2", "c2"},      {"symbol", "render"},     {"githubAuthenticated2", true},
                          {"lineRange1", json::Value::array({json::Value{{"start", 1}, {"end", 2}}})}};
  std::string id = result("trackRealtimeConflict", conflict);
  // This has to precede the digit check, since all_of is true for an empty string.
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(std::all_of(id.begin(), id.end(), ::isdigit)) << "a bare integer: " << id;

  json::Value list = resultJson("getRealtimeConflicts", {{"roomKey", room_}, {"resolved", false}});
  ASSERT_TRUE(list.is_array()) << list.dump();
  ASSERT_EQ(list.size(), 1u);
  // Dumping the listed id gives bare digits only if it is a number; an id sent as a string would
  // carry quotes and not match.
  EXPECT_EQ(list[0]["id"].dump(), id);
  EXPECT_EQ(list[0]["lineRange1"], json::parse(R"([{"start":1,"end":2}])").value());
  EXPECT_FALSE(list[0].contains("lineRange2"));
  EXPECT_TRUE(list[0]["githubAuthenticated2"].get<bool>());

  // A missing conflictId is accepted as a no-op. The empty resolved list on the next line proves
  // that the open conflict was left alone.
  EXPECT_EQ(result("resolveRealtimeConflict", json::Value::object()), R"({"ok":true})") << "no id resolves nothing";
  EXPECT_EQ(result("getRealtimeConflicts", {{"roomKey", room_}, {"resolved", true}}), "null");
  // The id is parsed back to a JSON number first, because conflictId is decoded as an integer and
  // not as text.
  EXPECT_EQ(result("resolveRealtimeConflict", {{"conflictId", json::parse(id).value()}}), R"({"ok":true})");
  EXPECT_EQ(resultJson("getRealtimeConflicts", {{"roomKey", room_}, {"resolved", true}}).size(), 1u);
}

TEST_P(StoreHandlersTest, UserMarkerHandlersAnswerOkRowsAndCounts) {
  const json::Value user = {{"userId", "u1"}, {"repoId", repoId()}};
  auto with = [&](json::Value extra) {
    json::Value v = user;
    v.update(extra);
    return v;
  };
  EXPECT_EQ(result("listUserMarkers", user), R"({"rows":[]})");
  EXPECT_EQ(result("upsertUserMarker",
                   with({{"filePath", "src/b.ts"}, {"ranges", json::Value::array({json::Value{{"line", 4}}})}})),
            R"({"ok":true})");
  EXPECT_EQ(result("upsertUserMarker",
                   with({{"filePath", "src/a.ts"},
                         {"sourceBranch", "main"},
                         {"ranges", json::Value::array()},
                         {"rangesWithTypes", json::Value::array({json::Value{{"markerId", "m"}}})}})),
            R"({"ok":true})");
  // The rows are checked by position: src/a.ts is listed first although it was stored second.
  // Optional members that were not stored, such as rangesWithTypes of src/b.ts, are left out
  // rather than sent as null.
  json::Value rows = resultJson("listUserMarkers", user);
  ASSERT_EQ(rows["rows"].size(), 2u) << rows.dump();
  EXPECT_EQ(rows["rows"][0]["filePath"], "src/a.ts");
  EXPECT_EQ(rows["rows"][0]["sourceBranch"], "main");
  EXPECT_EQ(rows["rows"][0]["rangesWithTypes"][0]["markerId"], "m");
  EXPECT_EQ(rows["rows"][1]["ranges"][0]["line"], 4);
  EXPECT_FALSE(rows["rows"][1].contains("rangesWithTypes"));

  EXPECT_EQ(result("deleteUserMarker", with({{"filePath", "src/none.ts"}})), R"({"ok":true})");
  EXPECT_EQ(result("pruneUserMarkers", {{"cutoffMs", 1}}), R"({"deleted":0})");
  // No sourceBranch is given, yet the marker stored with branch "main" is removed. The next count
  // shows it: two markers less this one leaves 1 to delete for the repository.
  EXPECT_EQ(result("deleteUserMarker", with({{"filePath", "src/a.ts"}})), R"({"ok":true})");
  EXPECT_EQ(result("deleteUserMarkersForRepo", user), R"({"deleted":1})");

  struct Case {
    const char* name;
    json::Value params;
    const char* error;
  };
  // upsertUserMarker names the single missing field, while the other handlers name their whole
  // required set even when just one field is absent, as in the last case.
  const Case cases[] = {
      {"upsertUserMarker", {{"repoId", repoId()}, {"filePath", "f"}}, "userId is required"},
      {"upsertUserMarker", {{"userId", "u"}, {"filePath", "f"}}, "repoId is required"},
      {"upsertUserMarker", {{"userId", "u"}, {"repoId", repoId()}}, "filePath is required"},
      {"listUserMarkers", {{"userId", "u"}}, "userId and repoId are required"},
      {"deleteUserMarkersForRepo", {{"repoId", repoId()}}, "userId and repoId are required"},
      {"deleteUserMarker", {{"userId", "u"}, {"repoId", repoId()}}, "userId, repoId, and filePath are required"},
  };
  for (const Case& c : cases) {
    Answer a = call(c.name, c.params);
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.error, c.error) << c.name;
  }
}

// The handler call between the two opens is the point: if it closed or replaced the handle, the
// pointers would differ or the ping would fail.
TEST_P(StoreHandlersTest, CallsOnOneUrlShareTheCachedHandle) {
  EXPECT_EQ(result("persistedRoomSummary", json::Value::object()), "{}");
  auto first = db::open(ctx_, db_.url);
  ASSERT_TRUE(first);
  EXPECT_EQ(result("listUserMarkers", {{"userId", "u"}, {"repoId", repoId()}}), R"({"rows":[]})");
  auto second = db::open(ctx_, db_.url);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  auto ping = (*second)->db().ping(ctx_);
  EXPECT_TRUE(ping) << "the handle stays open after a call";
}

TEST_P(StoreHandlersTest, ACallPastItsDeadlineFails) {
  EXPECT_EQ(result("persistedRoomSummary", json::Value::object()), "{}");  // the handle is open and cached
  // A zero timeout has run out by the time the handler is called. The call goes to caller_
  // directly because the call() helper takes no context, so params() must add the URL here.
  const Context expired = Context::withTimeout(Context::background(), std::chrono::nanoseconds(0));
  Answer a = caller_.call("listUserMarkers", params({{"userId", "u"}, {"repoId", repoId()}}), expired);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "the operation ran past its deadline");
}

// The six TEST_P bodies run once on each engine, 12 runs in all, so their expected texts must hold
// for both. Where the engines differ, in the stored repository id, the tests use repoId() instead
// of a literal.
INSTANTIATE_TEST_SUITE_P(Engines, StoreHandlersTest, ::testing::Values(Backend::kSqlite, Backend::kPostgresContext),
                         testing::BackendParamName());

}  // namespace
}  // namespace rerev::stores
