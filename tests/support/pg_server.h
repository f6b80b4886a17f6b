#pragma once
// A throwaway PostgreSQL server for tests, with the collaboration service's schema.
//
// The first call in a test process starts a private server on 127.0.0.1 (a free port;
// its unix socket in a temporary directory), from a cluster that initdb built once per
// machine (C locale, trust authentication) and that already holds one template
// database per layout; the server is stopped and its directory removed when the test
// program ends. Each call then clones a fresh database from the layout's template, so
// tests never see each other's rows. Tests in parallel processes each get their own
// server. When running as root the server runs as the "postgres" user.
//
// Usage in a test body (or SetUp):
//   REREV_PG_DATABASE(url, rerev::testing::PgLayout::kContextPlane);
//   auto handle = rerev::db::open(ctx, url);
// Without PostgreSQL on the machine the test is skipped, or fails when the environment
// sets REREV_REQUIRE_SERVERS=1.
#include <string>

#include "common/error.h"

namespace rerev::testing {

enum class PgLayout {
  kContextPlane,                // every public.zenk_context_* table, the legacy tables
                                // and the three service functions
  kContextPlaneNoOperationLog,  // the same without public.zenk_context_room_operations
  kLegacy,                      // only regions, revision_log, user_marker_ranges and
                                // realtime_conflicts, as a pre-context-plane database
};

struct PgDatabase {
  std::string name;  // the database name
  std::string url;   // "postgres://postgres@127.0.0.1:PORT/NAME?sslmode=disable"
};

// A fresh database of `layout` on this process's server (started on first use).
Result<PgDatabase> createPgDatabase(PgLayout layout);

// Runs SQL (several statements allowed) on a database of the test server through psql;
// for fixtures that need rows or tables the stores do not write themselves.
Status runPgSql(const PgDatabase& db, const std::string& sql);

// A URL on this server's port where nothing answers the database name (for error
// tests): an existing server, a missing database.
Result<std::string> pgMissingDatabaseUrl();

// Stops this process's server now (test programs need not: their end does it); for
// programs without a test run, such as benchmarks.
void stopPgServer();

// The server shared by the test processes that run with REREV_PG_SHARED=key: started
// (any earlier one of the same key stopped first) and stopped by the rerev_pg_fixture
// program around a test program's run.
Status startSharedPgServer(const std::string& key);
Status stopSharedPgServer(const std::string& key);

// True when REREV_REQUIRE_SERVERS=1: a missing server is a failure, not a skip.
bool serversRequired();

}  // namespace rerev::testing

// Declares `const std::string var` holding the URL of a fresh database of `layout`, or
// ends the test: skipped without a server, failed when servers are required.
#define REREV_PG_DATABASE(var, layout)                                                     \
  auto var##_pg = ::rerev::testing::createPgDatabase(layout);                              \
  if (!var##_pg) {                                                                          \
    if (::rerev::testing::serversRequired()) {                                             \
      FAIL() << "PostgreSQL test server unavailable: " << var##_pg.error().text();        \
    } else {                                                                                \
      GTEST_SKIP() << "PostgreSQL test server unavailable: " << var##_pg.error().text();  \
    }                                                                                       \
  }                                                                                         \
  const std::string var = var##_pg->url
