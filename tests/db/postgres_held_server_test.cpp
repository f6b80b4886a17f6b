// A PostgreSQL server that stops answering (a hung host, a dead link) holds no call past
// its deadline: the daemon answers it, goes on answering others, and once the server
// answers again its next call succeeds.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "common/context.h"
#include "db/sql.h"

#include "support/daemon_session.h"
#include "support/db_backends.h"
#include "support/tcp_proxy.h"

namespace rerev::testing {
namespace {

constexpr int64_t kT = 4102444800000;

json::Value regionUpdate(const std::string& url, int64_t line) {
  return {{"databaseUrl", url},      {"roomKey", "A:R:main"},
          {"clientId", "a"},         {"filePath", "f.go"},
          {"ranges", {{{"start", line}, {"end", line + 1}}}},
          {"nowMs", kT + line},      {"ackRequired", true}};
}

TEST(HeldPostgresServer, ACallEndsByItsDeadlineAndTheDaemonKeepsAnswering) {
  BackendDatabase pg;
  REREV_BACKEND_DATABASE(pg, Backend::kPostgresContext);
  ASSERT_TRUE(addRepo(pg, "A", "R"));
  TcpProxy proxy(serverPort(pg.url));
  ASSERT_NE(proxy.port(), 0);
  const std::string url = withPort(pg.url, proxy.port());

  DaemonSession session;
  // The pool now holds a connection through the relay.
  session.result("roomEnqueueRegionUpdate", regionUpdate(url, 1));

  proxy.hold();
  Daemon& d = session.daemon();
  ASSERT_TRUE(d.writeLine(Daemon::requestLine("held", "roomEnqueueRegionUpdate", regionUpdate(url, 5))));
  ASSERT_TRUE(d.writeLine(Daemon::requestLine("health", "daemon.health")));
  auto held = d.readAnswer();
  ASSERT_TRUE(held.has_value()) << "no answer while the server is held";
  EXPECT_EQ((*held)["id"], "held");
  EXPECT_NE(errorData(*held).find("the operation ran past its deadline"), std::string::npos) << held->dump();
  auto health = d.readAnswer();
  ASSERT_TRUE(health.has_value()) << "no answer to daemon.health";
  EXPECT_EQ((*health)["id"], "health");
  EXPECT_TRUE(health->contains("result")) << health->dump();

  proxy.release();
  session.result("roomEnqueueRegionUpdate", regionUpdate(url, 9));
}

// Statements sent together to a server that stops answering end at their deadline
// too, and the pool serves the next call once the server answers again.
TEST(HeldPostgresServer, StatementsSentTogetherEndByTheirDeadline) {
  BackendDatabase pg;
  REREV_BACKEND_DATABASE(pg, Backend::kPostgresLegacy);
  TcpProxy proxy(serverPort(pg.url));
  ASSERT_NE(proxy.port(), 0);
  auto opened = db::Database::openPostgres(withPort(pg.url, proxy.port()));
  ASSERT_TRUE(opened) << opened.error().text();
  db::Database& database = **opened;
  const Context ctx = Context::background();
  ASSERT_TRUE(database.exec(ctx, "SELECT 1"));  // connected through the relay

  proxy.hold();
  const Context hurried = Context::withTimeout(ctx, std::chrono::milliseconds(300));
  auto held = database.queryAll(hurried, {{"SELECT 1", {}}, {"SELECT $1::integer", {2}}});
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().is(ErrorKind::kDeadlineExceeded)) << held.error().text();

  proxy.release();
  auto next = database.queryAll(ctx, {{"SELECT 1", {}}, {"SELECT $1::integer", {2}}});
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ((*next)[1][0][0].asInt(), 2);
}

}  // namespace
}  // namespace rerev::testing
