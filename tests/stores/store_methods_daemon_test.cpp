// The store families as the host meets them: JSON-RPC lines to the daemon process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/db_backends.h"
#include "support/harness.h"

namespace rerev {
namespace {

TEST(StoreMethodsDaemon, AnswersCarryResultsNullsAndErrors) {
  testing::ScratchDir dir;
  const std::string url = dir.file("collab.sqlite3");
  testing::Daemon daemon;

  auto digest = daemon.call(1, "getRoomProjectionDigest", json::Value{{"databaseUrl", url}, {"roomKey", "a:b:c"}});
  ASSERT_TRUE(digest);
  ASSERT_TRUE(digest->contains("result")) << digest->dump();
  EXPECT_TRUE((*digest)["result"].is_null());

  auto id = daemon.call(2, "trackRealtimeConflict",
                        json::Value{{"databaseUrl", url},
                                    {"roomKey", "a:b:c"},
                                    {"filePath", "f.ts"},
                                    {"clientId1", "x"},
                                    {"clientId2", "y"}});
  ASSERT_TRUE(id);
  EXPECT_EQ((*id)["result"], 1) << id->dump();

  auto rows = daemon.call(3, "listUserMarkers", json::Value{{"databaseUrl", url}, {"userId", "u"}, {"repoId", "r"}});
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)["result"], json::Value({{"rows", json::Value::array()}})) << rows->dump();

  auto failed = daemon.call(4, "upsertUserMarker", json::Value{{"databaseUrl", url}, {"repoId", "r"}});
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["error"]["code"], -32603) << failed->dump();
  EXPECT_EQ((*failed)["error"]["data"], "userId is required");

  auto noUrl = daemon.call(5, "persistedRoomSummary", json::Value::object());
  ASSERT_TRUE(noUrl);
  EXPECT_EQ((*noUrl)["error"]["data"], "database URL is required") << noUrl->dump();
}

}  // namespace
}  // namespace rerev
