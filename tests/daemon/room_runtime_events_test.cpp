// The events of the room-runtime task as the host reads them: whole notification lines,
// their payloads written as mappings (keys in ascending byte order).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "support/harness.h"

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

}  // namespace
}  // namespace rerev::testing
