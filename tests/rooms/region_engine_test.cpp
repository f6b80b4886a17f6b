/*
 * Drives the region engine in memory and checks what it answers: the metadata it fills into typed
 * ranges, the updates it refuses, and the warnings it opens, changes and resolves between clients.
 * Updates built by the small helpers go through the fixture's engine, and the assertions read the
 * returned transitions rather than the engine's internals. One engine lives for the length of a
 * test and keeps regions, update ids and open warnings from call to call. The order of calls
 * inside a test is therefore part of what is tested, and moving one changes the results that
 * follow.
 */
#include "rooms/region_engine.h"

#include <gtest/gtest.h>

#include "common/record.h"

namespace rerev::rooms {
namespace {

// Current and baseline lines get the same pair, so two numbers describe a range. The overlap
// results below are stated in baseline lines.
mapping::RangeWithChangeType typed(int64_t bs, int64_t be, const std::string& kind = "edit") {
  mapping::RangeWithChangeType r;
  r.start = bs;
  r.end = be;
  r.baselineStart = bs;
  r.baselineEnd = be;
  r.changeKind = kind;
  return r;
}

// The plain range 1-1 meets the rule that an update needs at least one range even when t is empty.
// It opens no overlap by itself: the symbol tests send it from several clients on one file and see
// symbol warnings alone.
RegionUpdateRequest update(const std::string& client, const std::string& file, std::vector<mapping::RangeWithChangeType> t,
                           int64_t now = 1000, const std::string& room = "A:R:main") {
  RegionUpdateRequest r;
  r.roomKey = room;
  r.clientId = client;
  r.filePath = file;
  r.ranges = {LineRange{1, 1}};
  r.rangesWithTypes = std::move(t);
  r.nowMs = now;
  return r;
}

class RegionEngineTest : public ::testing::Test {
 protected:
  // A refusal becomes a test failure that shows its text, and an empty result is handed back so
  // the test can carry on. Tests that expect a refusal call the engine directly.
  RegionUpdateResult apply(const RegionUpdateRequest& r) {
    auto out = engine.applyRegionUpdate(r);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().text());
    return out ? *out : RegionUpdateResult{};
  }
  // Stands before the engine because members are initialised in order and the engine's clock reads
  // this value through the captured pointer.
  int64_t now = 5000;
  RegionEngine engine{[this] { return now; }};
};

TEST(RegionNormalisation, FillsMarkerMetadataAsRulesSay) {
  mapping::RangeWithChangeType zero;
  mapping::RangeWithChangeType ins = typed(7, 7, " Insertion ");
  mapping::RangeWithChangeType edit = typed(7, 9, "whatever");
  auto out = normalizeRangesWithMarkerMetadata("f", "c", {zero, ins, edit}, 1000, {});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].baselineStart, 1);
  EXPECT_EQ(out[0].baselineEnd, 1);
  EXPECT_EQ(out[0].changeKind, "edit");
  EXPECT_EQ(out[1].changeKind, "insertion");
  // An insertion lies between two lines, so at 7 its anchors are 7 and 8. The edit of 7-9 is
  // anchored on its own ends.
  EXPECT_EQ(out[1].anchorBaselineBefore, 7);
  EXPECT_EQ(out[1].anchorBaselineAfter, 8);
  EXPECT_EQ(out[2].anchorBaselineBefore, 7);
  EXPECT_EQ(out[2].anchorBaselineAfter, 9);
  // Revisions count up from the time passed in, which keeps them distinct within one update.
  EXPECT_EQ(out[0].markerRev, 1000);
  EXPECT_EQ(out[1].markerRev, 1001);
  EXPECT_EQ(out[2].markerRev, 1002);
  // Start 7, end 9 and index 2 give 7009002. While ends and positions stay below 1000, the key
  // sorts by start, then end, then place in the list.
  EXPECT_EQ(out[2].orderKey, 7 * 1000000 + 9 * 1000 + 2);
  EXPECT_EQ(out[2].markerId.size(), 24u);
  // The kind "whatever" has become "edit" by the time it is hashed. The marker id also covers the
  // file and the client, so the same edit by two clients gets two ids.
  EXPECT_EQ(out[2].anchorContextHash, shortHash("edit|7|9|" + shortHash("", 16), 12));
  EXPECT_EQ(out[2].markerId, shortHash("f|c|edit|7|9|7|9|" + shortHash("", 16), 24));

  mapping::RangeWithChangeType kept = typed(1, 2);
  kept.markerRev = 5000;
  kept.orderKey = 42;
  kept.markerId = "mine";
  kept.anchorContextHash = "ctx";
  // Values that arrive filled in are kept. The range after a kept revision continues from it, 5001
  // instead of 1002, so revisions keep rising along the list.
  auto revs = normalizeRangesWithMarkerMetadata("f", "c", {typed(1, 1), kept, typed(3, 3)}, 1000, {});
  EXPECT_EQ(revs[0].markerRev, 1000);
  EXPECT_EQ(revs[1].markerRev, 5000);
  EXPECT_EQ(revs[2].markerRev, 5001);
  EXPECT_EQ(revs[1].orderKey, 42);
  EXPECT_EQ(revs[1].markerId, "mine");
  EXPECT_EQ(revs[1].anchorContextHash, "ctx");

  // Content joins the hash when both its start and end match the range. The entry from -1 to 4
  // leaves the hash of 3-4 untouched.
  auto withContent =
      normalizeRangesWithMarkerMetadata("f", "c", {typed(3, 4)}, 1, {RangeContent{3, 4, "x"}, RangeContent{-1, 4, "y"}});
  EXPECT_EQ(withContent[0].anchorContextHash, shortHash("edit|3|4|" + shortHash("x", 16), 12));
  EXPECT_TRUE(normalizeRangesWithMarkerMetadata("f", "c", {}, 1, {}).empty());
}

TEST_F(RegionEngineTest, RefusesIncompleteAndOverlongUpdatesWithoutChanges) {
  auto blank = update(" ", "f", {});
  auto r = engine.applyRegionUpdate(blank);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "roomKey, clientId, and filePath are required");
  auto noRanges = update("a", "f", {typed(1, 2)});
  noRanges.ranges.clear();
  r = engine.applyRegionUpdate(noRanges);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "at least one range is required");
  auto huge = update("a", "f", {typed(1, 2'000'000)});
  huge.regionUpdateId = "u1";
  r = engine.applyRegionUpdate(huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "region range 1-2000000 spans more than 1000000 lines");
  auto hugePlain = update("a", "f", {});
  // The span limit holds for plain ranges too. With such an end the refusal has to come before
  // anything walks the lines.
  hugePlain.ranges = {LineRange{1, INT64_MAX}};
  EXPECT_FALSE(engine.applyRegionUpdate(hugePlain));
  // Nothing was recorded: the same update id is applied normally afterwards.
  auto ok = update("a", "f", {typed(1, 1'000'000)});
  // A span of exactly 1000000 lines is still accepted, so the limit is inclusive.
  ok.regionUpdateId = "u1";
  EXPECT_FALSE(apply(ok).duplicate);
}

TEST_F(RegionEngineTest, DuplicateIdsPerClientAndRoomAndTheirBound) {
  auto u = update("a", "f", {typed(1, 2)});
  u.regionUpdateId = "id";
  EXPECT_FALSE(apply(u).duplicate);
  auto again = apply(u);
  EXPECT_TRUE(again.duplicate);
  EXPECT_EQ(json::toText(again).value(), R"({"duplicate":true})");
  auto other = u;
  other.clientId = "b";
  EXPECT_FALSE(apply(other).duplicate);
  auto otherRoom = u;
  otherRoom.roomKey = "A:R:dev";
  EXPECT_FALSE(apply(otherRoom).duplicate);
  // n0 to n999 make exactly 1000 ids for client c, so the next new id is the one that crosses the
  // bound. After that n0 is unknown again and is applied a second time.
  for (int i = 0; i < 1000; ++i) {
    auto n = update("c", "f", {});
    n.regionUpdateId = "n" + std::to_string(i);
    apply(n);
  }
  auto n1001 = update("c", "f", {});
  n1001.regionUpdateId = "last";
  apply(n1001);  // the 1001st empties the set down to itself
  auto old = update("c", "f", {});
  old.regionUpdateId = "n0";
  EXPECT_FALSE(apply(old).duplicate);
  // Removing the room forgets its ids, so a's first update counts as new.
  engine.removeRoom("A:R:main");
  EXPECT_FALSE(apply(u).duplicate);
}

TEST_F(RegionEngineTest, OverlapLifecycle) {
  apply(update("b1", "f", {typed(5, 6)}));
  auto opened = apply(update("a1", "f", {typed(1, 5), typed(6, 10, "deletion")}));
  ASSERT_EQ(opened.warningTransitions.size(), 1u);
  const auto& t = opened.warningTransitions[0];
  EXPECT_EQ(t.kind, "baseline_overlap");
  EXPECT_EQ(t.status, "active");
  EXPECT_EQ(t.clientA, "a1");
  EXPECT_EQ(t.clientB, "b1");
  EXPECT_EQ(t.conflictKey, "A:R:main:f:a1:b1");
  EXPECT_EQ(t.baselineLines, (std::vector<int64_t>{5, 6}));
  EXPECT_EQ(t.baselineRanges, (std::vector<LineRange>{{5, 6}}));

  EXPECT_TRUE(apply(update("b1", "f", {typed(5, 6)})).warningTransitions.empty());  // same lines
  // An open overlap is announced again when its shared lines change. Against a1's 1-10 they are
  // now 5, 6, 7 and 9, and the gap at 8 splits them into two ranges.
  auto grown = apply(update("b1", "f", {typed(5, 7), typed(9, 9)}));
  ASSERT_EQ(grown.warningTransitions.size(), 1u);
  EXPECT_EQ(grown.warningTransitions[0].baselineLines, (std::vector<int64_t>{5, 6, 7, 9}));
  EXPECT_EQ(grown.warningTransitions[0].baselineRanges, (std::vector<LineRange>{{5, 7}, {9, 9}}));
  auto resolved = apply(update("b1", "f", {typed(20, 30)}));
  ASSERT_EQ(resolved.warningTransitions.size(), 1u);
  EXPECT_EQ(json::toText(resolved.warningTransitions[0]).value(),
            R"({"kind":"baseline_overlap","status":"resolved","roomKey":"A:R:main","filePath":"f","conflictKey":"A:R:main:f:a1:b1","clientA":"a1","clientB":"b1"})");
}

TEST_F(RegionEngineTest, InsertionsOnlyOverlapOtherKinds) {
  apply(update("a", "f", {typed(3, 3, "insertion")}));
  EXPECT_TRUE(apply(update("b", "f", {typed(3, 3, "insertion")})).warningTransitions.empty());
  // Two insertions at one spot do not conflict, but an edit of that line conflicts with both of
  // them.
  auto r = apply(update("c", "f", {typed(3, 3, "edit")}));
  EXPECT_EQ(r.warningTransitions.size(), 2u);  // with a and with b
  // Adjacent, not overlapping.
  EXPECT_TRUE(apply(update("d", "g", {typed(1, 4)})).warningTransitions.empty());
  EXPECT_TRUE(apply(update("e", "g", {typed(5, 8)})).warningTransitions.empty());
}

TEST_F(RegionEngineTest, LongRangesOverlapWithoutMaterialisingTheirLines) {
  apply(update("a", "f", {typed(1, 1'000'000)}));
  // The shared lines come back in ascending order although b sends its later range first.
  auto r = apply(update("b", "f", {typed(999'999, 1'000'000), typed(1, 1)}));
  ASSERT_EQ(r.warningTransitions.size(), 1u);
  EXPECT_EQ(r.warningTransitions[0].baselineLines, (std::vector<int64_t>{1, 999'999, 1'000'000}));
}

TEST_F(RegionEngineTest, TimeToLiveExpiresOtherRegionsAtTheLimitPlusOne) {
  apply(update("a", "f", {typed(1, 5)}, 1000));
  // The limit of 10 seconds is 10000 ms and a's region dates from 1000. At 11000 it still counts;
  // at 11001 it has expired. The lines b sends are the same both times, so the resolution comes
  // from a's age alone.
  auto atLimit = update("b", "f", {typed(1, 5)}, 11000);
  atLimit.regionTTLSeconds = 10;
  EXPECT_EQ(apply(atLimit).warningTransitions.size(), 1u);
  auto past = update("b", "f", {typed(1, 5)}, 11001);
  past.regionTTLSeconds = 10;
  auto r = apply(past);
  ASSERT_EQ(r.warningTransitions.size(), 1u);
  EXPECT_EQ(r.warningTransitions[0].status, "resolved");
}

TEST_F(RegionEngineTest, SymbolCollisions) {
  auto sym = [&](const std::string& client, const std::string& s) {
    auto u = update(client, "f", {});
    u.symbol = s;
    return apply(u);
  };
  EXPECT_TRUE(sym("a", "parse").warningTransitions.empty());
  auto second = sym("b", " parse ");
  ASSERT_EQ(second.warningTransitions.size(), 1u);
  EXPECT_EQ(second.warningTransitions[0].kind, "symbol_collision");
  EXPECT_EQ(second.warningTransitions[0].conflictKey, "A:R:main:f:a:b:parse");
  EXPECT_EQ(second.warningTransitions[0].symbol, "parse");
  EXPECT_EQ(sym("c", "parse").warningTransitions.size(), 2u);
  EXPECT_TRUE(sym("c", "parse").warningTransitions.empty());
  auto renamed = sym("c", "other");  // old collisions go without a transition
  EXPECT_TRUE(renamed.warningTransitions.empty());
  // Two fresh warnings show that the rename really dropped the old collisions, since open ones
  // stay silent as in the repeat above.
  EXPECT_EQ(sym("c", "parse").warningTransitions.size(), 2u);
  EXPECT_TRUE(sym("c", "   ").warningTransitions.empty());
  EXPECT_EQ(sym("c", "parse").warningTransitions.size(), 2u);  // they were dropped with the blank symbol
}

// A client's symbol on one file opens and drops only the collisions that name it
// there: its collisions on other files, and the other pairs of the file, stay open.
TEST_F(RegionEngineTest, SymbolCollisionsOfOneClientAndFileLeaveTheOthersAlone) {
  auto sym = [&](const std::string& client, const std::string& file, const std::string& s) {
    auto u = update(client, file, {});
    u.symbol = s;
    return apply(u).warningTransitions.size();
  };
  // Conflict keys join their parts with colons, so the keys of file "f:g" begin with the same text
  // as those of "f". Dropping collisions by such a prefix would take the other file's with them.
  for (const char* file : {"f", "f:g"}) {
    EXPECT_EQ(sym("a", file, "parse"), 0u);
    EXPECT_EQ(sym("b", file, "parse"), 1u);
    EXPECT_EQ(sym("c", file, "parse"), 2u);
  }
  EXPECT_EQ(sym("a", "f", "other"), 0u);  // drops a-b and a-c on f
  EXPECT_EQ(sym("b", "f", "parse"), 0u) << "b-c on f stays open";
  EXPECT_EQ(sym("a", "f:g", "parse"), 0u) << "a's collisions on f:g stay open";
  EXPECT_EQ(sym("a", "f", "parse"), 2u) << "a-b and a-c on f open again";
  engine.clearRegion("A:R:main", "b", "f:g", 0);
  // The pair a-c on f:g survives b's clear, so c repeating its symbol announces nothing.
  EXPECT_EQ(sym("c", "f:g", "parse"), 0u);
  EXPECT_EQ(sym("b", "f:g", "parse"), 2u) << "the clear dropped b's collisions on f:g";
  EXPECT_EQ(sym("b", "f", "parse"), 0u) << "and left those on f";
}

TEST_F(RegionEngineTest, ClearResolveAndSnapshot) {
  apply(update("b", "f", {typed(1, 5)}));
  apply(update("c", "f", {typed(3, 8)}));
  apply(update("a", "f", {typed(100, 101)}));
  auto cleared = engine.clearRegion("A:R:main", "a", "f", 0);
  ASSERT_EQ(cleared.size(), 1u);  // b and c's overlap on f goes too
  EXPECT_EQ(cleared[0].conflictKey, "A:R:main:f:b:c");
  EXPECT_TRUE(engine.clearRegion("nope", "a", "f", 0).empty());
  EXPECT_EQ(json::toText(RegionClearResult{{}}).value(), "{}");

  apply(update("b", "g", {typed(1, 5)}));
  apply(update("c", "g", {typed(3, 8)}));
  apply(update("b", "h", {typed(1, 5)}));
  apply(update("c", "h", {typed(3, 8)}));
  // With an empty file path the client alone selects, so b's warnings on both g and h are
  // resolved.
  auto byClient = engine.resolveWarningsForClient("A:R:main", "", "b", 0);
  EXPECT_EQ(byClient.size(), 2u);
  EXPECT_EQ(byClient[0].filePath, "g");
  EXPECT_EQ(byClient[1].filePath, "h");

  apply(update("b", "k", {typed(1, 5)}));
  apply(update("c", "k", {typed(3, 8)}));
  engine.replaceClientSnapshot("A:R:main", "c", {}, 0, 0);  // c's regions gone: the warning is pruned silently
  EXPECT_TRUE(engine.resolveWarningsForFile("A:R:main", "k", "", 0).empty());

  RegionSnapshotFile file{"k", {}, {typed(4, 4)}, {}, "", 7000};
  engine.replaceClientSnapshot("A:R:main", "c", {file}, 0, 0);  // opens nothing
  auto reopened = apply(update("b", "k", {typed(1, 5)}));
  ASSERT_EQ(reopened.warningTransitions.size(), 1u);
  EXPECT_EQ(reopened.warningTransitions[0].baselineLines, (std::vector<int64_t>{4}));
}

TEST_F(RegionEngineTest, BroadcastRecordAndNormalisedRanges) {
  auto u = update("a", "f", {typed(9, 9), typed(2, 3)});
  u.symbol = "  s ";
  u.taskId = " t ";
  u.baselineCommit = " abc ";
  // The empty second entry is dropped, so one of the two reaches the broadcast.
  u.authorship = {json::FreeObject{json::Value{{"who", "a"}}}, json::FreeObject{}};
  auto r = apply(u);
  ASSERT_TRUE(r.broadcastPayload.has_value());
  EXPECT_EQ(r.broadcastPayload->symbol, "s");
  EXPECT_EQ(r.broadcastPayload->taskId, "t");
  EXPECT_EQ(r.broadcastPayload->baselineCommit, "abc");
  EXPECT_EQ(r.broadcastPayload->authorship.size(), 1u);
  ASSERT_EQ(r.normalizedRangesWithTypes.size(), 2u);
  EXPECT_EQ(r.normalizedRangesWithTypes[0].baselineStart, 2);  // sorted by anchors
  // Without typed ranges the member is left out of the JSON instead of being written as an empty
  // list.
  auto plain = apply(update("a", "g", {}));
  EXPECT_EQ(json::toText(plain).value().find("normalizedRangesWithTypes"), std::string::npos);
}

}  // namespace
}  // namespace rerev::rooms
