#pragma once
// A throwaway Redis server for tests: redis-server on 127.0.0.1 on a free port, with
// its files in a temporary directory, no persistence. One per test program (started on
// first use, stopped when the program ends); tests keep apart by their own key prefix.
// Without redis-server the test is skipped, or fails when REREV_REQUIRE_SERVERS=1.
#include <string>
#include <vector>

#include "common/error.h"

namespace rerev::testing {

class RedisServer {
 public:
  int port() const { return port_; }
  // "redis://127.0.0.1:PORT".
  std::string url() const;
  // redis-cli against the server; its standard output.
  Result<std::string> cli(const std::vector<std::string>& args) const;
  // Kills the server at once (SIGKILL), as a crash would.
  void kill();
  // Starts it again on the same port.
  Status restart();
  // Kills it and removes its directory (at the end of the test program).
  void stopAndRemove();

  // The process's server, started on first use.
  static Result<RedisServer*> shared();

 private:
  RedisServer() = default;
  Status launch();

  std::string dir_;
  int port_ = 0;
};

}  // namespace rerev::testing

// Declares `rerev::testing::RedisServer& var`, or ends the test: skipped without a
// server, failed when servers are required.
#define REREV_REDIS_SERVER(var)                                                          \
  auto var##_redis = ::rerev::testing::RedisServer::shared();                            \
  if (!var##_redis) {                                                                    \
    if (::rerev::testing::serversRequired()) {                                           \
      FAIL() << "Redis test server unavailable: " << var##_redis.error().text();         \
    } else {                                                                             \
      GTEST_SKIP() << "Redis test server unavailable: " << var##_redis.error().text();   \
    }                                                                                    \
  }                                                                                      \
  ::rerev::testing::RedisServer& var = **var##_redis
