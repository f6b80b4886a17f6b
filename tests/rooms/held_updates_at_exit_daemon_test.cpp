// Region updates answered without an acknowledgement wait in the debounce buffer; when
// the daemon ends (an accepted "daemon.shutdown", the end of its input) they are written
// before it exits, within its bound, and what cannot be written is logged. The updates
// carry times far in the future, so the room-runtime task never finds them due: only the
// writes at exit can have put them in the database.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>

#include "support/daemon_session.h"
#include "support/db_backends.h"
#include "support/harness.h"
#include "support/tcp_proxy.h"
#include "rooms/room_test_time.h"

namespace rerev::testing {
namespace {

json::Value update(const std::string& url, const std::string& file, int64_t line, int64_t nowMs) {
  json::Value p = {{"roomKey", "A:R:main"},
                   {"clientId", "a"},
                   {"filePath", file},
                   {"ranges", {{{"start", line}, {"end", line + 1}}}},
                   {"nowMs", nowMs}};
  if (!url.empty()) p["databaseUrl"] = url;
  return p;
}

// file path -> first line of its region, as a fresh daemon reads the room back.
std::map<std::string, int64_t> storedStarts(const std::string& url) {
  DaemonSession reader;
  json::Value rows = reader.result("loadRoomRegions", {{"databaseUrl", url}, {"roomKey", "A:R:main"}});
  std::map<std::string, int64_t> out;
  if (!rows.is_array()) return out;
  for (const auto& r : rows) out[r.value("filePath", "")] = r["ranges"][0].value("start", int64_t{-1});
  return out;
}

class HeldUpdatesAtExit : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    REREV_BACKEND_DATABASE(db_, GetParam());
    ASSERT_TRUE(addRepo(db_, "A", "R"));
  }
  BackendDatabase db_;
};

TEST_P(HeldUpdatesAtExit, ShutdownRightAfterAnUpdateWritesIt) {
  {
    DaemonSession s;
    json::Value queued = s.result("roomEnqueueRegionUpdate", update(db_.url, "f.go", 7, kT));
    EXPECT_EQ(queued["actions"], json::Value::array()) << "held, not written yet";
    EXPECT_EQ(s.result("daemon.shutdown")["accepted"], true);
    EXPECT_EQ(s.daemon().wait(), 0);
    EXPECT_EQ(s.daemon().stderrText().find("not written"), std::string::npos) << s.daemon().stderrText();
  }
  EXPECT_EQ(storedStarts(db_.url), (std::map<std::string, int64_t>{{"f.go", 7}}));
}

INSTANTIATE_TEST_SUITE_P(Engines, HeldUpdatesAtExit,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgresContext, Backend::kPostgresLegacy),
                         BackendParamName());

// Many keys, each updated twice, then the end of input. The first update of each key has
// the current time, so the task writes some of them while the lines come in; the last
// one of each is held until the exit. The keys are few enough to be written within the
// exit's bound on a loaded machine under the sanitizers (each update is a transaction of
// its own, some 50 ms there).
TEST(HeldUpdatesAtExitSqlite, EndOfInputAfterManyKeysWritesEachKeysLastUpdate) {
  BackendDatabase db;
  REREV_BACKEND_DATABASE(db, Backend::kSqlite);
  constexpr int kKeys = 100;
  {
    Daemon d;
    // Written in runs whose answers are read after each, so that neither pipe fills.
    constexpr int kKeysPerRun = 25;
    for (int run = 0; run < kKeys / kKeysPerRun; ++run) {
      std::string lines;
      for (int i = run * kKeysPerRun; i < (run + 1) * kKeysPerRun; ++i) {
        const std::string file = "f" + std::to_string(i);
        lines += Daemon::requestLine(2 * i, "roomEnqueueRegionUpdate", update(db.url, file, 1, 0)) + "\n";
        lines +=
            Daemon::requestLine(2 * i + 1, "roomEnqueueRegionUpdate", update(db.url, file, 100 + i, kT + i)) + "\n";
      }
      ASSERT_TRUE(d.write(lines));
      for (int i = 0; i < 2 * kKeysPerRun; ++i) {
        auto answer = d.readAnswer();
        ASSERT_TRUE(answer.has_value()) << "run " << run << " answer " << i;
        ASSERT_TRUE(answer->contains("result")) << answer->dump();
      }
    }
    d.closeStdin();
    EXPECT_EQ(d.wait(), 0);
    EXPECT_EQ(d.stderrText().find("not written"), std::string::npos) << d.stderrText();
  }
  std::map<std::string, int64_t> want;
  for (int i = 0; i < kKeys; ++i) want["f" + std::to_string(i)] = 100 + i;
  EXPECT_EQ(storedStarts(db.url), want);
}

// The database stops answering before the held update can be written: the shutdown is
// still answered, the daemon exits by its bound, and the loss is logged.
TEST(HeldUpdatesAtExitUnwritable, AHeldServerEndsTheWritesAtTheBoundAndTheLossIsLogged) {
  BackendDatabase pg;
  REREV_BACKEND_DATABASE(pg, Backend::kPostgresContext);
  ASSERT_TRUE(addRepo(pg, "A", "R"));
  TcpProxy proxy(serverPort(pg.url));
  ASSERT_NE(proxy.port(), 0);
  const std::string url = withPort(pg.url, proxy.port());

  DaemonSession s;
  json::Value first = update(url, "f.go", 1, kT);
  first["ackRequired"] = true;
  s.result("roomEnqueueRegionUpdate", first);  // the pool now holds a connection through the relay
  s.result("roomEnqueueRegionUpdate", update(url, "g.go", 5, kT + 1));
  proxy.hold();
  EXPECT_EQ(s.result("daemon.shutdown")["accepted"], true);
  EXPECT_EQ(s.daemon().wait(), 0);
  const std::string err = s.daemon().stderrText();
  EXPECT_NE(err.find("msg=\"region updates not written before exit\" unwritten=1 held=1"), std::string::npos) << err;
  EXPECT_NE(err.find("the operation ran past its deadline"), std::string::npos) << err;
  proxy.release();
  EXPECT_EQ(storedStarts(pg.url), (std::map<std::string, int64_t>{{"f.go", 1}}));
}

}  // namespace
}  // namespace rerev::testing
