// The region handlers through the real binary on every database engine: the buffer,
// persistence with versions, broadcasts, clears, snapshots, mirror rooms and the
// poll's order of actions. Times are far in the future so the task has nothing due.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <string>

#include "common/context.h"
#include "db/handle.h"
#include "support/db_backends.h"
#include "support/daemon_session.h"
#include "support/harness.h"
#include "support/json_literal.h"
#include "rooms/room_test_time.h"

namespace rerev::testing {
namespace {

// "kind:client:type" of every action, room-view snapshots and presence notices left out.
std::vector<std::string> regionActions(const json::Value& result) {
  // An action whose payload has no type gives two parts, as in "close_transport:a", while a
  // broadcast gives three, as in "deliver:b:region_broadcast". The order of the actions is kept,
  // because several tests depend on which one comes first.
  std::vector<std::string> out;
  if (!result.contains("actions") || !result["actions"].is_array()) return out;
  for (const auto& a : result["actions"]) {
    std::string type = a.contains("payload") ? a["payload"].value("type", std::string()) : std::string();
    if (type == "active_regions" || type == "room_update") continue;
    std::string k = a["kind"].get<std::string>() + ":" + a.value("clientId", std::string());
    if (!type.empty()) k += ":" + type;
    out.push_back(k);
  }
  return out;
}

// Runs its tests once for each database engine in kAllBackends. A test gets its own database,
// holding the repository that the "A:R" room keys refer to, and its own daemon session. Room
// versions therefore start at 1 in a test, and the literal version numbers below rely on that.
class RegionHandlers : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    REREV_BACKEND_DATABASE(db_, GetParam());
    ASSERT_TRUE(addRepo(db_, "A", "R"));
  }

  void join(const std::string& client, const std::string& room = "A:R:main", const std::string& user = "") {
    // The transport id is derived from the client id, so two clients do not share a connection.
    // The join happens at kT, the same moment the updates carry by default.
    s_.call("roomJoin", {{"clientId", client}, {"roomKey", room}, {"transportId", "t-" + client},
                      {"nowUnixMs", kT}, {"githubUsername", user}});
  }
  json::Value enqueue(const std::string& client, const std::string& file, int64_t start, int64_t end,
                      json::Value extra = json::Value::object(), const std::string& room = "A:R:main") {
    // The same lines are sent as a plain range, which the engine requires, and as a typed one,
    // from which overlaps are worked out. Without ackRequired the update is held in the buffer, so
    // tests that want its broadcast in the same answer pass that flag in extra.
    json::Value p = {{"databaseUrl", db_.url}, {"roomKey", room}, {"clientId", client}, {"filePath", file},
                     {"ranges", {{{"start", start}, {"end", end}}}},
                     {"rangesWithTypes", {{{"start", start}, {"end", end}, {"changeKind", "edit"}}}},
                     {"nowMs", kT}};
    // Members of extra are copied last, so they can replace a default as well as add a new one.
    for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
    return s_.call("roomEnqueueRegionUpdate", p);
  }

  BackendDatabase db_;
  DaemonSession s_;
};

TEST_P(RegionHandlers, BufferedUpdatesArePersistedAndBroadcastWhenFlushed) {
  join("a", "A:R:main", "alice");
  join("b");
  // No acknowledgement is asked for, so the update is held and the answer has no actions. The
  // engine has already taken it in, though, which is why the duplicate flag and the warning
  // transitions are there.
  auto queued = enqueue("a", "f.go", 3, 5, {{"taskId", " t1 "}, {"symbol", " parse "}});
  EXPECT_EQ(queued["result"]["actions"], json::Value::array());
  EXPECT_EQ(queued["result"]["duplicate"], false);
  EXPECT_EQ(queued["result"]["warningTransitions"], json::Value::array());
  // A held update falls due 50 ms after its own time, so the next wake may not be later than that.
  EXPECT_LE(queued["result"]["stats"]["nextWakeDelayMs"].get<int64_t>(), 50);

  auto flushed = s_.call("roomFlushBufferedRegions", {{"databaseUrl", db_.url}, {"nowMs", kT + 50}});
  // The author is not among the receivers: a sent the update and b alone is told.
  ASSERT_EQ(regionActions(flushed["result"]), (std::vector<std::string>{"deliver:b:region_broadcast"}));
  const auto& p = flushed["result"]["actions"][0]["payload"];
  EXPECT_EQ(p["version"], 1);
  // The broadcast carries the time of the update, kT, and not the time of the flush, which was 50
  // ms later.
  EXPECT_EQ(p["timestamp"], kT);
  EXPECT_EQ(p["authorDisplayName"], "alice");
  EXPECT_EQ(p["symbol"], "parse");
  EXPECT_EQ(p["taskId"], "t1");
  EXPECT_EQ(p["sourceBranch"], "main");
  EXPECT_EQ(p["authorTag"], "A");
  // The caller sent three members for this range. The stored form has eleven, because the
  // baseline, anchor, marker and ordering values are filled in on the way.
  EXPECT_EQ(p["rangesWithTypes"][0].size(), 11u);

  // With ackRequired the update is written within the call, so its broadcast is in the call's own
  // answer and it takes the room's next version.
  auto second = enqueue("a", "f.go", 4, 6, {{"ackRequired", true}});
  ASSERT_EQ(regionActions(second["result"]), (std::vector<std::string>{"deliver:b:region_broadcast"}));
  EXPECT_EQ(second["result"]["actions"][0]["payload"]["version"], 2);

  // Version 0 lies before the first operation, so the catch-up returns both, the flushed one and
  // the acknowledged one.
  auto catchUp = s_.call("roomCatchUp", {{"databaseUrl", db_.url}, {"clientId", "b"}, {"sinceVersion", 0}, {"nowUnixMs", kT}});
  const auto& delivery = catchUp["result"]["actions"][0]["payload"];
  ASSERT_EQ(delivery["operations"].size(), 2u);
  EXPECT_EQ(delivery["operations"][0]["operationType"], "region_update");
}

TEST_P(RegionHandlers, AcknowledgementsExclusionsDuplicatesAndBlankUrls) {
  join("a");
  join("b");
  join("c");
  // An acknowledged update has to be written during the call, so it is refused when no database is
  // named.
  auto noUrl = s_.call("roomEnqueueRegionUpdate", {{"roomKey", "A:R:main"}, {"clientId", "a"}, {"filePath", "f"},
                                                {"ranges", {{{"start", 1}, {"end", 1}}}}, {"ackRequired", true}});
  EXPECT_EQ(errorData(noUrl), "database URL is required for buffered region flush");
  // The excluded client is trimmed before it is compared. Naming one takes the place of leaving
  // out the sender, so a receives its own update here and b does not.
  auto excluded = enqueue("a", "g", 1, 2, {{"ackRequired", true}, {"excludeClient", " b "}});
  EXPECT_EQ(regionActions(excluded["result"]),
            (std::vector<std::string>{"deliver:a:region_broadcast", "deliver:c:region_broadcast"}));
  auto once = enqueue("a", "h", 1, 2, {{"regionUpdateId", "u-1"}});
  EXPECT_EQ(once["result"]["duplicate"], false);
  // The first u-1 is still in the buffer, yet its id is already known. The repeat produces no
  // actions even with ackRequired, and it does not push the held update out either: the last poll
  // of this test still delivers that one.
  auto twice = enqueue("a", "h", 1, 2, {{"regionUpdateId", "u-1"}, {"ackRequired", true}});
  EXPECT_EQ(twice["result"]["duplicate"], true);
  EXPECT_EQ(twice["result"]["actions"], json::Value::array());
  // The engine's refusal comes back as the error of the call.
  auto engineError = s_.call("roomEnqueueRegionUpdate", {{"databaseUrl", db_.url}, {"roomKey", "A:R:main"},
                                                      {"clientId", "a"}, {"filePath", "f"}});
  EXPECT_EQ(errorData(engineError), "at least one range is required");
  // At kT the held update for h is not due, and a poll without a database URL still succeeds.
  auto blankPoll = s_.call("roomPoll", {{"nowUnixMs", kT}});
  EXPECT_TRUE(blankPoll.contains("result"));
  // A poll that names no database writes the held update to the one its own call named.
  auto duePoll = s_.call("roomPoll", {{"nowUnixMs", kT + 50}});
  // One delivery for each of the two other members means that a single update was sent. Neither
  // the refused updates nor the duplicate left a second one in the buffer.
  EXPECT_EQ(regionActions(duePoll["result"]),
            (std::vector<std::string>{"deliver:b:region_broadcast", "deliver:c:region_broadcast"}))
      << duePoll.dump();
}

TEST_P(RegionHandlers, OverlapsClearsAndWarningsThroughTheDaemon) {
  join("a");
  join("b");
  enqueue("a", "f", 1, 5, {{"ackRequired", true}});
  auto overlap = enqueue("b", "f", 4, 9, {{"ackRequired", true}});
  ASSERT_EQ(overlap["result"]["warningTransitions"].size(), 1u);
  EXPECT_EQ(overlap["result"]["warningTransitions"][0]["baselineLines"], json::Value({4, 5}));
  auto cleared = s_.call("roomClearRegion", {{"databaseUrl", db_.url}, {"roomKey", "A:R:main"}, {"clientId", "b"},
                                          {"filePath", "f"}, {"nowMs", kT + 10}});
  EXPECT_EQ(cleared["result"]["warningTransitions"][0]["status"], "resolved");
  ASSERT_EQ(regionActions(cleared["result"]), (std::vector<std::string>{"deliver:a:region_clear_broadcast"}));
  // The clear is a versioned operation like an update: the two updates took 1 and 2, so it takes
  // 3.
  EXPECT_EQ(cleared["result"]["actions"][0]["payload"]["version"], 3);
  auto noUrl = s_.call("roomClearRegion", {{"roomKey", "A:R:main"}, {"clientId", "b"}, {"filePath", "f"}});
  EXPECT_EQ(errorData(noUrl), "database URL is required for region clear");
  // This call changes the in-memory state and needs no database URL, unlike roomClearRegion above.
  // The region and its warning are gone by now, so there are no transitions and the result is an
  // empty object.
  auto none = s_.call("clearRegionState", {{"roomKey", "A:R:main"}, {"clientId", "b"}, {"filePath", "f"}});
  EXPECT_EQ(none["result"], json::Value::object());
  auto resolved = s_.call("resolveRegionWarnings", {{"roomKey", "A:R:main"}, {"filePath", " \t"}, {"clientId", "a"}});
  EXPECT_EQ(resolved["result"], json::Value::object());
  // The result member must be present with the value null. A client reading the reply can then
  // tell success without a value from an error.
  auto direct = s_.call("replaceClientRegionSnapshot", {{"roomKey", "A:R:main"}, {"clientId", "z"}, {"files", json::Value::array()}});
  EXPECT_TRUE(direct.contains("result") && direct["result"].is_null()) << direct.dump();
  EXPECT_FALSE(direct.contains("error"));
}

TEST_P(RegionHandlers, SnapshotsClearWhatTheyLackAndAreCheckedWhole) {
  join("a");
  join("b");
  enqueue("a", "A", 1, 1, {{"ackRequired", true}});
  enqueue("a", "B", 1, 1, {{"ackRequired", true}});
  json::Value files = json::Value::array({
      {{"filePath", "C"}, {"ranges", {{{"start", 2}, {"end", 2}}}}},
      {{"filePath", " B"}, {"ranges", {{{"start", 1}, {"end", 1}}}}},
      {{"filePath", "B"}, {"ranges", {{{"start", 3}, {"end", 3}}}}, {"updatedAtMs", kT + 999}},
      {{"filePath", "  "}, {"ranges", json::Value::array()}},
  });
  // One file without ranges refuses the whole snapshot. Had it been applied in part, A would
  // already be cleared and the valid snapshot below could not announce that clear.
  auto bad = s_.call("roomReplaceClientRegionSnapshot",
                  {{"databaseUrl", db_.url}, {"roomKey", "A:R:main"}, {"clientId", "a"}, {"nowMs", kT},
                   {"files", json::Value::array({{{"filePath", "D"}, {"ranges", json::Value::array()}}})}});
  EXPECT_EQ(errorData(bad), "at least one range is required");
  auto ok = s_.call("roomReplaceClientRegionSnapshot",
                 {{"databaseUrl", db_.url}, {"roomKey", "A:R:main"}, {"clientId", "a"}, {"nowMs", kT}, {"files", files}});
  ASSERT_TRUE(ok.contains("result")) << ok.dump();
  // The clear for the missing file comes first, then the updates in path order, although C was
  // listed before B.
  EXPECT_EQ(regionActions(ok["result"]),
            (std::vector<std::string>{"deliver:b:region_clear_broadcast", "deliver:b:region_broadcast",
                                      "deliver:b:region_broadcast"}));
  EXPECT_EQ(ok["result"]["actions"][0]["payload"]["filePath"], "A");
  EXPECT_EQ(ok["result"]["actions"][1]["payload"]["filePath"], "B");
  // B brings its own updatedAtMs, which takes precedence over the call's nowMs.
  EXPECT_EQ(ok["result"]["actions"][1]["payload"]["timestamp"], kT + 999);
  EXPECT_EQ(ok["result"]["actions"][1]["payload"]["ranges"][0]["start"], 3);
  EXPECT_EQ(ok["result"]["actions"][2]["payload"]["filePath"], "C");
  auto noUrl = s_.call("roomReplaceClientRegionSnapshot", {{"roomKey", "A:R:main"}, {"clientId", "a"}, {"files", files}});
  EXPECT_EQ(errorData(noUrl), "database URL is required for snapshot replace");
  // A blank database URL is named first, whatever else is wrong with the snapshot.
  const json::Value rangeless = json::Value::array({{{"filePath", "D"}, {"ranges", json::Value::array()}}});
  // The three pairs are a complete one, one with a blank room and one with a blank client. The
  // files are invalid in each case too, so the same message shows that the URL is checked before
  // the rest.
  for (const auto& [room, client] : std::vector<std::pair<std::string, std::string>>{
           {"A:R:main", "a"}, {" ", "a"}, {"A:R:main", ""}}) {
    auto blank = s_.call("roomReplaceClientRegionSnapshot",
                      {{"databaseUrl", " "}, {"roomKey", room}, {"clientId", client}, {"files", rangeless}});
    EXPECT_EQ(errorData(blank), "database URL is required for snapshot replace") << room << "/" << client;
  }
}

TEST_P(RegionHandlers, MirrorRoomsAreInvalidatedByBranchRules) {
  // One member joins each room, so there is someone to notify wherever an invalidation applies.
  for (const char* room : {"A:R:main", "A:R:zenk/task-1", "A:R:zenk/task-1/impl-2", "A:R:feature"}) {
    join(std::string("m-") + room, room);
  }
  // The update is acknowledged so that its actions are in the answer. The rooms are read in the
  // order of those actions, and the lists below depend on it.
  auto invalidated = [&](const std::string& room) {
    auto r = enqueue("writer", "f", 1, 1, {{"ackRequired", true}}, room);
    std::vector<std::string> rooms;
    for (const auto& a : r["result"]["actions"]) {
      if (a["payload"]["type"] == "room_projection_invalidated") rooms.push_back(a["roomKey"].get<std::string>());
    }
    return rooms;
  };
  // A change in main reaches the task room but neither the implementation room under it nor the
  // feature room.
  EXPECT_EQ(invalidated("A:R:main"), (std::vector<std::string>{"A:R:zenk/task-1"}));
  // A change in the implementation room reaches the three other rooms and not its own.
  EXPECT_EQ(invalidated("A:R:zenk/task-1/impl-2"),
            (std::vector<std::string>{"A:R:feature", "A:R:main", "A:R:zenk/task-1"}));
  EXPECT_TRUE(invalidated("A:R:feature").empty());
  // A room key without a branch part invalidates nothing.
  EXPECT_TRUE(invalidated("A:R").empty());
}

TEST_P(RegionHandlers, APollThatClosesATransportSendsItsRegionsFirstAndLeaveFlushes) {
  join("a");
  join("b");
  enqueue("a", "f", 1, 1);
  s_.call("roomScheduleDisconnectCleanup", {{"clientId", "a"}, {"reason", "gone"}, {"nowUnixMs", kT}});
  // The poll happens at kT, when the update from a is not yet due by its 50 ms delay. Closing the
  // transport sends it early and ahead of the close, so the region is not lost with its author.
  auto poll = s_.call("roomPoll", {{"databaseUrl", db_.url}, {"nowUnixMs", kT}});
  EXPECT_EQ(regionActions(poll["result"]),
            (std::vector<std::string>{"deliver:b:region_broadcast", "close_transport:a"}));
  enqueue("b", "g", 1, 1);
  auto left = s_.call("roomLeave", {{"databaseUrl", db_.url}, {"clientId", "b"}, {"nowUnixMs", kT}});
  EXPECT_EQ(left["result"]["left"], true);
  // An empty answer here means that the buffer no longer holds anything for b, even though no
  // flush was asked for in between.
  auto after = s_.call("roomFlushBufferedRegions", {{"databaseUrl", db_.url}, {"clientId", "b"}, {"nowMs", kT}});
  EXPECT_EQ(after["result"]["actions"], json::Value::array());  // the leave took b's update out
}

INSTANTIATE_TEST_SUITE_P(Engines, RegionHandlers, ::testing::ValuesIn(kAllBackends), BackendParamName());

TEST(RegionTaskDaemon, AFailedPersistenceKeepsTheUpdateForTheNextFlush) {
  ScratchDir dir;
  Daemon d;
  d.call(1, "events.subscribe", json::Value{{"topics", {"daemon.logs", "room.runtime"}}});
  d.call(2, "roomJoin", json::Value{{"clientId", "a"}, {"roomKey", "A:R:main"}, {"transportId", "ta"}, {"nowUnixMs", kT}});
  d.call(3, "roomJoin", json::Value{{"clientId", "b"}, {"roomKey", "A:R:main"}, {"transportId", "tb"}, {"nowUnixMs", kT}});
  // SQLite does not create missing folders, so opening this path fails until the folder is made
  // further down.
  const std::string bad = dir.path() + "/missing/dir/c.db";
  // Due at once for the task (its time lies in the past), persisted on a URL that fails.
  d.call(4, "roomEnqueueRegionUpdate", json::Value{{"databaseUrl", bad}, {"roomKey", "A:R:main"}, {"clientId", "a"},
                                                   {"filePath", "f"}, {"ranges", {{{"start", 1}, {"end", 1}}}},
                                                   {"nowMs", 1000}});
  // The cycle runs on the daemon's own schedule, so the test waits for the log message, for 20
  // seconds at most, instead of sleeping for a fixed time.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool failed = false;
  while (!failed && std::chrono::steady_clock::now() < guard) {
    // Notices may have been collected while the replies above were read, so the collected ones are
    // searched before the next line is awaited.
    for (const auto& n : d.notifications()) {
      if (n["params"]["topic"] == "daemon.logs" && n["params"]["payload"]["message"] == "room runtime cycle failed") failed = true;
    }
    // A line with a method member is a notification and is kept for the next round of the search.
    // If nothing arrives within 300 ms the loop goes round again and checks the time limit.
    if (auto line = d.readJson(std::chrono::milliseconds(300)); line && line->contains("method")) d.notifications().push_back(*line);
  }
  ASSERT_TRUE(failed);
  d.call(5, "events.subscribe", json::Value{{"topics", json::Value::array()}});
  // Once its own database can be made, the next flush writes it there, whichever
  // database the flush names.
  ASSERT_TRUE(std::filesystem::create_directories(dir.path() + "/missing/dir"));
  auto flushed = d.call(6, "roomFlushBufferedRegions", json::Value{{"databaseUrl", dir.path() + "/c.db"}, {"clientId", "a"}});
  ASSERT_TRUE(flushed.has_value());
  bool delivered = false;
  // The answer may hold other actions as well, so the broadcast is looked for among all of them
  // instead of at a fixed place.
  for (const auto& a : (*flushed)["result"]["actions"]) delivered |= a["payload"]["type"] == "region_broadcast";
  EXPECT_TRUE(delivered) << flushed->dump();
}

}  // namespace
}  // namespace rerev::testing

namespace rerev::testing {
namespace {

TEST(RegionFlushDaemon, AFlushThatFailsKeepsItsUpdatesBuffered) {
  ScratchDir dir;
  Daemon d({.env = {{"ZENK_SERVER_PING_ENABLED", "off"}}});
  d.call(1, "roomJoin", json::Value{{"clientId", "a"}, {"roomKey", "A:R:main"}, {"transportId", "ta"}, {"nowUnixMs", kT}});
  d.call(2, "roomJoin", json::Value{{"clientId", "b"}, {"roomKey", "A:R:main"}, {"transportId", "tb"}, {"nowUnixMs", kT}});
  // Held for a database that cannot be opened yet (its folder is missing).
  const std::string url = dir.file("later/c.db");
  d.call(3, "roomEnqueueRegionUpdate", json::Value{{"databaseUrl", url}, {"roomKey", "A:R:main"}, {"clientId", "a"},
                                                   {"filePath", "f"}, {"ranges", {{{"start", 1}, {"end", 1}}}},
                                                   {"nowMs", kT}});
  // The flush names a blank URL, so the error can only come from opening the update's own
  // database.
  auto failed = d.call(4, "roomFlushBufferedRegions", json::Value{{"databaseUrl", "  "}, {"clientId", "a"}});
  EXPECT_EQ(errorData(*failed), "unable to open database file");
  // Leaving flushes the client's updates first, so it fails with the same error. The update has to
  // survive this failure as well as the one before.
  auto left = d.call(5, "roomLeave", json::Value{{"clientId", "a"}, {"nowUnixMs", kT}});
  EXPECT_EQ(errorData(*left), "unable to open database file");
  ASSERT_TRUE(std::filesystem::create_directories(dir.file("later")));
  // The flush names c.db in the scratch folder, while the update belongs to later/c.db, which can
  // be opened now. One action means one delivery, to b, with no copy left over from the failed
  // attempts.
  auto flushed = d.call(6, "roomFlushBufferedRegions", json::Value{{"databaseUrl", dir.file("c.db")}, {"clientId", "a"}});
  ASSERT_EQ((*flushed)["result"]["actions"].size(), 1u) << flushed->dump();
  EXPECT_EQ((*flushed)["result"]["actions"][0]["payload"]["type"], "region_broadcast");
}

// The request thread and the task persist at once; every operation still gets a version
// of its own.
TEST(RegionFlushDaemon, VersionsStayDistinctWhenTheTaskAndRequestsPersistTogether) {
  ScratchDir dir;
  const std::string url = dir.file("c.db");
  // The task and the calls share one database through this URL, so the versions they take come
  // from the same room log.
  Daemon d({.env = {{"ZENK_SERVER_PING_ENABLED", "off"}, {"ZENK_DATABASE_URL", url}}});
  d.call(1, "roomJoin", json::Value{{"clientId", "a"}, {"roomKey", "A:R:main"}, {"transportId", "ta"}, {"nowUnixMs", kT}});
  constexpr int kEach = 40;
  // Request ids run from 10 to 89, even for the task's updates and odd for the acknowledged ones,
  // so no two of these calls share an id. Each round adds one update on either path, which gives
  // 80 operations.
  for (int i = 0; i < kEach; ++i) {
    // Due at once for the task, which persists it on its own thread.
    d.call(10 + 2 * i, "roomEnqueueRegionUpdate",
           json::Value{{"databaseUrl", url}, {"roomKey", "A:R:main"}, {"clientId", "a"},
                       {"filePath", "task-" + std::to_string(i)}, {"ranges", {{{"start", 1}, {"end", 1}}}}, {"nowMs", 1000}});
    // Persisted within the call on the reading thread.
    d.call(11 + 2 * i, "roomEnqueueRegionUpdate",
           json::Value{{"databaseUrl", url}, {"roomKey", "A:R:main"}, {"clientId", "a"}, {"ackRequired", true},
                       {"filePath", "call-" + std::to_string(i)}, {"ranges", {{{"start", 1}, {"end", 1}}}}, {"nowMs", kT}});
  }
  // Whatever the task has not taken yet goes now; then every operation is in the log.
  d.call(500, "roomFlushBufferedRegions", json::Value{{"databaseUrl", url}, {"nowMs", kT}});
  std::set<int64_t> versions;
  // The task may still be writing when the flush returns, so the log is read again until the 80
  // operations are there or 20 seconds have passed.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < guard) {
    auto c = d.call(501, "roomCatchUp", json::Value{{"databaseUrl", url}, {"clientId", "a"}, {"sinceVersion", 0}, {"nowUnixMs", kT}});
    versions.clear();
    size_t ops = 0;
    for (const auto& op : (*c)["result"]["actions"][0]["payload"]["operations"]) {
      versions.insert(op["version"].get<int64_t>());
      ++ops;
    }
    ASSERT_EQ(versions.size(), ops);  // no version given twice
    if (ops == 2 * kEach) break;
  }
  // 80 distinct versions with 1 as the smallest and 80 as the largest leave no room for a gap.
  EXPECT_EQ(versions.size(), static_cast<size_t>(2 * kEach));
  EXPECT_EQ(*versions.begin(), 1);
  EXPECT_EQ(*versions.rbegin(), 2 * kEach);
}

// A change is written whole or not at all: when one of its writes fails, neither its
// logged operation nor its region row stays behind, so the update sent again once the
// write can succeed takes the next version of the room, not the one after it.
TEST(RegionHandlersSqlite, AChangeWhoseWriteFailsLeavesNothingBehind) {
  BackendDatabase db;
  REREV_BACKEND_DATABASE(db, Backend::kSqlite);
  DaemonSession s;
  // ackRequired puts the write inside the call, so a failing write shows up in its answer instead
  // of in a later flush.
  auto update = [&](const std::string& file, int64_t end) {
    return s.call("roomEnqueueRegionUpdate", {{"databaseUrl", db.url},
                                              {"roomKey", "A:R:main"},
                                              {"clientId", "a"},
                                              {"filePath", file},
                                              {"ranges", {{{"start", 1}, {"end", end}}}},
                                              {"nowMs", kT},
                                              {"ackRequired", true}});
  };
  // A second connection next to the daemon's, used to read the rows that were really committed.
  auto h = db::open(Context::background(), db.url);
  ASSERT_TRUE(h) << h.error().text();
  auto count = [&](const std::string& table) {
    auto row =
        (*h)->db().queryRow(Context::background(), "SELECT COUNT(*) FROM " + table + " WHERE file_path = 'boom.ts'");
    EXPECT_TRUE(row) << row.error().text();
    // A failed query gives -1, so it cannot pass for an empty table in the checks for 0 below.
    return row ? (*row)[0].intOr(-1) : -1;
  };

  ASSERT_TRUE(update("first.ts", 2).contains("result"));  // version 1, and every table made
  ASSERT_TRUE(
      db.sql("CREATE TRIGGER fail_projection BEFORE INSERT ON zenk_context_file_projection "
             "WHEN NEW.file_path = 'boom.ts' BEGIN SELECT RAISE(ABORT, 'injected projection failure'); END"));
  // RAISE(ABORT) undoes the failing statement but leaves earlier statements of the transaction in
  // place. Rows the change had already written disappear only when the whole transaction is rolled
  // back, and the two counts of 0 check exactly that.
  auto failed = update("boom.ts", 2);
  ASSERT_TRUE(failed.contains("error")) << failed.dump();
  EXPECT_NE(failed["error"].dump().find("injected projection failure"), std::string::npos) << failed.dump();
  EXPECT_EQ(count("revision_log"), 0);
  EXPECT_EQ(count("regions"), 0);

  ASSERT_TRUE(db.sql("DROP TRIGGER fail_projection"));
  auto again = update("boom.ts", 3);
  ASSERT_TRUE(again.contains("result")) << again.dump();
  auto version =
      (*h)->db().queryRow(Context::background(), "SELECT version FROM revision_log WHERE file_path = 'boom.ts'");
  ASSERT_TRUE(version) << version.error().text();
  // first.ts took version 1. A version used up by the failed attempt would make this 3.
  EXPECT_EQ((*version)[0].intOr(), 2);
  EXPECT_EQ(count("regions"), 1);
}

// What an update writes keeps its bytes, key order included: the logged operation's data
// and the region row's lists on SQLite, and the typed ranges its broadcast carries. On the
// context plane, where the server keeps JSON in its own form, the logged data and the
// context command's payload keep their members and values.
TEST(RegionRowsOfAnUpdate, KeepTheirBytes) {
  const std::string typed =
      R"([{"anchorBaselineAfter":5,"anchorBaselineBefore":3,"anchorContextHash":"2a95c54d6766","baselineEnd":5,)"
      R"("baselineStart":3,"changeKind":"edit","currentEnd":0,"currentStart":0,"markerId":"1625eb3a2b19c2f2f9ef2b65",)"
      R"("markerRev":4102444800000,"orderKey":3005000},{"anchorBaselineAfter":8,"anchorBaselineBefore":8,)"
      R"("anchorContextHash":"4de67b0235b4","baselineEnd":8,"baselineStart":8,"changeKind":"edit","currentEnd":0,)"
      R"("currentStart":0,"markerId":"025b2e148668eb9a0fd95662","markerRev":4102444800001,"orderKey":8008001}])";
  const std::string content = R"([{"content":"x := 1\n","end":5,"start":3}])";
  // Text values appear trimmed, and the null entry of the authorship list is gone. The symbol is
  // not part of the logged data, while the command payload below does carry it.
  const std::string logged = R"({"authorship":[{"lines":2,"who":"alice"}],"baselineCommit":"abc","content":)" +
                             content + R"(,"ranges":[{"end":5,"start":3},{"end":9,"start":9}],"rangesWithTypes":)" +
                             typed + R"(,"regionUpdateId":"u-1","sourceBranch":"main","taskId":"t1"})";
  const json::Value payload =
      jsonLiteral(R"({"baselineCommit":"abc","filePath":"src/a.go","ranges":[{"end":5,"start":3},{"end":9,"start":9}],)"
                  R"("regionUpdateId":"u-1","symbol":"parse","taskId":"t1","version":1})");

  // SQLite returns the stored text as it was written, so bytes can be compared there. The context
  // plane is compared by value.
  for (Backend backend : {Backend::kSqlite, Backend::kPostgresContext}) {
    SCOPED_TRACE(backendName(backend));
    BackendDatabase db;
    REREV_BACKEND_DATABASE(db, backend);
    ASSERT_TRUE(addRepo(db, "A", "R"));
    DaemonSession s;
    s.call("roomJoin", {{"clientId", "a"},
                        {"roomKey", "A:R:main"},
                        {"transportId", "t-a"},
                        {"nowUnixMs", kT},
                        {"githubUsername", "alice"}});
    s.call("roomJoin", {{"clientId", "b"}, {"roomKey", "A:R:main"}, {"transportId", "t-b"}, {"nowUnixMs", kT}});
    // The raw answer is kept because parsing it would lose the member order and formatting that
    // are being checked.
    const std::string line = s.rawLine(
        "roomEnqueueRegionUpdate",
        jsonLiteral(R"({"databaseUrl":)" + json::Value(db.url).dump() + R"(,"roomKey":"A:R:main","clientId":"a",
          "filePath":"src/a.go","ranges":[{"start":3,"end":5},{"start":9,"end":9}],"symbol":" parse ",
          "content":[{"start":3,"end":5,"content":"x := 1\n"}],
          "rangesWithTypes":[{"start":3,"end":5,"changeKind":"edit"},
                             {"start":9,"end":9,"changeKind":"insert","baselineStart":8,"baselineEnd":8}],
          "authorship":[{"who":"alice","lines":2},null],"taskId":" t1 ","baselineCommit":" abc ",
          "regionUpdateId":" u-1 ","nowMs":4102444800000,"ackRequired":true})"));
    // The search text goes on into the next member, so the check also fixes where the typed ranges
    // stand in the broadcast.
    EXPECT_NE(line.find(R"("rangesWithTypes":)" + typed + R"(,"repoName":"R")"), std::string::npos) << line;

    auto h = db::open(Context::background(), db.url);
    ASSERT_TRUE(h) << h.error().text();
    // Returns the first column of the first row. A single update was sent to this database, so the
    // queries without a filter still name one row.
    auto text = [&](const std::string& query) {
      auto row = (*h)->db().queryRow(Context::background(), query);
      EXPECT_TRUE(row) << query << ": " << row.error().text();
      return row ? (*row)[0].textOr() : std::string();
    };
    if (backend == Backend::kSqlite) {
      EXPECT_EQ(text("SELECT operation_data FROM revision_log"), logged);
      EXPECT_EQ(text("SELECT ranges_with_types_json FROM regions"), typed);
      EXPECT_EQ(text("SELECT content_json FROM regions"), content);
    } else {
      // Both sides are parsed before they are compared, so member order and spacing do not count,
      // but a missing or changed value does.
      EXPECT_EQ(jsonLiteral(text("SELECT operation_data::text FROM public.zenk_context_room_operations")),
                jsonLiteral(logged));
      EXPECT_EQ(jsonLiteral(text("SELECT payload::text FROM public.zenk_context_commands "
                                 "WHERE command_type = 'region_update_applied'")),
                payload);
    }
  }
}

}  // namespace
}  // namespace rerev::testing
