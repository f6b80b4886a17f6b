// What a PostgreSQL statement leaves behind when its call fails, and what keeps a
// statement valid: a call answered as past its deadline has written nothing, a schema
// change does not break the statements a running daemon prepared, and daemons behind a
// transaction pooler never run each other's statements.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "db/sql.h"

#include "support/daemon_session.h"
#include "support/db_backends.h"
#include "support/pgbouncer.h"
#include "support/poll.h"

namespace rerev::testing {
namespace {

constexpr int64_t kStatementsT = 4102444800000;

json::Value stmtAckedUpdate(const std::string& url, const std::string& room, const std::string& client,
                        const std::string& file, int64_t line) {
  return {{"databaseUrl", url},   {"roomKey", room},
          {"clientId", client},   {"filePath", file},
          {"ranges", {{{"start", line}, {"end", line + 1}}}},
          {"nowMs", kStatementsT + line},   {"ackRequired", true}};
}

Result<std::unique_ptr<db::Database>> stmtOpenDirect(const std::string& url) { return db::Database::openPostgres(url); }

// Once no other session of the database runs a statement, whatever a cut call left on
// the server has ended, committed or rolled back.
bool stmtServerIdle(db::Database& database) {
  auto row = database.queryRow(Context::background(),
                               "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                               "AND pid <> pg_backend_pid() AND state = 'active'",
                               {});
  return row && (*row)[0].intOr() == 0;
}

int64_t stmtCountRows(db::Database& database, const std::string& table) {
  auto row = database.queryRow(Context::background(), "SELECT count(*) FROM " + table, {});
  return row ? (*row)[0].intOr() : -1;
}

struct OperationLogCase {
  Backend backend;
  const char* table;  // where the operation log's rows go
};

class CutOperationLogInsert : public ::testing::TestWithParam<OperationLogCase> {};

// The server's own time limit ends the insert that a trigger holds past the call's
// deadline: the answered failure is all there is, no log row appears afterwards.
TEST_P(CutOperationLogInsert, AnAcknowledgedUpdateThatRanPastItsDeadlineLeavesNoLogRow) {
  BackendDatabase pg;
  REREV_BACKEND_DATABASE(pg, GetParam().backend);
  ASSERT_TRUE(addRepo(pg, "A", "R"));
  const std::string table = GetParam().table;
  ASSERT_TRUE(pg.sql("CREATE FUNCTION public.slow_log() RETURNS trigger LANGUAGE plpgsql AS "
                     "$$ BEGIN PERFORM pg_sleep(20); RETURN NEW; END $$;\n"
                     "CREATE TRIGGER slow_log BEFORE INSERT ON " + table +
                     " FOR EACH ROW EXECUTE FUNCTION public.slow_log();"));
  auto watcher = stmtOpenDirect(pg.url);
  ASSERT_TRUE(watcher) << watcher.error().text();

  DaemonSession session;
  const std::string data = session.errorData("roomEnqueueRegionUpdate", stmtAckedUpdate(pg.url, "A:R:main", "a", "f.go", 1));
  EXPECT_NE(data.find("the operation ran past its deadline"), std::string::npos) << data;
  // Longer than the trigger's sleep: a statement the server went on with has ended.
  ASSERT_TRUE(pollUntil([&] { return stmtServerIdle(**watcher); }, std::chrono::seconds(60)));
  EXPECT_EQ(stmtCountRows(**watcher, table), 0);
  EXPECT_EQ(stmtCountRows(**watcher, "public.regions"), 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, CutOperationLogInsert,
                         ::testing::Values(OperationLogCase{Backend::kPostgresLegacy, "public.revision_log"},
                                           OperationLogCase{Backend::kPostgresContext,
                                                            "public.zenk_context_room_operations"}),
                         [](const auto& info) { return std::string(backendName(info.param.backend)); });

// Statements sent together, each shorter than the call's time but longer together,
// commit nothing once the call has been told it ran out of time.
TEST(CutStatementsSentTogether, StatementsThatOutlastTheirDeadlineTogetherCommitNothing) {
  BackendDatabase pg;
  REREV_BACKEND_DATABASE(pg, Backend::kPostgresLegacy);
  ASSERT_TRUE(pg.sql("CREATE TABLE public.marks (n integer);"));
  auto opened = stmtOpenDirect(pg.url);
  ASSERT_TRUE(opened) << opened.error().text();
  db::Database& database = **opened;
  const Context hurried = Context::withTimeout(Context::background(), std::chrono::milliseconds(1000));
  auto cut = database.queryAll(hurried, {{"INSERT INTO public.marks VALUES (1)", {}},
                                         {"SELECT pg_sleep(0.6)", {}},
                                         {"SELECT pg_sleep(0.6)", {}}});
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is(ErrorKind::kDeadlineExceeded)) << cut.error().text();
  auto watcher = stmtOpenDirect(pg.url);
  ASSERT_TRUE(watcher) << watcher.error().text();
  ASSERT_TRUE(pollUntil([&] { return stmtServerIdle(**watcher); }, std::chrono::seconds(60)));
  EXPECT_EQ(stmtCountRows(**watcher, "public.marks"), 0);
  // The pool goes on serving.
  auto next = database.queryAll(Context::background(), {{"SELECT $1::integer", {7}}});
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ((*next)[0][0][0].asInt(), 7);
}

// A column type change on the server makes the statements prepared before it stale
// ("cached plan must not change result type"): they are prepared again, and every
// later call of the running daemon succeeds.
TEST(StalePreparedStatement, AColumnTypeChangeMidRunLeavesLaterCallsWorking) {
  BackendDatabase pg;
  REREV_BACKEND_DATABASE(pg, Backend::kPostgresLegacy);
  DaemonSession session;
  session.result("roomEnqueueRegionUpdate", stmtAckedUpdate(pg.url, "A:R:main", "a", "f.go", 3));
  const json::Value read = {{"databaseUrl", pg.url}, {"roomKey", "A:R:main"}};
  for (int i = 0; i < 3; ++i) session.result("loadRoomRegions", read);  // prepared by now

  ASSERT_TRUE(pg.sql("ALTER TABLE public.regions ALTER COLUMN updated_at TYPE numeric;"));
  // More calls than the pool has connections, each of which prepared the read.
  for (int i = 0; i < 8; ++i) {
    const json::Value regions = session.result("loadRoomRegions", read);
    ASSERT_TRUE(regions.is_array()) << regions.dump();
    ASSERT_EQ(regions.size(), 1u) << regions.dump();
    EXPECT_EQ(regions[0]["filePath"], "f.go");
  }
  session.result("roomEnqueueRegionUpdate", stmtAckedUpdate(pg.url, "A:R:main", "a", "f.go", 5));
}

// A transaction pooler hands its few server connections to one client after another.
// Several daemons behind it, each with a mix of its own calls in an order of its own,
// get every call answered and read back exactly what they wrote, whether statements
// are prepared (by names the server holds for one text only) or sent by their text.
class BehindTransactionPooler : public ::testing::TestWithParam<const char*> {};

TEST_P(BehindTransactionPooler, EveryCallSucceedsAndEveryReadIsRight) {
  BackendDatabase pg;
  REREV_BACKEND_DATABASE(pg, Backend::kPostgresLegacy);
  REREV_PGBOUNCER(bouncer, pg.url);
  const std::string url = bouncer.url() + GetParam();
  constexpr int kDaemons = 4;
  constexpr int kRounds = 100;
  std::vector<std::string> problems(kDaemons);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int d = 0; d < kDaemons; ++d) {
    threads.emplace_back([&, d] {
      DaemonSession session;
      (void)session.call("daemon.health");
      // All start together, so that their calls meet on the pooler's connection.
      ready.fetch_add(1);
      while (ready.load() < kDaemons) std::this_thread::yield();
      const std::string room = "A:R" + std::to_string(d) + ":main";
      const std::string client = "c" + std::to_string(d);
      const std::string file = "f" + std::to_string(d) + ".go";
      const json::Value read = {{"databaseUrl", url}, {"roomKey", room}};
      // Each daemon prepares its statements in an order of its own.
      for (int i = 0; i < 2 * d; ++i) (void)session.call("loadRoomRegions", read);
      for (int round = 1; round <= kRounds && problems[d].empty(); ++round) {
        const json::Value ack = session.call("roomEnqueueRegionUpdate", stmtAckedUpdate(url, room, client, file, round));
        if (!ack.contains("result")) {
          problems[d] = "update " + std::to_string(round) + ": " + ack.dump();
          break;
        }
        const json::Value regions = session.call("loadRoomRegions", read);
        const json::Value rows = regions.contains("result") ? regions["result"] : json::Value();
        if (!rows.is_array() || rows.size() != 1 || rows[0]["clientId"] != client || rows[0]["filePath"] != file ||
            !rows[0]["ranges"].is_array() || rows[0]["ranges"].empty() || rows[0]["ranges"][0]["start"] != round) {
          problems[d] = "read " + std::to_string(round) + ": " + regions.dump();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int d = 0; d < kDaemons; ++d) EXPECT_EQ(problems[d], "") << "daemon " << d;
}

INSTANTIATE_TEST_SUITE_P(Preparing, BehindTransactionPooler, ::testing::Values("", "&prepare=off"),
                         [](const auto& info) { return std::string(*info.param == '\0' ? "Prepared" : "ByText"); });

// The URL option that turns preparing off reaches no one but the daemon: libpq never
// sees it, and a value other than "on" or "off" is refused.
TEST(PrepareOption, IsTakenOutOfTheUrlAndChecked) {
  BackendDatabase pg;
  REREV_BACKEND_DATABASE(pg, Backend::kPostgresLegacy);
  const size_t query = pg.url.find('?');
  ASSERT_NE(query, std::string::npos) << pg.url;
  const std::string base = pg.url.substr(0, query);
  for (const std::string option : {"?sslmode=disable&prepare=off", "?sslmode=disable&prepare=on",
                                   "?prepare=off&sslmode=disable", "?prepare=off",
                                   "?sslmode=disable&prepare=off&application_name=rerev"}) {
    auto opened = stmtOpenDirect(base + option);
    ASSERT_TRUE(opened) << opened.error().text();
    for (int i = 0; i < 3; ++i) {
      auto row = (*opened)->queryRow(Context::background(), "SELECT $1::integer + 1", {i});
      ASSERT_TRUE(row) << option << ": " << row.error().text();
      EXPECT_EQ((*row)[0].asInt(), i + 1);
    }
  }
  auto refused = stmtOpenDirect(pg.url + "&prepare=sometimes");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the database URL option prepare takes \"on\" or \"off\", not \"sometimes\"");
}

}  // namespace
}  // namespace rerev::testing
