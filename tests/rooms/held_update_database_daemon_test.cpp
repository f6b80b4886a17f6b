// A held region update is written to the database its own call named, whichever call or
// cycle takes it out of the debounce buffer: a host with two workspace folders (two
// repositories, two databases) names one database on one call and the other on the next,
// often within the 50 ms an update is held.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <ostream>
#include <string>

#include "support/daemon_session.h"
#include "support/db_backends.h"
#include "support/harness.h"
#include "support/poll.h"
#include "rooms/room_test_time.h"

namespace rerev::testing {
namespace {

json::Value updateOfRoom(const std::string& url, const std::string& room, const std::string& file, int64_t line,
                         int64_t nowMs) {
  return {{"databaseUrl", url},
          {"roomKey", room},
          {"clientId", "a"},
          {"filePath", file},
          {"ranges", {{{"start", line}, {"end", line + 1}}}},
          {"nowMs", nowMs}};
}

// file path -> first line of its region in `room`, as a fresh daemon reads it back.
std::map<std::string, int64_t> roomStarts(const std::string& url, const std::string& room) {
  DaemonSession reader;
  json::Value rows = reader.result("loadRoomRegions", {{"databaseUrl", url}, {"roomKey", room}});
  std::map<std::string, int64_t> out;
  if (!rows.is_array()) return out;
  for (const auto& r : rows) out[r.value("filePath", "")] = r["ranges"][0].value("start", int64_t{-1});
  return out;
}

// How the held update leaves the buffer after a call that named the other database.
enum class TakenOut { kShutdown, kEndOfInput, kFlushNamingTheOther, kTaskCycle };

struct TakenOutCase {
  TakenOut how;
  const char* name;
};

// Named in the test's name rather than printed as bytes.
void PrintTo(const TakenOutCase& c, std::ostream* os) { *os << c.name; }

class HeldUpdateDatabase : public ::testing::TestWithParam<TakenOutCase> {
 protected:
  void SetUp() override {
    REREV_BACKEND_DATABASE(x_, Backend::kSqlite);
    REREV_BACKEND_DATABASE(y_, Backend::kSqlite);
  }
  BackendDatabase x_;  // repository A/R
  BackendDatabase y_;  // repository B/S
};

TEST_P(HeldUpdateDatabase, GoesToTheDatabaseItsCallNamed) {
  const TakenOut how = GetParam().how;
  {
    DaemonSession s;
    // The other room's database exists and has the tables, as a host's second workspace would.
    json::Value other = updateOfRoom(y_.url, "B:S:main", "o.go", 3, kT);
    other["ackRequired"] = true;
    s.result("roomEnqueueRegionUpdate", other);
    // Held: far in the future, so only a flush writes it; or due at once for the task.
    const int64_t now = how == TakenOut::kTaskCycle ? 0 : kT;
    json::Value queued = s.result("roomEnqueueRegionUpdate", updateOfRoom(x_.url, "A:R:main", "f.go", 7, now));
    EXPECT_EQ(queued["actions"], json::Value::array()) << "held, not written yet";
    // At once, a call naming the other database (another room, another repository).
    s.result("loadRoomRegions", {{"databaseUrl", y_.url}, {"roomKey", "B:S:main"}});
    switch (how) {
      case TakenOut::kShutdown:
        EXPECT_EQ(s.result("daemon.shutdown")["accepted"], true);
        break;
      case TakenOut::kEndOfInput:
        s.daemon().closeStdin();
        break;
      case TakenOut::kFlushNamingTheOther:
        s.result("roomFlushBufferedRegions", {{"databaseUrl", y_.url}, {"clientId", "a"}});
        EXPECT_EQ(roomStarts(x_.url, "A:R:main"), (std::map<std::string, int64_t>{{"f.go", 7}}));
        EXPECT_EQ(s.result("daemon.shutdown")["accepted"], true);
        break;
      case TakenOut::kTaskCycle:
        s.result("roomJoin", {{"databaseUrl", y_.url},
                              {"roomKey", "B:S:main"},
                              {"clientId", "b"},
                              {"transportId", "t"}});  // wakes the task, with the other database as its own
        EXPECT_TRUE(pollUntil([&] { return roomStarts(x_.url, "A:R:main").size() == 1; }));
        EXPECT_EQ(s.result("daemon.shutdown")["accepted"], true);
        break;
    }
    EXPECT_EQ(s.daemon().wait(), 0);
    EXPECT_EQ(s.daemon().stderrText().find("not written"), std::string::npos) << s.daemon().stderrText();
  }
  EXPECT_EQ(roomStarts(x_.url, "A:R:main"), (std::map<std::string, int64_t>{{"f.go", 7}}));
  EXPECT_EQ(roomStarts(y_.url, "A:R:main"), (std::map<std::string, int64_t>{})) << "written to the other database";
  EXPECT_EQ(roomStarts(y_.url, "B:S:main"), (std::map<std::string, int64_t>{{"o.go", 3}}));
}

INSTANTIATE_TEST_SUITE_P(Flushes, HeldUpdateDatabase,
                         ::testing::Values(TakenOutCase{TakenOut::kShutdown, "Shutdown"},
                                           TakenOutCase{TakenOut::kEndOfInput, "EndOfInput"},
                                           TakenOutCase{TakenOut::kFlushNamingTheOther, "FlushNamingTheOther"},
                                           TakenOutCase{TakenOut::kTaskCycle, "TaskCycle"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Updates of two databases held together and written by one flush: each lands in its own.
TEST(HeldUpdateDatabases, OneFlushWritesEachWhereItBelongs) {
  BackendDatabase x;
  REREV_BACKEND_DATABASE(x, Backend::kSqlite);
  BackendDatabase y;
  REREV_BACKEND_DATABASE(y, Backend::kSqlite);
  {
    DaemonSession s;
    for (int i = 0; i < 3; ++i) {
      const std::string file = "f" + std::to_string(i) + ".go";
      s.result("roomEnqueueRegionUpdate", updateOfRoom(x.url, "A:R:main", file, 10 + i, kT));
      s.result("roomEnqueueRegionUpdate", updateOfRoom(y.url, "B:S:main", file, 20 + i, kT));
    }
    EXPECT_EQ(s.result("daemon.shutdown")["accepted"], true);
    EXPECT_EQ(s.daemon().wait(), 0);
  }
  EXPECT_EQ(roomStarts(x.url, "A:R:main"), (std::map<std::string, int64_t>{{"f0.go", 10}, {"f1.go", 11}, {"f2.go", 12}}));
  EXPECT_EQ(roomStarts(y.url, "B:S:main"), (std::map<std::string, int64_t>{{"f0.go", 20}, {"f1.go", 21}, {"f2.go", 22}}));
  EXPECT_EQ(roomStarts(x.url, "B:S:main"), (std::map<std::string, int64_t>{}));
  EXPECT_EQ(roomStarts(y.url, "A:R:main"), (std::map<std::string, int64_t>{}));
}

}  // namespace
}  // namespace rerev::testing
