// ZENK_DATABASE_URL is the collaboration database of every call that names none: an
// acknowledged region update, the room's regions read back, and a held update of such a
// call, written when the daemon ends. A call that names one uses its own.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "support/daemon_session.h"
#include "support/db_backends.h"
#include "support/harness.h"
#include "rooms/room_test_time.h"

namespace rerev::testing {
namespace {

json::Value update(const std::string& file, int64_t line) {
  return {{"roomKey", "A:R:main"},
          {"clientId", "a"},
          {"filePath", file},
          {"ranges", {{{"start", line}, {"end", line + 1}}}},
          {"nowMs", kT + line}};
}

std::vector<std::string> files(const json::Value& rows) {
  std::vector<std::string> out;
  if (rows.is_array()) {
    for (const auto& r : rows) out.push_back(r.value("filePath", ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DefaultDatabaseUrl, CallsThatNameNoDatabaseUseTheVariable) {
  BackendDatabase db;
  REREV_BACKEND_DATABASE(db, Backend::kSqlite);
  BackendDatabase other;
  REREV_BACKEND_DATABASE(other, Backend::kSqlite);
  DaemonOptions options;
  options.env["ZENK_DATABASE_URL"] = " " + db.url + " ";
  {
    DaemonSession s(options);
    json::Value acked = update("acked.go", 1);
    acked["ackRequired"] = true;
    s.result("roomEnqueueRegionUpdate", acked);
    json::Value elsewhere = update("elsewhere.go", 2);
    elsewhere["ackRequired"] = true;
    elsewhere["databaseUrl"] = other.url;
    s.result("roomEnqueueRegionUpdate", elsewhere);
    json::Value blank = update("blank.go", 3);
    blank["ackRequired"] = true;
    blank["databaseUrl"] = "  ";
    s.result("roomEnqueueRegionUpdate", blank);
    EXPECT_EQ(files(s.result("loadRoomRegions", {{"roomKey", "A:R:main"}})),
              (std::vector<std::string>{"acked.go", "blank.go"}));
    EXPECT_EQ(files(s.result("loadRoomRegions", {{"roomKey", "A:R:main"}, {"databaseUrl", other.url}})),
              (std::vector<std::string>{"elsewhere.go"}));
    // Held while a call names the other database, then written at the shutdown: to the
    // database of its own call, the variable's.
    s.result("roomEnqueueRegionUpdate", update("held.go", 4));
    s.result("loadRoomRegions", {{"roomKey", "A:R:main"}, {"databaseUrl", other.url}});
    EXPECT_EQ(s.result("daemon.shutdown")["accepted"], true);
    EXPECT_EQ(s.daemon().wait(), 0);
  }
  DaemonSession reader(options);
  EXPECT_EQ(files(reader.result("loadRoomRegions", {{"roomKey", "A:R:main"}})),
            (std::vector<std::string>{"acked.go", "blank.go", "held.go"}));
  EXPECT_EQ(files(reader.result("loadRoomRegions", {{"roomKey", "A:R:main"}, {"databaseUrl", other.url}})),
            (std::vector<std::string>{"elsewhere.go"}));
}

TEST(DefaultDatabaseUrl, WithoutTheVariableACallMustNameItsDatabase) {
  DaemonOptions options;
  options.unsetEnv = {"ZENK_DATABASE_URL"};
  DaemonSession s(options);
  json::Value acked = update("f.go", 1);
  acked["ackRequired"] = true;
  EXPECT_EQ(s.errorData("roomEnqueueRegionUpdate", acked), "database URL is required for buffered region flush");
  EXPECT_EQ(s.errorData("loadRoomRegions", {{"roomKey", "A:R:main"}}), "database URL is required");
}

}  // namespace
}  // namespace rerev::testing
