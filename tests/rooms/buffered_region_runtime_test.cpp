/*
 * Checks the buffer that holds region updates for 50 ms before they are handed over for writing.
 * Updates enter through enqueue, which also takes the region engine, and are held by room, client
 * and file, a newer one replacing the older. They leave by flush, drop or an acknowledged update,
 * and restore puts flushed ones back. Times are passed in as plain numbers, so deadlines are exact
 * without sleeping; a wake delay of -1 means nothing is held.
 */
#include "rooms/buffered_region_runtime.h"

#include <gtest/gtest.h>

namespace rerev::rooms {
namespace {

RegionUpdateRequest update(const std::string& room, const std::string& client, const std::string& file, int64_t now) {
  RegionUpdateRequest r;
  r.roomKey = room;
  r.clientId = client;
  r.filePath = file;
  r.ranges = {LineRange{1, 2}};
  r.nowMs = now;
  return r;
}

class BufferTest : public ::testing::Test {
 protected:
  EnqueueOutcome enqueue(const RegionUpdateRequest& r, bool ack = false) {
    auto out = buffer.enqueue(engine, ack, r, "");
    EXPECT_TRUE(out.has_value());
    // Falls back to an empty outcome, so a failed enqueue is reported by the expectation above
    // instead of reading a value that is not there.
    return out ? *out : EnqueueOutcome{};
  }
  int64_t now = 1000;
  RegionEngine engine{[this] { return now; }};
  BufferedRegionRuntime buffer{[this] { return now; }};
};

TEST_F(BufferTest, NewerUpdatesReplaceHeldOnesAndRestartTheWait) {
  EXPECT_EQ(buffer.nextWakeDelayMs(1000), -1);
  EXPECT_TRUE(buffer.flushDue(1000).updates.empty());
  EXPECT_EQ(enqueue(update("R", "c", "f", 1000)).nextWakeDelayMs, 50);
  auto second = update("R", "c", "f", 1020);
  second.symbol = " s ";
  second.taskId = " t ";
  // The wait starts over from the newer update: 1020 + 50 = 1070, so nothing is due at 1069 and it
  // is at 1070.
  EXPECT_EQ(enqueue(second).nextWakeDelayMs, 50);
  EXPECT_EQ(buffer.pendingCount(), 1u);
  EXPECT_TRUE(buffer.flushDue(1069).updates.empty());
  auto due = buffer.flushDue(1070);
  ASSERT_EQ(due.updates.size(), 1u);
  EXPECT_EQ(due.updates[0].request.nowMs, 1020);
  EXPECT_EQ(due.updates[0].request.symbol, "s");
  EXPECT_EQ(due.updates[0].request.taskId, "t");
  EXPECT_EQ(due.updates[0].deadlineMs, 1070);
  EXPECT_EQ(due.nextWakeDelayMs, -1);
}

TEST_F(BufferTest, TheNextWakeFollowsTheEarliestHeldUpdateThroughEveryChange) {
  enqueue(update("R", "a", "f", 1000));  // due 1050
  enqueue(update("R", "b", "f", 1010));  // due 1060
  enqueue(update("R", "c", "f", 1020));  // due 1070
  EXPECT_EQ(buffer.nextWakeDelayMs(1020), 30);
  enqueue(update("R", "a", "f", 1030));  // a replaced: due 1080
  EXPECT_EQ(buffer.nextWakeDelayMs(1030), 30);
  // Dropping returns the delay to the next held update: c is due at 1070, and 1070 - 1030 = 40.
  EXPECT_EQ(buffer.dropFile("R", "b", "f", 1030), 40);  // c is next
  auto c = buffer.flushFile("R", "c", "f", 1030);
  ASSERT_EQ(c.updates.size(), 1u);
  EXPECT_EQ(c.nextWakeDelayMs, 50);  // only a is held
  // A restored update keeps its old deadline of 1070 and does not get a fresh 50 ms.
  buffer.restore(std::move(c.updates));
  EXPECT_EQ(buffer.nextWakeDelayMs(1030), 40);  // c is back with its own deadline
  // An empty room selects the client in all rooms; with c gone, a's 1080 is next again.
  EXPECT_EQ(buffer.dropClient("", "c", 1030), 50);
  EXPECT_EQ(buffer.flushClient("", "a", 1030).nextWakeDelayMs, -1);
  EXPECT_EQ(buffer.pendingCount(), 0u);
}

TEST_F(BufferTest, AcknowledgedUpdatesSupersedeTheHeldOneAndDuplicatesChangeNothing) {
  enqueue(update("R", "c", "f", 1000));
  enqueue(update("R", "c", "g", 1010));
  // The acknowledged update is returned for writing at once and removes the held one for f. That
  // leaves g, due at 1060, 40 ms away.
  auto ack = enqueue(update("R", "c", "f", 1020), true);
  ASSERT_EQ(ack.persistNow.size(), 1u);
  EXPECT_EQ(ack.persistNow[0].request.nowMs, 1020);
  EXPECT_EQ(ack.nextWakeDelayMs, 40);  // only g is held
  auto withId = update("R", "c", "g", 1030);
  withId.regionUpdateId = "x";
  enqueue(withId);
  // The repeated id is recognized, so the update held for g keeps its time of 1030 and is due at
  // 1080.
  auto dup = enqueue(withId);
  EXPECT_TRUE(dup.duplicate);
  EXPECT_TRUE(dup.warningTransitions.empty());
  EXPECT_EQ(buffer.flushDue(1080).updates[0].request.nowMs, 1030);
  // An update without a room is refused and leaves nothing in the buffer.
  auto bad = buffer.enqueue(engine, false, update("", "c", "f", 1), "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(buffer.pendingCount(), 0u);
}

TEST_F(BufferTest, KeysAreTrimmedAndClientFlushesSelectByRoom) {
  enqueue(update(" R ", "c", "f", 1000));
  enqueue(update("R", "c", "f", 1000));
  EXPECT_EQ(buffer.pendingCount(), 1u);
  enqueue(update("Q", "c", "f", 1000));
  enqueue(update("Q", "d", "f", 1000));
  // A blank room is not the same as an empty one: it matches no room, while "" below matches all.
  EXPECT_TRUE(buffer.flushClient("  ", "c", 1000).updates.empty());
  auto all = buffer.flushClient("", " c ", 1000);
  ASSERT_EQ(all.updates.size(), 2u);
  // The flushed updates come ordered by room, not by arrival: R was enqueued first.
  EXPECT_EQ(all.updates[0].request.roomKey, "Q");
  EXPECT_EQ(all.updates[1].request.roomKey, "R");
  // Dropping an unknown client removes nothing and still returns the delay, here to d's deadline
  // of 1050.
  EXPECT_EQ(buffer.dropFile("Q", "zz", "f", 1000), 50);
  EXPECT_EQ(buffer.dropClient("Q", "d", 1000), -1);
}

TEST_F(BufferTest, FileFlushLeavesTheClientsOtherFilesHeld) {
  enqueue(update("R", "c", "a", 1000));
  auto b = update("R", "c", "b", 1010);
  b.regionUpdateId = "keep";
  enqueue(b);
  auto one = buffer.flushFile(" R", "c ", "a", 1000);
  ASSERT_EQ(one.updates.size(), 1u);
  // b is due at 1010 + 50 = 1060, seen from 1000.
  EXPECT_EQ(one.nextWakeDelayMs, 60);
  auto rest = buffer.flushDue(1060);
  ASSERT_EQ(rest.updates.size(), 1u);
  EXPECT_EQ(rest.updates[0].request.regionUpdateId, "keep");
}

TEST_F(BufferTest, RestoredUpdatesComeBackUnlessANewerOneArrived) {
  enqueue(update("R", "c", "a", 1000));
  enqueue(update("R", "c", "b", 1000));
  auto taken = buffer.flushDue(2000);
  ASSERT_EQ(taken.updates.size(), 2u);
  enqueue(update("R", "c", "b", 3000));  // newer than the taken one
  // a comes back because its place is empty; the old b is discarded, since the one from 3000
  // already holds that place.
  buffer.restore(std::move(taken.updates));
  auto again = buffer.flushDue(3050);
  ASSERT_EQ(again.updates.size(), 2u);
  EXPECT_EQ(again.updates[0].request.nowMs, 1000);
  EXPECT_EQ(again.updates[1].request.nowMs, 3000);
}

}  // namespace
}  // namespace rerev::rooms
