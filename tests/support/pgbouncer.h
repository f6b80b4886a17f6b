#pragma once
// A throwaway pgbouncer in transaction mode in front of the tests' PostgreSQL server:
// listening on 127.0.0.1 on a free port, with one server connection per database, so
// that its clients take turns on the same server connections from one transaction to
// the next. One per test that starts it; stopped when it goes out of scope.
//
//   REREV_PG_DATABASE(url, rerev::testing::PgLayout::kLegacy);
//   REREV_PGBOUNCER(bouncer, url);
//   daemon's databaseUrl: bouncer.url()
// Without pgbouncer on the machine the test is skipped, or fails when the environment
// sets REREV_REQUIRE_SERVERS=1.
#include <memory>
#include <string>

#include "common/error.h"

namespace rerev::testing {

class PgBouncer {
 public:
  ~PgBouncer();
  PgBouncer(const PgBouncer&) = delete;
  PgBouncer& operator=(const PgBouncer&) = delete;

  // Starts one in front of the server of `databaseUrl` (a URL of createPgDatabase).
  static Result<std::unique_ptr<PgBouncer>> start(const std::string& databaseUrl);

  // `databaseUrl` with the pooler's port in place of the server's.
  const std::string& url() const { return url_; }

 private:
  PgBouncer() = default;
  std::string dir_;
  std::string url_;
};

}  // namespace rerev::testing

// Declares `rerev::testing::PgBouncer& var` in front of the server of `databaseUrl`, or
// ends the test: skipped without pgbouncer, failed when servers are required.
#define REREV_PGBOUNCER(var, databaseUrl)                                                  \
  auto var##_bouncer = ::rerev::testing::PgBouncer::start(databaseUrl);                    \
  if (!var##_bouncer) {                                                                    \
    if (::rerev::testing::serversRequired()) {                                             \
      FAIL() << "pgbouncer unavailable: " << var##_bouncer.error().text();                 \
    } else {                                                                               \
      GTEST_SKIP() << "pgbouncer unavailable: " << var##_bouncer.error().text();           \
    }                                                                                      \
  }                                                                                        \
  ::rerev::testing::PgBouncer& var = **var##_bouncer
