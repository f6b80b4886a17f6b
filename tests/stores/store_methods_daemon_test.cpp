// The store methods as the host meets them: JSON-RPC lines to the daemon process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/daemon_session.h"
#include "support/db_backends.h"
#include "support/harness.h"

namespace rerev::stores {
namespace {

// The five calls share one daemon process and one scratch SQLite file, so later steps see what
// earlier ones stored.
TEST(StoreMethodsDaemon, AnswersCarryResultsNullsAndErrors) {
  testing::ScratchDir dir;
  const std::string url = dir.file("collab.sqlite3");
  testing::Daemon daemon;

  auto digest = daemon.call(1, "getRoomProjectionDigest", json::Value{{"databaseUrl", url}, {"roomKey", "a:b:c"}});
  ASSERT_TRUE(digest);
  // The key is looked for before its value is read: on a non-const nlohmann value, reading a
  // missing key inserts null, so an answer without a result would pass the null check alone.
  ASSERT_TRUE(digest->contains("result")) << digest->dump();
  EXPECT_TRUE((*digest)["result"].is_null());

  auto id = daemon.call(2, "trackRealtimeConflict",
                        json::Value{{"databaseUrl", url},
                                    {"roomKey", "a:b:c"},
                                    {"filePath", "f.ts"},
                                    {"clientId1", "x"},
                                    {"clientId2", "y"}});
  ASSERT_TRUE(id);
  // The file is new and this is the first conflict tracked in it, so its row id is 1.
  EXPECT_EQ((*id)["result"], 1) << id->dump();

  auto rows = daemon.call(3, "listUserMarkers", json::Value{{"databaseUrl", url}, {"userId", "u"}, {"repoId", "r"}});
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)["result"], json::Value({{"rows", json::Value::array()}})) << rows->dump();

  // filePath is missing here too, but the error names userId, the key that is checked first.
  auto failed = daemon.call(4, "upsertUserMarker", json::Value{{"databaseUrl", url}, {"repoId", "r"}});
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["error"]["code"], -32603) << failed->dump();
  EXPECT_EQ((*failed)["error"]["data"], "userId is required");

  auto noUrl = daemon.call(5, "persistedRoomSummary", json::Value::object());
  ASSERT_TRUE(noUrl);
  EXPECT_EQ((*noUrl)["error"]["data"], "database URL is required") << noUrl->dump();
}

// A list left out of an upsert comes back null, an empty one as [].
TEST(StoreMethodsDaemon, ListsLeftOutAnswerNullAndEmptyListsStayEmpty) {
  testing::ScratchDir dir;
  const std::string url = dir.file("collab.sqlite3");
  testing::DaemonSession daemon;
  // This puts the database URL into each params object below, so the calls leave it out.
  daemon.sendWithEveryCall("databaseUrl", url);
  auto call = [&](std::string_view method, const json::Value& params) { return daemon.result(method, params); };

  const json::Value user = {{"userId", "u"}, {"repoId", "r"}};
  json::Value upsert = user;
  upsert["filePath"] = "a.ts";
  EXPECT_EQ(call("upsertUserMarker", upsert), json::Value({{"ok", true}}));
  // The same value is changed and sent again, so ranges must be added only after a.ts has gone out
  // without them.
  upsert["filePath"] = "b.ts";
  upsert["ranges"] = json::Value::array();
  EXPECT_EQ(call("upsertUserMarker", upsert), json::Value({{"ok", true}}));
  json::Value rows = call("listUserMarkers", user)["rows"];
  // Rows come in path order: index 0 is a.ts, sent without ranges, and index 1 is b.ts, sent with
  // [].
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  ASSERT_TRUE(rows[0].contains("ranges")) << rows.dump();
  EXPECT_TRUE(rows[0]["ranges"].is_null()) << rows.dump();
  EXPECT_EQ(rows[1]["ranges"], json::Value::array()) << rows.dump();

  const json::Value region = {{"roomKey", "a:b:c"}, {"clientId", "c1"}};
  json::Value put = region;
  put["filePath"] = "a.ts";
  EXPECT_EQ(call("upsertRegion", put), json::Value({{"ok", true}}));
  put["filePath"] = "b.ts";
  put["ranges"] = json::Value::array();
  EXPECT_EQ(call("upsertRegion", put), json::Value({{"ok", true}}));
  json::Value regions = call("loadClientRegions", region);
  ASSERT_TRUE(regions.is_array()) << regions.dump();
  ASSERT_EQ(regions.size(), 2u) << regions.dump();
  // Regions are told apart by filePath, so the check does not depend on the order of the list:
  // a.ts expects null, b.ts [].
  for (const json::Value& r : regions) {
    ASSERT_TRUE(r.contains("ranges")) << r.dump();
    EXPECT_EQ(r["ranges"], r["filePath"] == "a.ts" ? json::Value() : json::Value::array()) << r.dump();
  }
}

}  // namespace
}  // namespace rerev::stores
