// Starts or stops the PostgreSQL server that the test processes of one test program
// share: CTest runs `rerev_pg_fixture start KEY` before the program's first test and
// `rerev_pg_fixture stop KEY` after its last.
//
// Without PostgreSQL on the machine a start succeeds with nothing started (the tests
// then skip), unless REREV_REQUIRE_SERVERS=1.
#include <cstdio>
#include <string_view>

#include "support/pg_server.h"

int main(int argc, char** argv) {
  if (argc != 3 || (std::string_view(argv[1]) != "start" && std::string_view(argv[1]) != "stop")) {
    std::fprintf(stderr, "usage: rerev_pg_fixture start|stop KEY\n");
    return 2;
  }
  const std::string key = argv[2];
  if (std::string_view(argv[1]) == "stop") {
    auto st = rerev::testing::stopSharedPgServer(key);
    if (!st) std::fprintf(stderr, "stopping the shared test server: %s\n", st.error().text().c_str());
    return st ? 0 : 1;
  }
  auto st = rerev::testing::startSharedPgServer(key);
  if (st) return 0;
  std::fprintf(stderr, "PostgreSQL test server unavailable: %s\n", st.error().text().c_str());
  return rerev::testing::serversRequired() ? 1 : 0;
}
