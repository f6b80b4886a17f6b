// The room methods and the room-runtime task through the real binary. Times are far in
// the future (2100) so that the task finds nothing due at the real time and the test's
// own polls decide; tests that watch the task match its notifications by content.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "support/harness.h"
#include "rooms/room_test_time.h"

namespace rerev::testing {
namespace {

json::Value join(Daemon& d, const std::string& client, const std::string& transport, int64_t at,
                 const std::string& room = "A:R:main") {
  auto a = d.call(client, "roomJoin",
                  json::Value{{"clientId", client}, {"roomKey", room}, {"transportId", transport}, {"nowUnixMs", at}});
  EXPECT_TRUE(a.has_value());
  return a ? *a : json::Value();
}

std::vector<std::string> kinds(const json::Value& result) {
  std::vector<std::string> out;
  if (!result["actions"].is_array()) return out;
  for (const auto& a : result["actions"]) {
    std::string k = a["kind"].get<std::string>() + ":" + a.value("clientId", std::string());
    if (a.contains("payload") && a["payload"].contains("type")) k += ":" + a["payload"]["type"].get<std::string>();
    out.push_back(k);
  }
  return out;
}

TEST(RoomMethods, JoinAppendsTheRoomViewDeliveryEveryTime) {
  Daemon d;
  auto first = join(d, "a", "ta", kT);
  EXPECT_EQ(kinds(first["result"]), (std::vector<std::string>{"deliver:a:active_regions"}));
  EXPECT_EQ(first["result"]["actions"][0]["payload"]["projectionSource"], "A:R:main:projection_error");
  EXPECT_EQ(first["result"]["joined"], true);
  auto second = join(d, "b", "tb", kT);
  EXPECT_EQ(kinds(second["result"]), (std::vector<std::string>{"deliver:a:room_update", "deliver:b:active_regions"}));
  auto refresh = join(d, "b", "tb", kT + 1);
  EXPECT_EQ(kinds(refresh["result"]), (std::vector<std::string>{"deliver:b:active_regions"}));
  auto blank = join(d, "c", "", kT);
  EXPECT_EQ(kinds(blank["result"]), (std::vector<std::string>{"deliver:a:room_update", "deliver:b:room_update"}));

  auto noClient = d.call(9, "roomJoin", json::Value{{"roomKey", "A:R:main"}});
  EXPECT_EQ(errorData(*noClient), "clientId is required");
  EXPECT_EQ((*noClient)["error"]["code"], -32603);
  auto noRoom = d.call(9, "roomJoin", json::Value{{"clientId", "x"}});
  EXPECT_EQ(errorData(*noRoom), "roomKey is required");
  auto badType = d.call(9, "roomJoin", json::Value{{"clientId", 5}});
  EXPECT_EQ(errorData(*badType), "clientId: expected a string, found a number");
}

TEST(RoomMethods, SnapshotRequestsAndCatchUp) {
  Daemon d;
  for (const char* name : {"roomActiveRegionsSnapshot", "roomMarkerSyncSnapshot", "roomCatchUp"}) {
    auto none = d.call(1, name, json::Value{{"clientId", "ghost"}, {"nowUnixMs", kT}});
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE((*none)["result"]["actions"].is_null()) << name;
  }
  join(d, "a", "ta", kT, "A:R:zeta");
  join(d, "a", "ta2", kT, "A:R:alpha");
  auto active = d.call(2, "roomActiveRegionsSnapshot", json::Value{{"clientId", "a"}, {"nowUnixMs", kT + 5}});
  EXPECT_EQ(kinds((*active)["result"]), (std::vector<std::string>{"deliver:a:active_regions"}));
  EXPECT_EQ((*active)["result"]["actions"][0]["roomKey"], "A:R:alpha");  // the smallest room key
  EXPECT_EQ((*active)["result"]["actions"][0]["transportId"], "ta2");
  auto sync = d.call(3, "roomMarkerSyncSnapshot", json::Value{{"clientId", "a"}, {"nowUnixMs", kT + 5}});
  EXPECT_EQ(kinds((*sync)["result"]), (std::vector<std::string>{"deliver:a:marker_sync_response"}));
  auto catchUp = d.call(4, "roomCatchUp", json::Value{{"clientId", "a"}, {"sinceVersion", 0}, {"nowUnixMs", kT + 5}});
  EXPECT_EQ(kinds((*catchUp)["result"]), (std::vector<std::string>{"deliver:a:catch_up_response"}));
  auto session = d.call(5, "roomGetClientSession", json::Value{{"clientId", "a"}, {"roomKey", "A:R:zeta"}});
  EXPECT_EQ((*session)["result"]["session"]["lastActivityUnixMs"], kT + 5);  // the touch reached every room

  join(d, "blank", "", kT, "A:R:b");
  auto blankCatchUp = d.call(6, "roomCatchUp", json::Value{{"clientId", "blank"}, {"sinceVersion", 0}, {"nowUnixMs", kT}});
  EXPECT_EQ(kinds((*blankCatchUp)["result"]), (std::vector<std::string>{"deliver:blank:catch_up_response"}));
  auto blankSnap = d.call(7, "roomActiveRegionsSnapshot", json::Value{{"clientId", "blank"}, {"nowUnixMs", kT}});
  EXPECT_TRUE((*blankSnap)["result"]["actions"].is_null());
}

TEST(RoomMethods, PresenceCleanupsAndPollsAtFarFutureTimes) {
  Daemon d;
  join(d, "a", "ta", kT);
  join(d, "b", "tb", kT);
  auto dispatched = d.call(1, "roomDispatch", json::Value{{"roomKey", "A:R:main"}, {"excludeClientId", "a"},
                                                          {"payload", {{"type", "note"}, {"n", 1}}}});
  EXPECT_EQ(kinds((*dispatched)["result"]), (std::vector<std::string>{"deliver:b:note"}));
  auto unknownRoom = d.call(2, "roomDispatch", json::Value{{"roomKey", "nope"}, {"payload", {{"type", "x"}}}});
  EXPECT_TRUE((*unknownRoom)["result"]["actions"].is_null());

  auto ping = d.call(3, "roomPoll", json::Value{{"nowUnixMs", kT + 15000}});
  EXPECT_EQ(kinds((*ping)["result"]), (std::vector<std::string>{"send_ping:a:ping", "send_ping:b:ping"}));
  EXPECT_EQ((*ping)["result"]["stats"]["nextWakeDelayMs"], 120000);
  d.call(4, "roomRecordPong", json::Value{{"clientId", "b"}, {"nowUnixMs", kT + 16000}});
  auto timedOut = d.call(5, "roomPoll", json::Value{{"nowUnixMs", kT + 135000}});
  EXPECT_EQ(kinds((*timedOut)["result"]),
            (std::vector<std::string>{"deliver:b:room_update", "close_transport:a", "send_ping:b:ping"}));

  auto sched = d.call(6, "roomScheduleDisconnectCleanup",
                      json::Value{{"clientId", "b"}, {"reason", "bye"}, {"delayMs", 0}, {"roomCleanupDelayMs", 1},
                                  {"nowUnixMs", kT + 135000}});
  EXPECT_EQ((*sched)["result"]["stats"]["disconnectCleanupScheduled"], 1);
  auto fired = d.call(7, "roomPoll", json::Value{{"nowUnixMs", kT + 135000}});
  EXPECT_EQ(kinds((*fired)["result"]), (std::vector<std::string>{"close_transport:b"}));
  EXPECT_EQ((*fired)["result"]["actions"][0]["reason"], "bye");
  EXPECT_EQ((*fired)["result"]["stats"]["pendingRoomCleanupTasks"], 1);
  auto deleted = d.call(8, "roomPoll", json::Value{{"nowUnixMs", kT + 135001}});
  EXPECT_EQ((*deleted)["result"]["actions"], json::parse(R"([{"kind":"room_deleted","roomKey":"A:R:main"}])").value());
  EXPECT_EQ((*deleted)["result"]["stats"]["nextWakeDelayMs"], -1);

  auto cancelled = d.call(9, "roomCancelCleanup", json::Value{{"roomKey", "none"}});
  EXPECT_TRUE((*cancelled)["result"]["actions"].is_null());
  auto left = d.call(10, "roomLeave", json::Value{{"clientId", "ghost"}});
  EXPECT_EQ((*left)["result"]["left"], true);
  EXPECT_TRUE((*left)["result"]["actions"].is_null());
  auto noId = d.call(11, "roomLeave", json::Value::object());
  EXPECT_EQ(errorData(*noId), "clientId is required");
}

TEST(RoomMethods, QueriesAndControlIgnoreBadParamsWhereTheyReadNone) {
  Daemon d;
  for (const char* name : {"roomSnapshot", "roomDebugSnapshot", "roomReset", "roomStopBackplane"}) {
    auto a = d.writeLine(R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(name) + R"(","params":"junk"})");
    ASSERT_TRUE(a);
    auto answer = d.readAnswer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->contains("result")) << name << " " << answer->dump();
  }
  auto snap = d.call(2, "roomSnapshot");
  EXPECT_EQ((*snap)["result"]["snapshot"].dump(),
            R"({"clientAuthStates":{},"clientGithubUsers":{},"clientRooms":{},"connectionMetrics":{},"rooms":{},"sessions":{}})");
  EXPECT_EQ((*snap)["result"]["stats"]["nextWakeDelayMs"], -1);
  auto session = d.call(3, "roomGetClientSession", json::Value{{"clientId", "nobody"}});
  EXPECT_EQ((*session)["result"], (json::Value{{"session", json::Value::object()}}));
  auto rooms = d.call(4, "roomListRepoRooms", json::Value{{"authorTag", "A"}, {"repoName", "R"}});
  EXPECT_EQ((*rooms)["result"], (json::Value{{"rooms", json::Value::array()}}));
  auto start = d.call(5, "roomStartBackplane", json::Value{{"instanceId", "i-1"}});
  EXPECT_EQ((*start)["result"], (json::Value{{"enabled", false}, {"instanceId", "i-1"}}));
  auto stop = d.call(6, "roomStopBackplane");
  EXPECT_EQ((*stop)["result"], (json::Value{{"enabled", false}}));
  auto badTouch = d.call(7, "roomTouch", json::Value{{"clientId", "a"}, {"nowUnixMs", "soon"}});
  EXPECT_NE(errorData(*badTouch).find("nowUnixMs: expected a 64-bit integer, found a string"), std::string::npos)
      << errorData(*badTouch);
}

TEST(RoomMethods, StartBackplaneRefusesUnreadableRedisUrlsAndStaysWithoutOne) {
  Daemon d;
  const std::pair<const char*, const char*> cases[] = {
      {"localhost:6379", "invalid Redis URL: the scheme \"localhost\" is not redis, rediss or unix"},
      {"http://u:hunter2@h", "invalid Redis URL: the scheme \"http\" is not redis, rediss or unix"},
      {"redis://h/0/1", "invalid Redis URL: the path \"/0/1\" names more than a database number"},
      {"127.0.0.1:6379", "invalid Redis URL \"127.0.0.1:6379\": it has no scheme, and its first path segment holds a ':'"},
      {"redis://u:hunter2@127.0.0.1:abc", "invalid Redis URL \"redis://u:xxxxx@127.0.0.1:abc\": invalid port \":abc\" after the host"},
      {"unix://", "invalid Redis URL: the unix socket path is empty"},
      {"redis://127.0.0.1:99999", "cannot connect to 127.0.0.1:99999: invalid port"},
  };
  int id = 1;
  for (const auto& [url, text] : cases) {
    auto start = d.call(id++, "roomStartBackplane", json::Value{{"instanceId", "i-1"}, {"redisUrl", url}});
    EXPECT_EQ(errorData(*start), text) << url;
  }
  // Nothing listens on port 1: the connect's own words, and no backplane afterwards.
  auto refused = d.call(id++, "roomStartBackplane", json::Value{{"instanceId", "i-1"}, {"redisUrl", "redis://127.0.0.1:1"}});
  EXPECT_EQ(errorData(*refused), "cannot connect to 127.0.0.1:1: connection refused");
  auto snap = d.call(id++, "roomSnapshot");
  EXPECT_EQ((*snap)["result"]["stats"]["nextWakeDelayMs"], -1);
}

bool hasRuntimeNotification(Daemon& d, const std::string& kind, const std::string& reason) {
  for (const auto& n : d.notifications()) {
    if (n.value("method", "") != "events.publish" || n["params"]["topic"] != "room.runtime") continue;
    const auto& payload = n["params"]["payload"];
    if (payload["reason"] != reason) continue;
    for (const auto& a : payload["actions"]) {
      if (a["kind"] == kind) return true;
    }
  }
  return false;
}

// Waits (with a generous guard) until a matching notification has arrived.
bool awaitRuntimeNotification(Daemon& d, const std::string& kind, const std::string& reason) {
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!hasRuntimeNotification(d, kind, reason)) {
    if (std::chrono::steady_clock::now() > guard) return false;
    auto line = d.readJson(std::chrono::milliseconds(500));
    if (line && line->contains("method")) d.notifications().push_back(*line);
  }
  return true;
}

TEST(RoomRuntimeTaskDaemon, AWakingCallMakesTheTaskPingAnIdleSessionOnRoomRuntime) {
  Daemon d;
  d.call(1, "events.subscribe", json::Value{{"topics", {"room.runtime"}}});
  join(d, "a", "ta", 1000);  // long idle at the real time
  EXPECT_TRUE(awaitRuntimeNotification(d, "send_ping", "signal"));
}

TEST(RoomRuntimeTaskDaemon, TimedOutSessionsAreClosedByTheTimer) {
  Daemon d({.env = {{"ZENK_IDLE_PING_AFTER_SECONDS", "0"}, {"ZENK_CONNECTION_TIMEOUT_SECONDS", "0"}}});
  d.call(1, "events.subscribe", json::Value{{"topics", {"room.runtime"}}});
  join(d, "a", "ta", 0);
  EXPECT_TRUE(awaitRuntimeNotification(d, "close_transport", "timer"));
}

TEST(RoomRuntimeTaskDaemon, NothingIsPublishedUnsubscribedAndPollsDoNotWake) {
  Daemon d;
  join(d, "a", "ta", 1000);
  EXPECT_TRUE(d.quietFor(std::chrono::milliseconds(300)));
  d.call(2, "events.subscribe", json::Value{{"topics", {"room.runtime"}}});
  auto polled = d.call(3, "roomPoll", json::Value{{"nowUnixMs", kT}});
  ASSERT_TRUE(polled.has_value());
  EXPECT_TRUE(d.notifications().empty());
}

TEST(RoomRuntimeTaskDaemon, PingsOffLeaveNothingToWakeFor) {
  Daemon d({.env = {{"ZENK_SERVER_PING_ENABLED", "off"}}});
  auto a = join(d, "a", "ta", 1000);
  EXPECT_EQ(a["result"]["stats"]["nextWakeDelayMs"], -1);
}

TEST(RoomRuntimeTaskDaemon, ShutdownDoesNotWaitForTheTask) {
  Daemon d;
  join(d, "a", "ta", kT);
  auto a = d.call(1, "daemon.shutdown");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)["result"]["accepted"], true);
  EXPECT_EQ(d.wait(), 0);
}

}  // namespace
}  // namespace rerev::testing
