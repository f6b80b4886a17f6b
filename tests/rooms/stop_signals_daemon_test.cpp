// A host stops the daemon with a signal as often as by closing its input: editors,
// service managers and Node's child.kill() send SIGTERM, a terminal SIGINT, a closed
// session SIGHUP. Each of them ends the daemon as the end of its input does: the region
// updates answered and still held in the debounce buffer are written first, the daemon
// exits with its own code and says on standard error what happened. A second signal
// ends it at once. The updates carry times far in the future, so the room-runtime task
// never finds them due: only the writes at exit can have put them in the database.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <map>
#include <ostream>
#include <string>
#include <utility>

#include "common/context.h"
#include "db/sql.h"
#include "support/daemon_session.h"
#include "support/db_backends.h"
#include "support/harness.h"
#include "support/poll.h"
#include "rooms/room_test_time.h"

namespace rerev::testing {
namespace {

json::Value signalledUpdate(const std::string& url, const std::string& client, const std::string& file, int64_t line,
                            int64_t nowMs) {
  return {{"databaseUrl", url},
          {"roomKey", "A:R:main"},
          {"clientId", client},
          {"filePath", file},
          {"ranges", {{{"start", line}, {"end", line + 1}}}},
          {"nowMs", nowMs}};
}

// "client file" -> first line of its region, as a fresh daemon reads the room back.
std::map<std::string, int64_t> storedClientStarts(const std::string& url) {
  DaemonSession reader;
  json::Value rows = reader.result("loadRoomRegions", {{"databaseUrl", url}, {"roomKey", "A:R:main"}});
  std::map<std::string, int64_t> out;
  if (!rows.is_array()) return out;
  for (const auto& r : rows) {
    out[r.value("clientId", "") + " " + r.value("filePath", "")] = r["ranges"][0].value("start", int64_t{-1});
  }
  return out;
}

bool saysOnStderr(const Daemon& d, const std::string& text) {
  return d.stderrText().find(text) != std::string::npos;
}

struct StopSignal {
  int sig;
  const char* name;
};

// Named in the test's name rather than printed as bytes.
void PrintTo(const StopSignal& s, std::ostream* os) { *os << s.name; }

class HeldUpdatesAtAStopSignal : public ::testing::TestWithParam<StopSignal> {};

// Several clients stream updates without an acknowledgement, each key twice; once every
// answer has come, the signal. Every key's newest answered update is in the database.
TEST_P(HeldUpdatesAtAStopSignal, EveryKeysNewestAnsweredUpdateIsWritten) {
  BackendDatabase db;
  REREV_BACKEND_DATABASE(db, Backend::kSqlite);
  constexpr int kClients = 4;
  constexpr int kFiles = 10;
  std::map<std::string, int64_t> want;
  Daemon d;
  int id = 0;
  for (int c = 0; c < kClients; ++c) {
    // One client's lines at a time, their answers read after each, so that neither pipe fills.
    std::string lines;
    const std::string client = "c" + std::to_string(c);
    for (int f = 0; f < kFiles; ++f) {
      const std::string file = "f" + std::to_string(f);
      const int64_t newest = 100 * c + f + 1;
      lines += Daemon::requestLine(++id, "roomEnqueueRegionUpdate", signalledUpdate(db.url, client, file, 1, kT)) + "\n";
      lines += Daemon::requestLine(++id, "roomEnqueueRegionUpdate",
                                   signalledUpdate(db.url, client, file, newest, kT + 1)) +
               "\n";
      want[client + " " + file] = newest;
    }
    ASSERT_TRUE(d.write(lines));
    for (int i = 0; i < 2 * kFiles; ++i) {
      auto answer = d.readAnswer();
      ASSERT_TRUE(answer.has_value()) << "client " << c << " answer " << i;
      ASSERT_TRUE(answer->contains("result")) << answer->dump();
    }
  }
  ASSERT_EQ(::kill(d.pid(), GetParam().sig), 0);
  EXPECT_EQ(d.wait(), 0) << "ended by its own exit code, not by the signal\n" << d.stderrText();
  const std::string name = GetParam().name;
  EXPECT_TRUE(saysOnStderr(d, name + " received: writing the held region updates")) << d.stderrText();
  EXPECT_TRUE(saysOnStderr(d, "exiting after " + name + ": 40 of 40 held region updates written")) << d.stderrText();
  EXPECT_EQ(storedClientStarts(db.url), want);
}

// The signal while input is still open and a line half written: the daemon does not
// wait for the rest of it.
TEST_P(HeldUpdatesAtAStopSignal, ASignalEndsAWaitForTheRestOfALine) {
  BackendDatabase db;
  REREV_BACKEND_DATABASE(db, Backend::kSqlite);
  Daemon d;
  ASSERT_TRUE(d.call(1, "roomEnqueueRegionUpdate", signalledUpdate(db.url, "a", "f.go", 7, kT)).has_value());
  ASSERT_TRUE(d.write(R"({"jsonrpc":"2.0","id":2,"method":"daemon.he)"));
  ASSERT_EQ(::kill(d.pid(), GetParam().sig), 0);
  EXPECT_EQ(d.wait(), 0) << d.stderrText();
  EXPECT_TRUE(saysOnStderr(d, "exiting after " + std::string(GetParam().name) + ": 1 of 1 held region updates written"))
      << d.stderrText();
  EXPECT_EQ(storedClientStarts(db.url), (std::map<std::string, int64_t>{{"a f.go", 7}}));
}

INSTANTIATE_TEST_SUITE_P(Signals, HeldUpdatesAtAStopSignal,
                         ::testing::Values(StopSignal{SIGTERM, "SIGTERM"}, StopSignal{SIGINT, "SIGINT"},
                                           StopSignal{SIGHUP, "SIGHUP"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Another process holds the database's write lock, so the writes at exit wait for it (up
// to their 15 s bound); a second signal ends the daemon at once, and it says so.
TEST(HeldUpdatesAtASecondSignal, EndsTheDaemonAtOnceDuringTheWrites) {
  BackendDatabase db;
  REREV_BACKEND_DATABASE(db, Backend::kSqlite);
  Daemon d;
  json::Value first = signalledUpdate(db.url, "a", "f.go", 1, kT);
  first["ackRequired"] = true;
  auto written = d.call(1, "roomEnqueueRegionUpdate", first);  // the tables exist from here on
  ASSERT_TRUE(written.has_value() && written->contains("result")) << (written ? written->dump() : "no answer");
  ASSERT_TRUE(d.call(2, "roomEnqueueRegionUpdate", signalledUpdate(db.url, "a", "g.go", 5, kT + 1)).has_value());

  auto holder = db::Database::openSqlite(db.url);
  ASSERT_TRUE(holder) << holder.error().text();
  ASSERT_TRUE((*holder)->exec(Context::background(), "BEGIN EXCLUSIVE"));  // a test's own lock holder
  ASSERT_TRUE((*holder)->exec(Context::background(), "CREATE TABLE IF NOT EXISTS held(x)"));

  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  EXPECT_TRUE(pollUntil([&] { return saysOnStderr(d, "SIGTERM received: writing"); })) << d.stderrText();
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  EXPECT_EQ(d.wait(), 1) << d.stderrText();
  EXPECT_TRUE(saysOnStderr(d, "SIGTERM received again: exiting at once; held region updates not yet written are lost"))
      << d.stderrText();
  EXPECT_FALSE(saysOnStderr(d, "exiting after SIGTERM")) << d.stderrText();
  ASSERT_TRUE((*holder)->exec(Context::background(), "ROLLBACK"));
  EXPECT_EQ(storedClientStarts(db.url), (std::map<std::string, int64_t>{{"a f.go", 1}}));
}

// A host that has stopped reading the daemon's output sends SIGTERM: the answer being
// written blocks for good on the full pipe, so the reading loop never gets to the writes
// at exit. The held updates are written all the same, and the daemon ends by its own
// exit code without a second signal.
TEST(HeldUpdatesAtAStopSignal, AreWrittenWhenTheHostNoLongerReadsTheOutput) {
  BackendDatabase db;
  REREV_BACKEND_DATABASE(db, Backend::kSqlite);
  Daemon d;
  ASSERT_TRUE(d.call(1, "roomEnqueueRegionUpdate", signalledUpdate(db.url, "a", "f.go", 7, kT)).has_value());
  // One answer larger than any pipe the daemon's output can have: it fills the pipe and
  // then waits for a reader that never comes. A few long topics rather than many short
  // ones, so that a loaded machine reads them well within the call's deadline.
  json::Value topics = json::Value::array();
  for (int i = 0; i < 400; ++i) topics.push_back(fmt::format("{}-{:04}", std::string(6000, 'a' + i % 26), i));
  ASSERT_TRUE(d.writeLine(Daemon::requestLine(2, "events.subscribe", json::Value{{"topics", topics}})));
  const int out = d.stdoutFd();
  ASSERT_TRUE(pollUntil(
      [&] {
        int unread = 0;
        constexpr int kPage = 4096;  // the part of a page the pipe may leave unused
        return ::ioctl(out, FIONREAD, &unread) == 0 && unread + kPage >= ::fcntl(out, F_GETPIPE_SZ);
      },
      kDaemonAnswerLimit))
      << "the daemon's output pipe never filled";
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  EXPECT_EQ(d.wait(), 0) << "ended by its own exit code\n" << d.stderrText();
  EXPECT_TRUE(saysOnStderr(d, "exiting after SIGTERM: 1 of 1 held region updates written")) << d.stderrText();
  EXPECT_EQ(storedClientStarts(db.url), (std::map<std::string, int64_t>{{"a f.go", 7}}));
}

// The end of input comes first and a signal follows while the writes at exit run (a host
// that closes the daemon's input and then kills it, as Node's child.kill() after
// stdin.end()): one signal does not cut those writes short.
TEST(HeldUpdatesAtASecondSignal, OneSignalAfterTheEndOfInputLetsTheWritesFinish) {
  BackendDatabase db;
  REREV_BACKEND_DATABASE(db, Backend::kSqlite);
  Daemon d;
  json::Value first = signalledUpdate(db.url, "a", "f.go", 1, kT);
  first["ackRequired"] = true;
  ASSERT_TRUE(d.call(1, "roomEnqueueRegionUpdate", first).has_value());
  ASSERT_TRUE(d.call(2, "roomEnqueueRegionUpdate", signalledUpdate(db.url, "a", "g.go", 5, kT + 1)).has_value());
  auto holder = db::Database::openSqlite(db.url);
  ASSERT_TRUE(holder) << holder.error().text();
  ASSERT_TRUE((*holder)->exec(Context::background(), "BEGIN EXCLUSIVE"));  // a test's own lock holder
  ASSERT_TRUE((*holder)->exec(Context::background(), "CREATE TABLE IF NOT EXISTS held(x)"));
  d.closeStdin();
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  EXPECT_TRUE(pollUntil([&] { return saysOnStderr(d, "SIGTERM received: writing"); })) << d.stderrText();
  ASSERT_TRUE((*holder)->exec(Context::background(), "ROLLBACK"));
  EXPECT_EQ(d.wait(), 0) << d.stderrText();
  EXPECT_EQ(storedClientStarts(db.url), (std::map<std::string, int64_t>{{"a f.go", 1}, {"a g.go", 5}}));
}

// A crowded room: many clients, each on the same few files. A file's projection counts the
// writers of the whole room, so one written per update made the writes at exit cost the
// square of the held updates (4,000 in one room took 7 to 11 s, and beyond that the 15 s
// bound named most of them as not written). The flush writes each file's projection once,
// after its updates, and it says what the last update's would have said.
TEST(HeldUpdatesInACrowdedRoom, EachFilesProjectionIsWrittenOnceAfterTheUpdates) {
  BackendDatabase db;
  REREV_BACKEND_DATABASE(db, Backend::kSqlite);
  constexpr int kClients = 6;
  constexpr int kFiles = 4;
  // The tables first, through one acknowledged update; then a count of the projection
  // writes that follow.
  {
    Daemon first;
    json::Value update = signalledUpdate(db.url, "c0", "f0", 1, kT);
    update["ackRequired"] = true;
    auto answer = first.call(1, "roomEnqueueRegionUpdate", update);
    ASSERT_TRUE(answer.has_value() && answer->contains("result")) << (answer ? answer->dump() : "no answer");
  }
  auto counter = db::Database::openSqlite(db.url);
  ASSERT_TRUE(counter) << counter.error().text();
  const Context ctx = Context::background();  // a test's own statements
  for (const char* sql : {"CREATE TABLE projection_writes (file_path TEXT)",
                          "CREATE TRIGGER count_inserts AFTER INSERT ON zenk_context_file_projection BEGIN "
                          "INSERT INTO projection_writes VALUES (NEW.file_path); END",
                          "CREATE TRIGGER count_updates AFTER UPDATE ON zenk_context_file_projection BEGIN "
                          "INSERT INTO projection_writes VALUES (NEW.file_path); END"}) {
    ASSERT_TRUE((*counter)->exec(ctx, sql)) << sql;
  }

  Daemon d;
  std::map<std::string, int64_t> want;
  int id = 0;
  for (int c = 0; c < kClients; ++c) {
    std::string lines;
    const std::string client = "c" + std::to_string(c);
    for (int f = 0; f < kFiles; ++f) {
      const std::string file = "f" + std::to_string(f);
      const int64_t newest = 100 * c + f + 1;
      lines +=
          Daemon::requestLine(++id, "roomEnqueueRegionUpdate", signalledUpdate(db.url, client, file, newest, kT + 1)) +
          "\n";
      want[client + " " + file] = newest;
    }
    ASSERT_TRUE(d.write(lines));
    for (int i = 0; i < kFiles; ++i) {
      auto answer = d.readAnswer();
      ASSERT_TRUE(answer.has_value() && answer->contains("result")) << (answer ? answer->dump() : "no answer");
    }
  }
  d.closeStdin();
  EXPECT_EQ(d.wait(), 0) << d.stderrText();
  EXPECT_EQ(storedClientStarts(db.url), want);

  auto writes = (*counter)->query(ctx, "SELECT file_path, COUNT(*) FROM projection_writes GROUP BY file_path");
  ASSERT_TRUE(writes) << writes.error().text();
  std::map<std::string, int64_t> perFile;
  for (const auto& row : *writes) perFile[row[0].textOr()] = row[1].intOr(0);
  EXPECT_EQ(perFile, (std::map<std::string, int64_t>{{"f0", 1}, {"f1", 1}, {"f2", 1}, {"f3", 1}}));

  auto projections = (*counter)->query(
      ctx, "SELECT file_path, active_writer_count FROM zenk_context_file_projection ORDER BY file_path");
  ASSERT_TRUE(projections) << projections.error().text();
  ASSERT_EQ(projections->size(), static_cast<size_t>(kFiles));
  for (const auto& row : *projections) EXPECT_EQ(row[1].intOr(0), kClients) << row[0].textOr();
  auto room = (*counter)->query(ctx,
                                "SELECT active_writer_count, json_extract(digest_json, '$.lastFilePath') "
                                "FROM zenk_context_room_projection");
  ASSERT_TRUE(room && room->size() == 1u) << (room ? "rows: " + std::to_string(room->size()) : room.error().text());
  EXPECT_EQ((*room)[0][0].intOr(0), kClients);
  EXPECT_EQ((*room)[0][1].textOr(), "f3") << "the room's projection ends as the last update left it";
}

}  // namespace
}  // namespace rerev::testing
