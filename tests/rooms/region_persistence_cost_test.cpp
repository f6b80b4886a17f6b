// What persisting buffered region updates costs the database, counted in statements,
// on every engine: each update runs the same fixed number of statements whatever the
// size of the flush, and the table probes of the fan-out run once per flush. And a
// flush that runs out of time loses nothing: what it did not persist waits in the buffer.
// An update that fails takes no other update of its flush with it, though on SQLite
// they share one transaction.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "common/context.h"
#include "common/json.h"
#include "db/handle.h"
#include "hub/hub.h"
#include "rooms/buffered_region_runtime.h"
#include "rpc/routes.h"
#include "support/db_backends.h"
#include "rooms/room_test_time.h"

namespace rerev::testing {
namespace {

struct Cost {
  Backend backend;
  uint64_t perFlush;    // table probes, once for the whole flush
  uint64_t perUpdate;   // the statements of one update
  uint64_t roundTrips;  // the waits on the server of one acknowledged update, probes included
  uint64_t perBatch;    // those of a flush's transactions of several updates, beyond theirs
};

class RegionPersistenceCost : public ::testing::TestWithParam<Cost> {
 protected:
  void SetUp() override {
    REREV_BACKEND_DATABASE(db_, GetParam().backend);
    ASSERT_TRUE(addRepo(db_, "A", "R"));
  }

  rpc::HandlerResult call(const Context& ctx, std::string_view method, const json::Value& params) {
    auto text = json::encode(params);
    EXPECT_TRUE(text.has_value());
    return rpc::dispatchRoute(ctx, hub_, method, rpc::resolveRoute(method), rpc::Params{*text});
  }

  // Buffers one update per key (room, client and file all distinct from every other).
  void enqueue(int first, int count) {
    for (int i = first; i < first + count; ++i) {
      const std::string n = std::to_string(i);
      json::Value p = {{"databaseUrl", db_.url},
                       {"roomKey", "A:R:b" + n},
                       {"clientId", "c" + n},
                       {"filePath", "f" + n + ".ts"},
                       {"ranges", {{{"start", 1}, {"end", 3 + i}}}},
                       {"rangesWithTypes", {{{"start", 1}, {"end", 3 + i}, {"changeKind", "edit"}}}},
                       {"nowMs", kT}};
      auto r = call(Context::background(), "roomEnqueueRegionUpdate", p);
      ASSERT_TRUE(r.has_value()) << r.error().text();
    }
  }

  rpc::HandlerResult flush(const Context& ctx) {
    return call(ctx, "roomFlushBufferedRegions", {{"databaseUrl", db_.url}, {"nowMs", kT + 1000}});
  }

  uint64_t statements() {
    auto h = db::open(Context::background(), db_.url);
    EXPECT_TRUE(h.has_value());
    return h ? (*h)->db().statementCount() : 0;
  }

  uint64_t roundTrips() {
    auto h = db::open(Context::background(), db_.url);
    EXPECT_TRUE(h.has_value());
    return h ? (*h)->db().roundTripCount() : 0;
  }

  // The statements one flush of `count` fresh updates runs.
  uint64_t flushCost(int first, int count) {
    enqueue(first, count);
    const uint64_t before = statements();
    auto r = flush(Context::background());
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return statements() - before;
  }

  int64_t liveRows() {
    auto h = db::open(Context::background(), db_.url);
    if (!h) return -1;
    const bool context = hasContextPlane(db_.backend);
    auto row = (*h)->db().queryRow(Context::background(),
                                   context ? "SELECT COUNT(*) FROM public.zenk_context_ranges WHERE "
                                             "range_kind = 'region' AND is_deleted = FALSE"
                                           : "SELECT COUNT(*) FROM regions WHERE is_deleted = 0");
    return row ? (*row)[0].intOr(-1) : -1;
  }

  // The logged operations of one file, on SQLite.
  int64_t loggedOperations(const std::string& file) {
    auto h = db::open(Context::background(), db_.url);
    if (!h) return -1;
    auto row =
        (*h)->db().queryRow(Context::background(), "SELECT COUNT(*) FROM revision_log WHERE file_path = ?", {file});
    return row ? (*row)[0].intOr(-1) : -1;
  }

  BackendDatabase db_;
  hub::Hub hub_;
};

TEST_P(RegionPersistenceCost, EveryUpdateCostsTheSameStatementsAndProbesRunOncePerFlush) {
  const Cost want = GetParam();
  (void)flushCost(0, 1);  // the stores' tables are set up once per handle, on first use
  EXPECT_EQ(flushCost(1, 1), want.perFlush + want.perUpdate);
  EXPECT_EQ(flushCost(2, 10), want.perFlush + want.perBatch + 10 * want.perUpdate);
  EXPECT_EQ(flushCost(12, 40), want.perFlush + want.perBatch + 40 * want.perUpdate);
  EXPECT_EQ(liveRows(), 52);
}

// An acknowledged update of one file costs the same statements however many regions its
// room holds on other files: of those only the writers count, so they are not read whole.
TEST_P(RegionPersistenceCost, AnUpdateCostsTheSameWhateverTheRoomHoldsOnOtherFiles) {
  const Cost want = GetParam();
  int64_t end = 3;  // each update its own ranges, so that none is a repeat
  auto acked = [&](const std::string& client, const std::string& file) {
    ++end;
    json::Value p = {{"databaseUrl", db_.url},
                     {"roomKey", "A:R:main"},
                     {"clientId", client},
                     {"filePath", file},
                     {"ranges", {{{"start", 1}, {"end", end}}}},
                     {"rangesWithTypes", {{{"start", 1}, {"end", end}, {"changeKind", "edit"}}}},
                     {"nowMs", kT},
                     {"ackRequired", true}};
    const uint64_t before = statements();
    auto r = call(Context::background(), "roomEnqueueRegionUpdate", p);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return statements() - before;
  };
  (void)acked("c0", "shared.ts");  // the stores' tables are set up once per handle, on first use
  const uint64_t alone = acked("c0", "shared.ts");
  EXPECT_EQ(alone, want.perFlush + want.perUpdate);
  for (int i = 0; i < 30; ++i) (void)acked("c" + std::to_string(i % 5), "f" + std::to_string(i) + ".ts");
  EXPECT_EQ(acked("c0", "shared.ts"), alone);
  EXPECT_EQ(acked("c1", "f7.ts"), alone)
      << "a second region on the file is read whole, on SQLite with its operation, within the room's read";
}

// What an acknowledged update waits for: on PostgreSQL the probes are asked in one
// statement, and the log's lock and row, the reads of the room's activity and the two
// projection writes are each sent together, so the update waits on the server fewer
// times than it runs statements.
TEST_P(RegionPersistenceCost, AnAcknowledgedUpdateWaitsOnTheServerOnlyForWhatItNeeds) {
  const Cost want = GetParam();
  auto acked = [&](int64_t end) {
    json::Value p = {{"databaseUrl", db_.url},
                     {"roomKey", "A:R:main"},
                     {"clientId", "c" + std::to_string(end % 3)},
                     {"filePath", "f" + std::to_string(end % 4) + ".ts"},
                     {"ranges", {{{"start", 1}, {"end", end}}}},
                     {"rangesWithTypes", {{{"start", 1}, {"end", end}, {"changeKind", "edit"}}}},
                     {"nowMs", kT},
                     {"ackRequired", true}};
    const uint64_t before = roundTrips();
    auto r = call(Context::background(), "roomEnqueueRegionUpdate", p);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return roundTrips() - before;
  };
  // Set-ups once per handle, and on PostgreSQL each statement's preparation on its
  // connection at its second run.
  for (int64_t end = 3; end < 6; ++end) (void)acked(end);
  EXPECT_EQ(acked(6), want.roundTrips);
  EXPECT_EQ(acked(7), want.roundTrips);
}

TEST_P(RegionPersistenceCost, AFlushThatRunsOutOfTimeLeavesTheRestBuffered) {
  constexpr int kUpdates = 60;
  enqueue(0, kUpdates);
  // A deadline far too short for 60 updates: the flush stops part-way (or before the
  // first statement) and fails with the deadline's error.
  const Context hurried = Context::withTimeout(Context::background(), std::chrono::milliseconds(20));
  auto first = flush(hurried);
  if (!first) {
    EXPECT_TRUE(first.error().is(ErrorKind::kDeadlineExceeded)) << first.error().text();
  }
  const int64_t persistedFirst = liveRows();
  // What the first flush did not persist is buffered again and due at once.
  EXPECT_EQ(hub_.bufferedRegionRuntime().nextWakeDelayMs(kT + 1000), persistedFirst == kUpdates ? -1 : 0);
  auto second = flush(Context::background());
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(liveRows(), kUpdates);
  EXPECT_EQ(hub_.bufferedRegionRuntime().nextWakeDelayMs(kT + 1000), -1);
}

// Batches are SQLite's (a PostgreSQL flush writes its updates one by one), and so is the
// trigger that refuses one of them: the suite runs on SQLite alone.
class SqliteFlushBatch : public RegionPersistenceCost {};

TEST_P(SqliteFlushBatch, AFailingUpdateTakesNoOtherUpdateOfItsFlushWithIt) {
  (void)flushCost(9, 1);  // the stores' tables are set up
  auto h = db::open(Context::background(), db_.url);
  ASSERT_TRUE(h.has_value()) << h.error().text();
  // The log refuses the second update's operation: that statement fails, after its
  // flush's first update was written in the same transaction.
  ASSERT_TRUE((*h)->db().exec(Context::background(),
                              "CREATE TRIGGER refuse_f1 BEFORE INSERT ON revision_log WHEN NEW.file_path = 'f1.ts' "
                              "BEGIN SELECT RAISE(ABORT, 'f1.ts refused'); END"));
  enqueue(0, 3);
  auto failed = flush(Context::background());
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().text().find("f1.ts refused"), std::string::npos) << failed.error().text();
  // The update before it is written whole, the failed one not at all; it and the one
  // after it wait in the buffer, due at once.
  EXPECT_EQ(loggedOperations("f0.ts"), 1);
  EXPECT_EQ(loggedOperations("f1.ts"), 0);
  EXPECT_EQ(loggedOperations("f2.ts"), 0);
  EXPECT_EQ(liveRows(), 2);
  EXPECT_EQ(hub_.bufferedRegionRuntime().nextWakeDelayMs(kT + 1000), 0);

  ASSERT_TRUE((*h)->db().exec(Context::background(), "DROP TRIGGER refuse_f1"));
  auto second = flush(Context::background());
  ASSERT_TRUE(second.has_value()) << second.error().text();
  for (const char* file : {"f0.ts", "f1.ts", "f2.ts"}) EXPECT_EQ(loggedOperations(file), 1) << file;
  EXPECT_EQ(liveRows(), 4);
  EXPECT_EQ(hub_.bufferedRegionRuntime().nextWakeDelayMs(kT + 1000), -1);
}

INSTANTIATE_TEST_SUITE_P(Engines, RegionPersistenceCost,
                         ::testing::Values(
                             // SQLite probes region_claims, soft_claims and agent_sessions once.
                             // An update: BEGIN IMMEDIATE, the room's highest version, the log
                             // row, COMMIT; the region row; the file's projection version, the
                             // room's regions (with the latest operation of each region of the
                             // file); the file and the room projection writes. Each statement is
                             // a wait of its own. Several updates of a flush share one
                             // transaction: BEGIN IMMEDIATE and COMMIT once, and each update a
                             // SAVEPOINT and its RELEASE in their place; their files'
                             // projections follow, in one more transaction of their own.
                             Cost{Backend::kSqlite, 3, 9, 12, 4},
                             // One statement answers every probe (the tables, and the service's
                             // repository function, which this database lacks). An update: the
                             // room's advisory lock and the log row with the room's next version,
                             // sent together; the region row. The repository id does not
                             // resolve without the function, so the projection has no scope and
                             // writes nothing, and nothing asks for it.
                             Cost{Backend::kPostgresLegacy, 1, 3, 3, 0},
                             // One statement answers every probe. An update: the service's
                             // append with the repository id looked up in the same statement,
                             // the region row, the context command; the room's regions, its
                             // region and soft claims, its presence and pending commands and
                             // the file's projection version, sent together, as are the two
                             // projection writes.
                             Cost{Backend::kPostgresContext, 1, 11, 6, 0},
                             // As above, with the repository id on its own and the log table's
                             // lock and row, sent together, in place of the service's append.
                             Cost{Backend::kPostgresContextNoLog, 1, 13, 7, 0}),
                         [](const auto& info) { return std::string(backendName(info.param.backend)); });
INSTANTIATE_TEST_SUITE_P(Engines, SqliteFlushBatch, ::testing::Values(Cost{Backend::kSqlite, 3, 9, 12, 4}),
                         [](const auto& info) { return std::string(backendName(info.param.backend)); });

}  // namespace
}  // namespace rerev::testing
