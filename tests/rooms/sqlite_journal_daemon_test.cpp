// The SQLite collaboration database through the daemon: a file gets the write-ahead log,
// and a database without a file keeps the mode SQLite gives it; with either, every
// acknowledged region update is persisted, broadcast and answered.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "common/context.h"
#include "db/sql.h"
#include "support/db_backends.h"
#include "support/harness.h"
#include "rooms/room_test_time.h"

namespace rerev::testing {
namespace {

TEST(CollabSqliteJournal, AcknowledgedUpdatesPersistWithTheWriteAheadLogOrWithout) {
  BackendDatabase file;
  REREV_BACKEND_DATABASE(file, Backend::kSqlite);
  struct Case {
    std::string url;
    const char* mode;  // as a plain connection reads it from the file; null: no file
  };
  const Case cases[] = {{file.url, "wal"}, {":memory:", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Daemon d;
    int id = 0;
    for (const char* client : {"a", "b"}) {
      auto joined = d.call(++id, "roomJoin",
                           json::Value{{"clientId", client}, {"roomKey", "A:R:main"},
                                       {"transportId", std::string("t-") + client}, {"nowUnixMs", kT}});
      ASSERT_TRUE(joined && joined->contains("result")) << (joined ? joined->dump() : "no answer");
    }
    for (int i = 1; i <= 3; ++i) {
      auto a = d.call(++id, "roomEnqueueRegionUpdate",
                      json::Value{{"databaseUrl", c.url}, {"roomKey", "A:R:main"}, {"clientId", "a"},
                       {"filePath", "f" + std::to_string(i) + ".go"}, {"ranges", {{{"start", 1}, {"end", 2}}}},
                       {"rangesWithTypes", {{{"start", 1}, {"end", 2}, {"changeKind", "edit"}}}},
                       {"nowMs", kT}, {"ackRequired", true}});
      ASSERT_TRUE(a && a->contains("result")) << (a ? a->dump() : "no answer");
      const auto& actions = (*a)["result"]["actions"];
      bool broadcast = false;
      for (const auto& action : actions) {
        if (action.value("clientId", "") == "b" && action["payload"].value("type", "") == "region_broadcast") {
          broadcast = true;
        }
      }
      EXPECT_TRUE(broadcast) << actions.dump();
    }

    if (c.mode == nullptr) continue;
    // A plain connection reads the journal mode the file keeps, and every update.
    auto plain = db::Database::openSqlite(c.url);
    ASSERT_TRUE(plain);
    Context ctx = Context::background();
    auto mode = (*plain)->queryRow(ctx, "PRAGMA journal_mode");
    ASSERT_TRUE(mode) << mode.error().text();
    EXPECT_EQ((*mode)[0].textOr(), c.mode);
    auto rows = (*plain)->queryRow(ctx, "SELECT COUNT(*) FROM regions WHERE is_deleted = 0");
    ASSERT_TRUE(rows) << rows.error().text();
    EXPECT_EQ((*rows)[0].intOr(), 3);
  }
}

}  // namespace
}  // namespace rerev::testing
