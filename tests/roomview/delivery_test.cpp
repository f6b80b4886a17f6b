// Join, snapshot and catch-up deliveries.
#include "roomview/delivery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "room_db.h"
#include "roomview/view.h"
#include "support/pg_server.h"

namespace rerev::roomview {
namespace {

using testing::Engine;
using testing::FakeRooms;
using testing::RoomDb;

// Unix time in seconds with the milliseconds kept as a fraction, so 1500 ms becomes 1.5.
double nowSeconds() { return static_cast<double>(unixMillis()) / 1000.0; }

// Member names of an object in the order its encoded text writes them (top level only).
std::vector<std::string> writtenKeys(const json::Value& object) {
  // Scans the encoded text instead of walking the value, because the written order is what the
  // tests check.
  auto text = json::encode(object);
  EXPECT_TRUE(text.has_value());
  std::vector<std::string> keys;
  int depth = 0;
  for (size_t i = 0; i < text->size(); ++i) {
    char c = (*text)[i];
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == '"') {
      // Finds the closing quote. A backslash skips two characters, so the escaped quote in "a\"b"
      // does not end the string.
      size_t end = i + 1;
      while ((*text)[end] != '"') end += (*text)[end] == '\\' ? 2 : 1;
      // A string at depth 1 is a key only if a colon follows at once, which relies on the compact
      // encoding. String values at that depth are followed by a comma or a brace.
      if (depth == 1 && end + 1 < text->size() && (*text)[end + 1] == ':')
        keys.push_back(text->substr(i + 1, end - i - 1));
      // Jumping to the closing quote keeps braces and brackets inside strings from changing the
      // depth.
      i = end;
    }
  }
  return keys;
}

// Runs its cases once for each engine. The room starts with one claim of "me", one of "other", a
// marker aimed at "me" and one logged operation; the counts and versions expected below follow
// from these rows.
class DeliveryTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    // On failure the macro fails or skips the test and returns from SetUp, so the lines below can
    // use db_ without a check.
    REREV_ROOM_DB(db_, GetParam());
    double now = nowSeconds();
    // The claims expire an hour from now, so they are still live when a test reads them.
    db_->addClaim(kRoom, "me", "src/a.ts", 1, 2, now + 3600, now - 5);
    db_->addClaim(kRoom, "other", "src/a.ts", 3, 4, now + 3600, now - 4);
    db_->addMarker(kRoom, "src/a.ts", "me", "m1", 2, now);
    // The first operation of the room gets version 1, so later ones start at 2.
    db_->logOperation(kRoom, "other", "src/a.ts", now);
    // The legacy PostgreSQL engine has no projection repository id, and both projection writers
    // assert that there is one.
    if (GetParam() != Engine::kPgLegacy) {
      db_->setRoomProjection(kRoom, 2, json::Value{{"kind", "region"}});
      db_->setFileEntries(
          kRoom, "src/a.ts",
          {testing::regionEntry("me", "src/a.ts", 1, 2), testing::regionEntry("other", "src/a.ts", 3, 4)});
    }
  }

  JoinRequest join(std::optional<ResumeState> resume) const {
    JoinRequest r;
    r.databaseUrl = db_->url();
    r.roomKey = kRoom;
    r.clientId = "me";
    r.transportId = "t1";
    r.workspaceFolderPath = "/ws";
    r.resume = std::move(resume);
    return r;
  }
  SnapshotRequest snapshot(const std::string& type, bool claims) const {
    SnapshotRequest r;
    r.databaseUrl = db_->url();
    r.roomKey = kRoom;
    r.clientId = "me";
    r.transportId = "t1";
    r.type = type;
    r.includeClaims = claims;
    return r;
  }
  // Reads the room's digest and versions as a client would have kept them. "me" is excluded here
  // because the join leaves out the joining client's own entries, and the digests must agree for a
  // resume.
  ResumeState current() {
    Params p;
    p.databaseUrl = db_->url();
    p.roomKey = kRoom;
    p.excludeClient = "me";
    auto d = getDigest(db_->ctx(), rooms_, p);
    EXPECT_TRUE(d.has_value());
    return ResumeState{d->latestVersion, d->projectionVersion, d->roomDigest};
  }

  // The "a:r" part names the repository whose id RoomDb::create sets up for projections.
  static constexpr const char* kRoom = "a:r:main";
  std::unique_ptr<RoomDb> db_;
  FakeRooms rooms_;
};

// A join whose kept state matches in all three values gets one short join_resume. A difference in
// any of them gets the full snapshot followed by the claims.
TEST_P(DeliveryTest, JoinResumesOnlyWhenDigestAndVersionsMatch) {
  ResumeState state = current();
  auto actions = buildJoinActions(db_->ctx(), rooms_, join(state));
  ASSERT_EQ(actions.size(), 1u);
  const auto& a = actions[0];
  EXPECT_EQ(a.kind, "deliver");
  EXPECT_EQ(a.clientId, "me");
  EXPECT_EQ(a.transportId, "t1");
  EXPECT_EQ(a.roomKey, kRoom);
  EXPECT_TRUE(a.reason.empty());
  EXPECT_EQ(a.payload["type"], "join_resume");
  EXPECT_EQ(a.payload["latestVersion"], state.latestVersion);
  EXPECT_EQ(a.payload["projectionVersion"], state.projectionVersion);
  EXPECT_EQ(a.payload["roomDigest"], state.roomDigest);
  EXPECT_EQ(a.payload["claimsIncluded"], false);
  EXPECT_EQ(writtenKeys(a.payload), (std::vector<std::string>{"claimsIncluded", "latestVersion", "projectionVersion",
                                                              "roomDigest", "timestamp", "type"}));

  std::string upper = state.roomDigest;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The first three entries each change one value; the digest's first character becomes 1 if it
  // was 0, otherwise 0. The last two show that the digest is compared exactly: neither letter case
  // nor surrounding blanks are forgiven.
  std::vector<ResumeState> mismatches = {
      {state.latestVersion + 1, state.projectionVersion, state.roomDigest},
      {state.latestVersion, state.projectionVersion + 1, state.roomDigest},
      {state.latestVersion, state.projectionVersion,
       (state.roomDigest[0] == '0' ? "1" : "0") + state.roomDigest.substr(1)},
      {state.latestVersion, state.projectionVersion, upper},
      {state.latestVersion, state.projectionVersion, " " + state.roomDigest + " "},
  };
  for (const auto& m : mismatches) {
    auto snap = buildJoinActions(db_->ctx(), rooms_, join(m));
    ASSERT_EQ(snap.size(), 2u) << m.roomDigest;
    EXPECT_EQ(snap[0].payload["type"], "active_regions");
    EXPECT_EQ(snap[1].payload["type"], "claims_snapshot");
  }
  EXPECT_EQ(buildJoinActions(db_->ctx(), rooms_, join(std::nullopt)).size(), 2u);
}

TEST_P(DeliveryTest, JoinSnapshotCarriesTheRoomWithoutTheClientsOwn) {
  auto actions = buildJoinActions(db_->ctx(), rooms_, join(std::nullopt));
  ASSERT_EQ(actions.size(), 2u);
  const auto& snap = actions[0].payload;
  EXPECT_EQ(writtenKeys(snap),
            (std::vector<std::string>{"latestVersion", "markerOffsets", "projectionSource", "projectionVersion",
                                      "regions", "roomDigest", "timestamp", "type", "workspaceFolderPath"}));
  EXPECT_EQ(snap["workspaceFolderPath"], "/ws");
  EXPECT_EQ(snap["latestVersion"], 1);
  EXPECT_EQ(snap["projectionSource"], "a:r:main:zenk_context_file_projection");
  // Two regions were stored, and the one of "me" is filtered out. Version 2 is the one SetUp gave
  // the room projection. Without projections, regions is still an empty array, not null.
  if (GetParam() != Engine::kPgLegacy) {
    ASSERT_EQ(snap["regions"].size(), 1u);
    EXPECT_EQ(snap["regions"][0]["clientId"], "other");
    EXPECT_EQ(snap["projectionVersion"], 2);
  } else {
    EXPECT_TRUE(snap["regions"].is_array());
    EXPECT_TRUE(snap["regions"].empty());
  }
  // Marker offsets aimed at the client stay.
  ASSERT_EQ(snap["markerOffsets"].size(), 1u);
  EXPECT_EQ(snap["markerOffsets"][0]["targetClientId"], "me");
  EXPECT_EQ(writtenKeys(snap["markerOffsets"][0]).front(), "baselineEnd");

  const auto& claims = actions[1].payload;
  EXPECT_EQ(writtenKeys(claims), (std::vector<std::string>{"claims", "latestVersion", "projectionVersion", "roomDigest",
                                                           "roomKey", "timestamp", "type"}));
  EXPECT_EQ(claims["roomKey"], kRoom);
  // Of the two claims stored, the client's own is left out.
  ASSERT_EQ(claims["claims"].size(), 1u);
  EXPECT_EQ(claims["claims"][0]["clientId"], "other");
  // Both deliveries describe the same view, so a client may keep the digest from either.
  EXPECT_EQ(claims["roomDigest"], snap["roomDigest"]);

  // What the snapshot told the client resumes its next join to the unchanged room.
  ResumeState kept{snap["latestVersion"].get<int64_t>(), snap["projectionVersion"].get<int64_t>(),
                   snap["roomDigest"].get<std::string>()};
  auto again = buildJoinActions(db_->ctx(), rooms_, join(kept));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].payload["type"], "join_resume");
}

TEST_P(DeliveryTest, SnapshotTypeWordsAndDefaults) {
  // A type of blanks only falls back to active_regions, and an empty workspace folder is sent as
  // "default".
  auto blank = buildSnapshotActions(db_->ctx(), rooms_, snapshot("  ", false));
  ASSERT_EQ(blank.size(), 1u);
  EXPECT_EQ(blank[0].payload["type"], "active_regions");
  EXPECT_EQ(blank[0].payload["workspaceFolderPath"], "default");

  // A type that is not blank goes out exactly as it came, with its surrounding blanks.
  auto spaced = buildSnapshotActions(db_->ctx(), rooms_, snapshot(" marker_sync_response ", false));
  ASSERT_EQ(spaced.size(), 1u);
  EXPECT_EQ(spaced[0].payload["type"], " marker_sync_response ");

  // Asking for claims adds a second delivery after the snapshot, whatever the snapshot's type.
  EXPECT_EQ(buildSnapshotActions(db_->ctx(), rooms_, snapshot("marker_sync_response", true)).size(), 2u);
}

TEST_P(DeliveryTest, CatchUpListsOperationsAboveTheVersion) {
  for (int i = 0; i < 6; ++i) db_->logOperation(kRoom, "other", "src/b.ts", 100 + i);  // versions 2..7
  // sinceVersion is exclusive: with versions 1 to 7 in the log, 5 leaves 6 and 7. The limit of 0
  // does not cut the list to nothing.
  CatchUpRequest req{db_->url(), kRoom, "me", "t1", 5, 0};
  auto a = buildCatchUpAction(db_->ctx(), req);
  EXPECT_EQ(a.kind, "deliver");
  EXPECT_EQ(a.transportId, "t1");
  EXPECT_EQ(a.payload["type"], "catch_up_response");
  EXPECT_EQ(a.payload["latestVersion"], 7);
  ASSERT_EQ(a.payload["operations"].size(), 2u);
  const auto& op = a.payload["operations"][0];
  EXPECT_EQ(op["version"], 6);
  EXPECT_EQ(op["clientId"], "other");
  EXPECT_EQ(op["filePath"], "src/b.ts");
  EXPECT_EQ(op["operationType"], "region_update");
  EXPECT_EQ(op["operationData"]["filePath"], "src/b.ts");
  // Version 6 is the operation with i = 4, logged at 104 seconds; the payload gives milliseconds,
  // hence 104000.
  EXPECT_EQ(op["timestamp"], 104000);
  EXPECT_EQ(a.payload["operations"][1]["version"], 7);
  EXPECT_EQ(writtenKeys(a.payload), (std::vector<std::string>{"latestVersion", "operations", "timestamp", "type"}));

  // The catch-up's latest version is the one the join compares.
  EXPECT_EQ(current().latestVersion, 7);

  // With all seven operations above version 0, a limit of 1 keeps the oldest, so a client can
  // continue from there without a gap.
  req.limit = 1;
  req.sinceVersion = 0;
  auto one = buildCatchUpAction(db_->ctx(), req);
  ASSERT_EQ(one.payload["operations"].size(), 1u);
  EXPECT_EQ(one.payload["operations"][0]["version"], 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, DeliveryTest,
                         ::testing::Values(Engine::kSqlite, Engine::kPgLegacy, Engine::kPgContext,
                                           Engine::kPgContextNoOperationLog),
                         [](const auto& info) { return testing::engineName(info.param); });

TEST(Delivery, BlankIdsGetNothingFromJoinAndSnapshot) {
  FakeRooms rooms;
  JoinRequest j{"unused.db", "a:r:main", "me", "  ", "", std::nullopt, 0};
  EXPECT_TRUE(buildJoinActions(Context::background(), rooms, j).empty());
  j.transportId = "t1";
  j.clientId = " ";
  EXPECT_TRUE(buildJoinActions(Context::background(), rooms, j).empty());
  SnapshotRequest s{"unused.db", "a:r:main", "", "t1", "", "active_regions", true, 0};
  EXPECT_TRUE(buildSnapshotActions(Context::background(), rooms, s).empty());
  // The live rooms were not listed even once: blank ids end the call before that step.
  EXPECT_EQ(rooms.calls, 0);
}

TEST(Delivery, UnbuildableViewStillGetsOneEmptySnapshot) {
  FakeRooms rooms;
  // The resume state equals the zero versions and empty digest of the error snapshot, yet the
  // answer must not be a join_resume.
  JoinRequest j{"mysql://nowhere", "a:r:main", "me", "t1", "", ResumeState{0, 0, ""}, 0};
  for (const auto& actions : {buildJoinActions(Context::background(), rooms, j),
                              buildSnapshotActions(Context::background(), rooms,
                                                   SnapshotRequest{"", "a:r:main", "me", "t1", "", "", true, 0})}) {
    // The claims delivery is left out as well, even though the snapshot request asks for claims.
    ASSERT_EQ(actions.size(), 1u);
    const auto& p = actions[0].payload;
    EXPECT_EQ(p["type"], "active_regions");
    EXPECT_EQ(p["roomDigest"], "");
    EXPECT_EQ(p["latestVersion"], 0);
    EXPECT_EQ(p["projectionVersion"], 0);
    EXPECT_EQ(p["regions"], json::Value::array());
    EXPECT_EQ(p["markerOffsets"], json::Value::array());
    EXPECT_EQ(p["projectionSource"], "a:r:main:projection_error");
  }
}

// Unlike join and snapshot, a catch-up is answered even when an id is blank, with no operations
// and version 0.
TEST(Delivery, CatchUpWithBlankIdsOrUnusableDatabaseStillAnswers) {
  testing::TempDir dir("rerev-roomview-");
  std::string url = dir.file("never.db");
  auto a = buildCatchUpAction(Context::background(), CatchUpRequest{url, "a:r:main", "me", " ", 0, 0});
  EXPECT_EQ(a.kind, "deliver");
  EXPECT_EQ(a.clientId, "me");
  EXPECT_EQ(a.transportId, " ");  // addressed as asked, blanks and all
  EXPECT_EQ(a.payload["operations"], json::Value::array());
  EXPECT_EQ(a.payload["latestVersion"], 0);
  EXPECT_FALSE(std::filesystem::exists(url)) << "the database was not touched";

  // A URL of an unsupported kind gives the same empty answer as blank ids, not an error.
  auto bad = buildCatchUpAction(Context::background(), CatchUpRequest{"mysql://x", "a:r:main", "me", "t1", 0, 0});
  EXPECT_EQ(bad.payload["operations"], json::Value::array());
  EXPECT_EQ(bad.payload["latestVersion"], 0);

  auto text = json::toText(bad);
  ASSERT_TRUE(text.has_value());
  // Searching backwards from position 0 can match only at the start, so this checks a prefix. It
  // fixes the order of the action's members and shows that an empty reason is not written.
  EXPECT_EQ(text->rfind(R"({"kind":"deliver","clientId":"me","transportId":"t1","roomKey":"a:r:main","payload":{)", 0),
            0u)
      << *text;
}

}  // namespace
}  // namespace rerev::roomview
