// The room view on every engine: source rooms, marker offsets, claims, versions,
// regions and the digest.
#include "roomview/view.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "room_db.h"
#include "stores/region_store.h"
#include "support/pg_server.h"

namespace rerev::roomview {
namespace {

using testing::Engine;
using testing::FakeRooms;
using testing::RoomDb;
using Strings = std::vector<std::string>;

// Claim times are seconds with a fraction. Dividing by 1000.0 keeps the milliseconds: 1500 ms
// gives 1.5, where an integer division would give 1.
double viewNowSeconds() { return static_cast<double>(unixMillis()) / 1000.0; }

// Runs each test once per engine it is instantiated with. Data is written through db_, and rooms_
// stands for the live rooms that load and getDigest are given beside the database. Both are
// members of the fixture, so nothing carries over from one test to the next.
class RoomViewTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override { REREV_ROOM_DB(db_, GetParam()); }

  // An empty exclude leaves nobody out. The other filters keep their defaults, and tests set them
  // on the returned copy.
  Params params(const std::string& room, const std::string& exclude = "") const {
    Params p;
    p.databaseUrl = db_->url();
    p.roomKey = room;
    p.excludeClient = exclude;
    return p;
  }
  // A function that returns a value cannot use ASSERT, so a failed load is recorded and an empty
  // Result is returned. The test then goes on, which is why callers assert a list's size before
  // they index it.
  Result mustLoad(const Params& p) {
    auto v = load(db_->ctx(), rooms_, p);
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text());
    return v ? *v : Result{};
  }
  // Takes the same parameters as mustLoad, so that a test can compare the two answers for one
  // room.
  DigestResult mustDigest(const Params& p) {
    auto v = getDigest(db_->ctx(), rooms_, p);
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text());
    return v ? *v : DigestResult{};
  }
  // The legacy Postgres layout has no projection tables, so tests must ask this before they write
  // a projection.
  bool hasProjections() const { return GetParam() != Engine::kPgLegacy; }

  std::unique_ptr<RoomDb> db_;
  FakeRooms rooms_;
};

TEST_P(RoomViewTest, EmptyRoomHasEveryMember) {
  auto v = mustLoad(params("a:r:feature/x"));
  EXPECT_EQ(v.roomKey, "a:r:feature/x");
  EXPECT_EQ(v.sourceRoomKeys, (Strings{"a:r:feature/x"}));
  // The list is optional in the result, so an empty room must give a list without entries rather
  // than no list.
  ASSERT_TRUE(v.regions.has_value());
  EXPECT_TRUE(v.regions->empty());
  EXPECT_TRUE(v.markerOffsets.empty());
  EXPECT_TRUE(v.claims.empty());
  EXPECT_EQ(v.latestVersion, 0);
  EXPECT_EQ(v.projectionVersion, 0);
  EXPECT_EQ(v.roomDigest.size(), 40u);
  // The source name is reported for a room without any projection, and on the legacy layout too.
  EXPECT_EQ(v.projectionSources,
            (std::map<std::string, std::string>{{"a:r:feature/x", "zenk_context_file_projection"}}));
  // Every layout here has a claims table: the legacy one, or the context plane's.
  EXPECT_TRUE(v.claimsSupported);

  // The view's own members keep a fixed order, with regions ahead of claims. Sorted keys apply to
  // the objects nested inside it.
  auto text = json::toText(v);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(R"("regions":[],"markerOffsets":[],"claims":[])"), std::string::npos) << *text;
}

TEST_P(RoomViewTest, SourceRoomsOfTaskAndMainRooms) {
  EXPECT_EQ(mustLoad(params("a:r:zenk/task-7/subtask-2")).sourceRoomKeys,
            (Strings{"a:r:zenk/task-7/subtask-2", "a:r:zenk/task-7", "a:r:main"}));
  // The impl- part alone brings in main. The parent name feature is no task branch and is not
  // added.
  EXPECT_EQ(mustLoad(params("a:r:feature/impl-3")).sourceRoomKeys, (Strings{"a:r:feature/impl-3", "a:r:main"}));
  // Not three non-empty parts: the key itself, untrimmed.
  EXPECT_EQ(mustLoad(params(" solo ")).sourceRoomKeys, (Strings{" solo "}));
  // The empty middle part makes the key unparsable, so it is not taken for a main room although it
  // ends in main.
  EXPECT_EQ(mustLoad(params("a::main")).sourceRoomKeys, (Strings{"a::main"}));

  // Of these tasks just t1 and t5 give rooms. t1's branch is trimmed first, t2 is an impl branch,
  // t3 is outside the task family, and t4 is both completed and integrated. Completed alone does
  // not finish a task, so t5 stays.
  db_->addTask("t1", " zenk/task-1 ", "open", std::nullopt, 30);
  db_->addTask("t2", "zenk/task-2/impl-1", "open", std::nullopt, 20);
  db_->addTask("t3", "feature/y", "open", std::nullopt, 10);
  db_->addTask("t4", "zenk/task-4", "completed", 99, 40);           // finished
  db_->addTask("t5", "zenk/task-5", "completed", std::nullopt, 5);  // completed, not integrated
  // Of the live rooms just task-9 is new. task-1 is already known from the tasks, the impl-2 room
  // is no live source, main is the room itself, and b:r belongs to another author.
  rooms_.keys = {"a:r:zenk/task-1", "a:r:zenk/task-9", "a:r:zenk/task-9/impl-2", "a:r:main", "b:r:zenk/task-3"};

  Strings expected{"a:r:main", "a:r:zenk/task-1", "a:r:zenk/task-5", "a:r:zenk/task-9"};
  EXPECT_EQ(mustLoad(params("a:r:main")).sourceRoomKeys, expected);
  // A master room draws on the main room, not on itself.
  EXPECT_EQ(mustDigest(params("a:r:master")).sourceRoomKeys, expected);
}

TEST_P(RoomViewTest, MarkerOffsetTimesAndLowerBound) {
  db_->addMarker("a:r:main", "src/a.ts", "c2", "m1", 7, 12.5);
  db_->addMarker("a:r:main", "src/b.ts", "c3", "m2", 9, 20.25);
  // The newest marker of all sits in a room that is not a source, so it must be missing from both
  // reads below.
  db_->addMarker("a:r:other", "src/a.ts", "c2", "m3", 1, 30);

  auto v = mustLoad(params("a:r:main", "c2"));
  ASSERT_EQ(v.markerOffsets.size(), 2u);
  // Found by id, so that this test does not depend on the order of the offsets.
  const MarkerOffset* m1 = nullptr;
  for (const auto& m : v.markerOffsets) {
    if (m.markerId == "m1") m1 = &m;
  }
  ASSERT_NE(m1, nullptr);
  // The excluded client's offsets stay.
  EXPECT_EQ(m1->targetClientId, "c2");
  EXPECT_EQ(m1->filePath, "src/a.ts");
  EXPECT_EQ(m1->baselineStart, 1);
  EXPECT_EQ(m1->baselineEnd, 2);
  EXPECT_EQ(m1->markerRev, 3);
  EXPECT_EQ(m1->orderKey, 4);
  EXPECT_EQ(m1->offset, 7);
  // Context markers keep milliseconds; the legacy table's seconds lose their fraction.
  EXPECT_EQ(m1->updatedAt, db_->contextPlane() ? 12500 : 12000);

  auto p = params("a:r:main");
  // The bound is in seconds and inclusive, so a marker at exactly 12.5 stays. That holds on the
  // legacy layout too, where the same marker is reported as 12000: the bound is not compared with
  // the shortened time.
  p.minUpdatedAt = 12.5;
  EXPECT_EQ(mustLoad(p).markerOffsets.size(), 2u);
  // Just above m1's 12.5 and below m2's 20.25, so m1 alone drops out.
  p.minUpdatedAt = 12.6;
  auto later = mustLoad(p);
  ASSERT_EQ(later.markerOffsets.size(), 1u);
  EXPECT_EQ(later.markerOffsets[0].markerId, "m2");
  EXPECT_EQ(later.markerOffsets[0].updatedAt, db_->contextPlane() ? 20250 : 20000);
}

TEST_P(RoomViewTest, ClaimsActiveOldestFirstWithoutExcludedClient) {
  // One reading of the clock serves all the claims, so their ages relative to each other are
  // exact.
  double now = viewNowSeconds();
  db_->addClaim("a:r:main", "c1", "src/a.ts", 1, 4, now + 3600, now - 10);
  // Added after c1's claim but created ten seconds earlier, so it must come first: the order
  // follows the creation time, not the insertion.
  db_->addClaim("a:r:main", "c2", "src/a.ts", 5, 6, now + 3600, now - 20);
  db_->addClaim("a:r:main", "c3", "src/b.ts", 1, 1, now - 60, now - 30);  // expired
  db_->addClaim("a:r:other", "c1", "src/a.ts", 1, 1, now + 3600, now);

  auto v = mustLoad(params("a:r:main"));
  EXPECT_TRUE(v.claimsSupported);
  ASSERT_EQ(v.claims.size(), 2u);
  EXPECT_EQ(v.claims[0].clientId, "c2");
  EXPECT_EQ(v.claims[1].clientId, "c1");
  EXPECT_EQ(v.claims[1].filePath, "src/a.ts");
  EXPECT_EQ(v.claims[1].startLine, 1);
  EXPECT_EQ(v.claims[1].endLine, 4);
  EXPECT_EQ(v.claims[1].taskId, "task-1");
  // Compared within two milliseconds, because a stored time need not come back as the very same
  // double.
  EXPECT_NEAR(v.claims[1].expiresAt, now + 3600, 0.002);
  EXPECT_NEAR(v.claims[1].createdAt, now - 10, 0.002);
  EXPECT_GT(v.claims[1].id, 0);

  // Claims and marker offsets are written as plain objects: keys in byte order.
  db_->addMarker("a:r:main", "src/a.ts", "c2", "m1", 7, 12);
  auto text = json::toText(mustLoad(params("a:r:main")));
  ASSERT_TRUE(text.has_value());
  // The marker's time is the whole second 12, so every engine gives 12000 and one expected text
  // serves them all. With 12.5 the layouts would differ.
  EXPECT_NE(text->find(R"("markerOffsets":[{"baselineEnd":2,"baselineStart":1,"filePath":"src/a.ts",)"
                       R"("markerId":"m1","markerRev":3,"offset":7,"orderKey":4,"targetClientId":"c2",)"
                       R"("updatedAt":12000}])"),
            std::string::npos)
      << *text;
  // The times and the id vary from run to run, so the claim is matched in pieces around them.
  EXPECT_NE(text->find(R"("claims":[{"clientId":"c2","createdAt":)"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"(,"endLine":6,"expiresAt":)"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"(,"filePath":"src/a.ts","id":)"), std::string::npos) << *text;

  auto excluded = mustLoad(params("a:r:main", "c1"));
  ASSERT_EQ(excluded.claims.size(), 1u);
  EXPECT_EQ(excluded.claims[0].clientId, "c2");

  // Without an expiry: a context claim lasts (expiresAt 0); a legacy one has lapsed.
  db_->addClaim("a:r:main", "c4", "src/c.ts", 1, 1, std::nullopt, now);
  // c4's claim is the newest, so where it counts it comes last, at index 2.
  auto all = mustLoad(params("a:r:main"));
  if (db_->contextPlane()) {
    ASSERT_EQ(all.claims.size(), 3u);
    EXPECT_EQ(all.claims[2].clientId, "c4");
    EXPECT_EQ(all.claims[2].expiresAt, 0);
  } else {
    EXPECT_EQ(all.claims.size(), 2u);
  }
}

// The version of a view is the highest among its source rooms, not their sum. Both load and
// getDigest must give it, and it must match what RegionStore reads for the same room, or a client
// that compares the two would see operations missing or repeated.
TEST_P(RoomViewTest, VersionsAreTheHighestOverSourceRoomsAndAgreeWithCatchUp) {
  db_->logOperation("a:r:main", "c1", "src/a.ts", 1);
  db_->logOperation("a:r:main", "c1", "src/a.ts", 2);
  db_->logOperation("a:r:zenk/task-7", "c1", "src/a.ts", 3);
  auto v = mustLoad(params("a:r:zenk/task-7"));
  // The main room has two operations and the task room one, so the highest is 2.
  EXPECT_EQ(v.latestVersion, 2);
  EXPECT_EQ(mustDigest(params("a:r:zenk/task-7")).latestVersion, 2);

  // The view's version is the one a catch-up reads for the room (on the full context
  // plane that is the room head, while revision_log holds nothing).
  auto store = stores::RegionStore::open(db_->ctx(), db_->url());
  ASSERT_TRUE(store.has_value());
  // A failed read becomes -1, which cannot equal the view's version, so it fails the comparison
  // instead of passing unseen.
  EXPECT_EQ(mustLoad(params("a:r:main")).latestVersion, store->getLatestVersion(db_->ctx(), "a:r:main").value_or(-1));

  if (!hasProjections()) return;
  db_->setRoomProjection("a:r:main", 5, json::Value{{"kind", "region"}});
  db_->setRoomProjection("a:r:zenk/task-7", 3, json::Value::object());
  // The task room stands at 3 and main at 5, so the higher one, from main, is reported.
  EXPECT_EQ(mustLoad(params("a:r:zenk/task-7")).projectionVersion, 5);
  // The subtask room has no projection of its own and still gets 5 through its source rooms.
  EXPECT_EQ(mustDigest(params("a:r:zenk/task-7/subtask-1")).projectionVersion, 5);
}

// Layouts with projection tables.
using RoomViewRegionsTest = RoomViewTest;

TEST_P(RoomViewRegionsTest, FromEverySourceDeduplicatedWithoutExcludedClient) {
  db_->setFileEntries("a:r:main", "src/b.ts",
                      {testing::regionEntry("c1", "src/b.ts", 1, 2, 10), testing::regionEntry("c2", "src/b.ts", 3, 4)});
  // The same region again in the task room, newer: one stays, the newer.
  db_->setFileEntries("a:r:zenk/task-7", "src/b.ts", {testing::regionEntry("c1", "src/b.ts", 1, 2, 20)});
  db_->setFileEntries("a:r:zenk/task-7", "src/a.ts", {testing::regionEntry("c3", "src/a.ts", 5, 5)});

  auto v = mustLoad(params("a:r:zenk/task-7"));
  ASSERT_TRUE(v.regions.has_value());
  ASSERT_EQ(v.regions->size(), 3u);
  EXPECT_EQ((*v.regions)[0]["clientId"], "c3");
  EXPECT_EQ((*v.regions)[1]["clientId"], "c1");
  // The copy with time 20 wins over the one with time 10.
  EXPECT_EQ((*v.regions)[1]["updatedAt"], 20);
  EXPECT_EQ((*v.regions)[2]["clientId"], "c2");
  // One entry for each source room: the task room and main.
  EXPECT_EQ(v.projectionSources.size(), 2u);

  // Leaving out c1 must remove its region from both rooms. If just the newer copy were dropped,
  // the older one from main would show up again.
  auto without = mustLoad(params("a:r:zenk/task-7", "c1"));
  ASSERT_EQ(without.regions->size(), 2u);
  for (const auto& r : *without.regions) EXPECT_NE(r["clientId"], "c1");
}

// Each step below makes one change and compares the digest with the one before, so a failure names
// the input at fault. The steps build on each other and cannot be reordered freely.
TEST_P(RoomViewTest, DigestAgreesAndFollowsEverythingButRegions) {
  auto p = params("a:r:main", "me");
  // Reads the room both ways and returns the digest, so every call also checks that load and
  // getDigest agree at that stage.
  auto digestOf = [&] {
    auto full = mustLoad(p);
    auto small = mustDigest(p);
    EXPECT_EQ(full.roomDigest, small.roomDigest);
    EXPECT_EQ(full.latestVersion, small.latestVersion);
    EXPECT_EQ(full.projectionVersion, small.projectionVersion);
    EXPECT_EQ(full.sourceRoomKeys, small.sourceRoomKeys);
    return small.roomDigest;
  };
  std::string d0 = digestOf();
  // Nothing was written between the two reads, so the digest must not depend on when it is taken.
  EXPECT_EQ(d0, digestOf());

  if (hasProjections()) {
    db_->setFileEntries("a:r:main", "src/a.ts", {testing::regionEntry("c1", "src/a.ts", 1, 2)});
    EXPECT_EQ(d0, digestOf()) << "regions alone leave the digest";
  }
  double now = viewNowSeconds();
  db_->addClaim("a:r:main", "me", "src/a.ts", 1, 2, now + 3600, now);
  EXPECT_EQ(d0, digestOf()) << "the excluded client's claim is not in the view";

  db_->addClaim("a:r:main", "c1", "src/a.ts", 1, 2, now + 3600, now);
  std::string d1 = digestOf();
  EXPECT_NE(d0, d1);
  db_->addMarker("a:r:main", "src/a.ts", "c1", "m1", 1, now);
  std::string d2 = digestOf();
  EXPECT_NE(d1, d2);
  db_->logOperation("a:r:main", "c1", "src/a.ts", now);
  std::string d3 = digestOf();
  EXPECT_NE(d2, d3);
  if (hasProjections()) {
    // Version 0 is also what a room without a projection reports, so the difference must come from
    // the rest of the projection, not from its version.
    db_->setRoomProjection("a:r:main", 0, json::Value{{"event", "heartbeat"}});
    EXPECT_NE(d3, digestOf());
  }
}

TEST_P(RoomViewTest, OpenFailuresAreReturned) {
  Params p = params("a:r:main");
  // A URL of blanks counts as none at all.
  p.databaseUrl = "   ";
  auto v = load(db_->ctx(), rooms_, p);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().text(), "database URL is required");
  p.databaseUrl = "mysql://x";
  // The second failure goes through getDigest, so both entry points are seen to hand an open error
  // back to the caller.
  auto d = getDigest(db_->ctx(), rooms_, p);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().text(), "unsupported database URL: mysql://x");
}

// The last argument names each case after its engine. GoogleTest wants these names unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Engines, RoomViewTest,
                         ::testing::Values(Engine::kSqlite, Engine::kPgLegacy, Engine::kPgContext,
                                           Engine::kPgContextNoOperationLog),
                         [](const auto& info) { return testing::engineName(info.param); });
// The suite shares the fixture class of RoomViewTest but is registered under its own name, so it
// can leave out the legacy engine, on which its projection writes have no tables.
INSTANTIATE_TEST_SUITE_P(Engines, RoomViewRegionsTest,
                         ::testing::Values(Engine::kSqlite, Engine::kPgContext, Engine::kPgContextNoOperationLog),
                         [](const auto& info) { return testing::engineName(info.param); });

// Without any claims table the view still answers, with claims not supported.
TEST(RoomViewSqlite, NoClaimsTableMeansClaimsUnsupported) {
  testing::TempDir dir("rerev-roomview-");
  FakeRooms rooms;
  Params p;
  p.databaseUrl = dir.file("bare.db");
  p.roomKey = "a:r:main";
  // The database is a new file that the test has given no tables, and load must cope with that.
  auto v = load(Context::background(), rooms, p);
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_FALSE(v->claimsSupported);
  EXPECT_TRUE(v->claims.empty());
  EXPECT_EQ(v->sourceRoomKeys, (Strings{"a:r:main"}));
  // A main room asks for the live rooms, and one load must ask just once.
  EXPECT_EQ(rooms.calls, 1);
}

}  // namespace
}  // namespace rerev::roomview
