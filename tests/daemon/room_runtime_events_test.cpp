// The room-runtime task as the host sees it: its events as whole notification lines,
// their payloads written as mappings (keys in ascending byte order), and the database
// URL it persists buffered region updates with.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <string>

#include "support/harness.h"
#include "support/temp_dir.h"

namespace rerev::testing {
namespace {

// Reads lines until one holds `needle` (returned as read), or the guard runs out.
std::optional<std::string> awaitLineWith(Daemon& d, std::string_view needle) {
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < guard) {
    auto line = d.readLine(std::chrono::milliseconds(500));
    if (line && line->find(needle) != std::string::npos) return line;
  }
  return std::nullopt;
}

TEST(RoomRuntimeEvents, PayloadsAreWrittenWithSortedKeys) {
  struct Case {
    const char* name;
    std::vector<std::string> topics;
    json::Value call;  // {method, params} of the call that makes the task act
    const char* needle;
    const char* prefix;  // how the line begins
    std::vector<std::string> inside;
  };
  const Case cases[] = {
      {"actions of a signalled cycle",
       {"room.runtime"},
       {{"method", "roomJoin"},
        {"params", {{"clientId", "a"}, {"roomKey", "A:R:main"}, {"transportId", "ta"}, {"nowUnixMs", 1000}}}},
       R"("topic":"room.runtime")",
       R"({"jsonrpc":"2.0","protocolVersion":"1.0","method":"events.publish","params":{"topic":"room.runtime","payload":{"actions":[)",
       {R"(],"reason":"signal","stats":{)"}},
      {"a failed cycle",
       {"daemon.logs"},
       // Due at once for the task, which has no database URL to persist it with.
       {{"method", "roomEnqueueRegionUpdate"},
        {"params",
         {{"roomKey", "A:R:main"},
          {"clientId", "a"},
          {"filePath", "f"},
          {"ranges", {{{"start", 1}, {"end", 1}}}},
          {"nowMs", 1000}}}},
       "room runtime cycle failed",
       R"({"jsonrpc":"2.0","protocolVersion":"1.0","method":"events.publish","params":{"topic":"daemon.logs","payload":{"fields":{"error":"database URL is required for buffered region flush","reason":"signal"},"level":"warn","message":"room runtime cycle failed","method":"room.runtime"}}})",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon d({.unsetEnv = {"ZENK_DATABASE_URL"}});
    json::Value list = json::Value::array();
    for (const auto& t : c.topics) list.push_back(t);
    ASSERT_TRUE(d.call(1, "events.subscribe", json::Value{{"topics", list}}).has_value());
    ASSERT_TRUE(d.writeLine(Daemon::requestLine(2, c.call["method"].get<std::string>(), c.call["params"])));
    auto line = awaitLineWith(d, c.needle);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->rfind(c.prefix, 0), 0u) << *line;
    for (const auto& part : c.inside) EXPECT_NE(line->find(part), std::string::npos) << *line;
  }
}


// Whether a room.runtime notification delivers a region broadcast to `client`.
bool deliversRegionBroadcast(const json::Value& line, const std::string& client) {
  if (line.value("method", "") != "events.publish" || line["params"]["topic"] != "room.runtime") return false;
  for (const auto& a : line["params"]["payload"]["actions"]) {
    if (a.value("kind", "") == "deliver" && a.value("clientId", "") == client &&
        a["payload"].value("type", "") == "region_broadcast") {
      return true;
    }
  }
  return false;
}

TEST(RoomRuntimeEvents, TheTaskPersistsWithTheTrimmedUrlItWasLastGiven) {
  struct Case {
    const char* name;
    bool fromEnvironment;  // ZENK_DATABASE_URL, else a later call of another area
  };
  const Case cases[] = {{"the environment's URL", true}, {"a successful call's databaseUrl", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string url = dir.file("collab.db");
    DaemonOptions o;
    if (c.fromEnvironment) o.env["ZENK_DATABASE_URL"] = "  " + url + "\t";
    Daemon d(o);
    ASSERT_TRUE(d.call(1, "events.subscribe", json::Value{{"topics", {"room.runtime"}}}).has_value());
    for (const char* client : {"a", "b"}) {
      auto joined = d.call(client, "roomJoin",
                           json::Value{{"clientId", client}, {"roomKey", "A:R:main"}, {"transportId", std::string("t") + client},
                                       {"nowUnixMs", 4102444800000}});
      ASSERT_TRUE(joined.has_value());
    }
    // Due at once for the task; the call itself names no database.
    auto queued = d.call(2, "roomEnqueueRegionUpdate",
                         json::Value{{"roomKey", "A:R:main"}, {"clientId", "a"}, {"filePath", "f"},
                                     {"ranges", {{{"start", 1}, {"end", 1}}}}, {"nowMs", 1000}});
    ASSERT_TRUE(queued.has_value());
    ASSERT_FALSE(queued->contains("error")) << queued->dump();
    if (!c.fromEnvironment) {
      // A failing call's URL is not taken; a successful one of any area is, trimmed.
      auto failed = d.call(3, "roomJoin", json::Value{{"databaseUrl", dir.file("other.db")}});
      ASSERT_TRUE(failed.has_value());
      ASSERT_TRUE(failed->contains("error"));
      auto cleared = d.call(4, "clearAll", json::Value{{"databaseUrl", " " + url + " "}});
      ASSERT_TRUE(cleared.has_value());
      ASSERT_FALSE(cleared->contains("error")) << cleared->dump();
    }
    bool delivered = false;
    for (const auto& n : d.notifications()) delivered |= deliversRegionBroadcast(n, "b");
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!delivered && std::chrono::steady_clock::now() < guard) {
      if (auto line = d.readJson(std::chrono::milliseconds(500))) delivered = deliversRegionBroadcast(*line, "b");
    }
    ASSERT_TRUE(delivered);
    auto stored = d.call(5, "loadRoomRegions", json::Value{{"databaseUrl", url}, {"roomKey", "A:R:main"}});
    ASSERT_TRUE(stored.has_value());
    ASSERT_TRUE((*stored)["result"].is_array()) << stored->dump();
    EXPECT_EQ((*stored)["result"].size(), 1u) << stored->dump();
    EXPECT_FALSE(std::ifstream(dir.file("other.db")).good()) << "the failed call's database was opened";
  }
}

}  // namespace
}  // namespace rerev::testing
