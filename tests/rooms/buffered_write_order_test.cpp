// The writes of one file's region updates follow the order the client sent them in, even
// when the poll cycle has taken an older update out of the buffer and a newer,
// acknowledged one is written by a call before the cycle writes its own: the older one
// is then never written, nor put back to be written later. The cycle is paused between
// taking and writing, so the two threads meet in that order every time.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/json.h"
#include "hub/hub.h"
#include "rooms/buffered_region_runtime.h"
#include "rooms/region_service.h"
#include "rpc/routes.h"
#include "stores/region_store.h"
#include "support/daemon_session.h"
#include "support/db_backends.h"
#include "rooms/room_test_time.h"

namespace rerev::testing {
namespace {

// Only a bound that keeps a broken test from hanging, far above any deadline of a call.
constexpr std::chrono::seconds kHangGuard{60};

using Ends = std::map<std::string, std::vector<int64_t>>;

// Per file of client c in room A:R:main, the range ends of its logged operations in
// version order (each update has one range, told apart by its end).
Ends loggedEnds(const std::string& url) {
  Ends ends;
  auto store = stores::RegionStore::open(Context::background(), url);
  EXPECT_TRUE(store) << store.error().text();
  if (!store) return ends;
  auto ops = store->getOperationsSince(Context::background(), "A:R:main", 0, 100000);
  EXPECT_TRUE(ops) << ops.error().text();
  if (!ops) return ends;
  int64_t lastVersion = 0;
  for (const auto& op : *ops) {
    EXPECT_GT(op.version, lastVersion);
    lastVersion = op.version;
    ends[op.filePath].push_back(op.operationData["ranges"][0]["end"].get<int64_t>());
  }
  return ends;
}

// Per file, the range ends of its region row.
Ends rowEnds(const std::string& url) {
  Ends ends;
  auto store = stores::RegionStore::open(Context::background(), url);
  EXPECT_TRUE(store) << store.error().text();
  if (!store) return ends;
  stores::RegionQuery query;
  query.roomKey = "A:R:main";
  query.clientId = "c";
  auto rows = store->loadClientRegions(Context::background(), query);
  EXPECT_TRUE(rows) << rows.error().text();
  if (!rows) return ends;
  for (const auto& row : *rows) {
    if (!row.ranges) continue;
    for (const auto& r : *row.ranges) ends[row.filePath].push_back(r.end);
  }
  return ends;
}

struct WriteOrderCase {
  const char* name;
  // The held update names a database that cannot be opened: the paused cycle fails to
  // write it there, and puts it back.
  bool cycleFails;
};

void PrintTo(const WriteOrderCase& c, std::ostream* os) { *os << c.name; }

class BufferedRegionWriteOrder : public ::testing::TestWithParam<std::tuple<Backend, WriteOrderCase>> {
 protected:
  void SetUp() override {
    REREV_BACKEND_DATABASE(db_, std::get<0>(GetParam()));
    ASSERT_TRUE(addRepo(db_, "A", "R"));
  }

  rpc::HandlerResult call(std::string_view method, const json::Value& params) {
    auto text = json::encode(params);
    EXPECT_TRUE(text.has_value());
    return rpc::dispatchRoute(Context::background(), hub_, method, rpc::resolveRoute(method), rpc::Params{*text});
  }

  // An update of a.ts whose one range ends at `end`, so each is told apart by it, for
  // the database `url` (the test's own when empty).
  rpc::HandlerResult update(int64_t end, bool ack, const std::string& url = "") {
    return call("roomEnqueueRegionUpdate", {{"databaseUrl", url.empty() ? db_.url : url},
                                            {"roomKey", "A:R:main"},
                                            {"clientId", "c"},
                                            {"filePath", "a.ts"},
                                            {"ranges", {{{"start", 1}, {"end", end}}}},
                                            {"rangesWithTypes", {{{"start", 1}, {"end", end}, {"changeKind", "edit"}}}},
                                            {"nowMs", kT + end},
                                            {"ackRequired", ack}});
  }

  BackendDatabase db_;
  hub::Hub hub_;
};

TEST_P(BufferedRegionWriteOrder, AFlushedUpdateIsNeverWrittenAfterANewerAcknowledgedOne) {
  const WriteOrderCase c = std::get<1>(GetParam());
  ScratchDir scratch;
  auto held = update(3, false, c.cycleFails ? scratch.file("missing/dir/c.db") : "");
  ASSERT_TRUE(held) << held.error().text();

  std::promise<void> taken;
  std::promise<void> resume;
  std::shared_future<void> resumed = resume.get_future().share();
  bool paused = false;
  hub_.regionService().setFlushTakenHook([&] {
    if (paused) return;
    paused = true;
    taken.set_value();
    (void)resumed.wait_for(kHangGuard);
  });
  rooms::CycleOutcome outcome;
  std::thread cycle([&] { outcome = hub_.regionService().pollCycle(Context::background(), db_.url, kT + 1000); });

  const bool reached = taken.get_future().wait_for(kHangGuard) == std::future_status::ready;
  auto acked = reached ? update(8, true) : rpc::HandlerResult(std::unexpected(Error("the cycle never paused")));
  resume.set_value();
  cycle.join();
  ASSERT_TRUE(reached);
  ASSERT_TRUE(acked) << acked.error().text();
  EXPECT_EQ(!outcome.status, c.cycleFails) << (outcome.status ? "" : outcome.status.error().text());

  // Whatever the cycle left behind goes now.
  auto flushed = call("roomFlushBufferedRegions", {{"databaseUrl", db_.url}, {"nowMs", kT + 2000}});
  ASSERT_TRUE(flushed) << flushed.error().text();
  EXPECT_EQ(hub_.bufferedRegionRuntime().pendingCount(), 0u);

  EXPECT_EQ(rowEnds(db_.url), (Ends{{"a.ts", {8}}})) << "the region row ends on the acknowledged update";
  EXPECT_EQ(loggedEnds(db_.url), (Ends{{"a.ts", {8}}})) << "the older update is superseded, never logged after it";
}

INSTANTIATE_TEST_SUITE_P(Engines, BufferedRegionWriteOrder,
                         ::testing::Combine(::testing::Values(Backend::kSqlite, Backend::kPostgresLegacy,
                                                              Backend::kPostgresContext),
                                            ::testing::Values(WriteOrderCase{"CycleGoesOn", false},
                                                              WriteOrderCase{"CycleFailsAndPutsItBack", true})),
                         [](const auto& info) {
                           return std::string(backendName(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });

// Through the daemon: a burst of updates per file, each held one due at once for the
// task and followed by an acknowledged one written within its call, so the task's
// flushes and the calls' writes meet again and again. Every file's row ends on its last,
// acknowledged update, and its logged operations follow the order it was sent in.
class BufferedRegionWriteOrderDaemon : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    REREV_BACKEND_DATABASE(db_, GetParam());
    ASSERT_TRUE(addRepo(db_, "A", "R"));
  }
  BackendDatabase db_;
};

TEST_P(BufferedRegionWriteOrderDaemon, ABurstEndsOnEveryFilesLastUpdateInOrder) {
  constexpr int kFiles = 20;
  constexpr int kRounds = 5;
  DaemonSession s({.env = {{"ZENK_SERVER_PING_ENABLED", "off"}, {"ZENK_DATABASE_URL", db_.url}}});
  s.setAnswerTimeout(kHangGuard);
  auto update = [&](int file, int64_t end, bool ack) {
    // A held update's time lies in the past, so the task finds it due at once.
    return s.call("roomEnqueueRegionUpdate", {{"databaseUrl", db_.url},
                                              {"roomKey", "A:R:main"},
                                              {"clientId", "c"},
                                              {"filePath", "f" + std::to_string(file) + ".ts"},
                                              {"ranges", {{{"start", 1}, {"end", end}}}},
                                              {"nowMs", ack ? kT + end : 1000 + end},
                                              {"ackRequired", ack}});
  };
  for (int round = 0; round < kRounds; ++round) {
    for (int f = 0; f < kFiles; ++f) {
      ASSERT_TRUE(update(f, 2 * round + 2, false).contains("result"));
      ASSERT_TRUE(update(f, 2 * round + 3, true).contains("result"));
    }
  }
  // Each file's last update was acknowledged, so nothing newer is held, and nothing
  // older may be written any more.
  const Ends rows = rowEnds(db_.url);
  const Ends logged = loggedEnds(db_.url);
  ASSERT_EQ(rows.size(), static_cast<size_t>(kFiles));
  for (int f = 0; f < kFiles; ++f) {
    const std::string file = "f" + std::to_string(f) + ".ts";
    ASSERT_TRUE(rows.contains(file) && logged.contains(file)) << file;
    EXPECT_EQ(rows.at(file), std::vector<int64_t>{2 * kRounds + 1}) << file;
    const auto& ends = logged.at(file);
    EXPECT_TRUE(std::is_sorted(ends.begin(), ends.end()) && std::adjacent_find(ends.begin(), ends.end()) == ends.end())
        << file << ": logged out of the order sent: " << ::testing::PrintToString(ends);
    EXPECT_EQ(ends.back(), 2 * kRounds + 1) << file;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, BufferedRegionWriteOrderDaemon,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgresLegacy), BackendParamName());

}  // namespace
}  // namespace rerev::testing
