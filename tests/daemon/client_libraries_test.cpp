// The PostgreSQL and HTTP client libraries are loaded when a call first needs them, not
// when the daemon starts; where one cannot be loaded, only the calls that need it fail,
// with an error that names the library, and every other call is served.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>

#include "support/db_backends.h"
#include "support/harness.h"

namespace rerev::testing {
namespace {

constexpr int64_t kT = 4102444800000;

// Whether the process has a file of that name mapped (its maps list the loaded libraries).
bool mapsLibrary(pid_t pid, const std::string& fileName) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("/" + fileName) != std::string::npos;
}

json::Value regionUpdate(const std::string& url) {
  return {{"databaseUrl", url}, {"roomKey", "A:R:main"}, {"clientId", "a"}, {"filePath", "f.go"},
          {"ranges", {{{"start", 1}, {"end", 2}}}}, {"nowMs", kT}, {"ackRequired", true}};
}

// Port 1 on loopback refuses at once: the call reaches the HTTP client and fails there.
const json::Value kRunList = {{"serverBaseUrl", "http://127.0.0.1:1"}, {"accessToken", "t"}, {"owner", "o"},
                              {"repo", "r"}};

TEST(ClientLibraries, AreLoadedWhenACallFirstNeedsThem) {
  BackendDatabase pg;
  REREV_BACKEND_DATABASE(pg, Backend::kPostgresContext);
  ASSERT_TRUE(addRepo(pg, "A", "R"));
  Daemon d;
  auto health = d.call(1, "daemon.health");
  ASSERT_TRUE(health && health->contains("result"));
  EXPECT_FALSE(mapsLibrary(d.pid(), "libpq.so.5"));
  EXPECT_FALSE(mapsLibrary(d.pid(), "libcurl.so.4"));

  auto persisted = d.call(2, "roomEnqueueRegionUpdate", regionUpdate(pg.url));
  ASSERT_TRUE(persisted && persisted->contains("result")) << (persisted ? persisted->dump() : "no answer");
  EXPECT_TRUE(mapsLibrary(d.pid(), "libpq.so.5"));
  EXPECT_FALSE(mapsLibrary(d.pid(), "libcurl.so.4"));

  ASSERT_TRUE(d.writeLine(Daemon::requestLine(3, "ci.runList", kRunList)));
  auto listed = d.readAnswer(40s);
  ASSERT_TRUE(listed && listed->contains("error")) << (listed ? listed->dump() : "no answer");
  EXPECT_NE(errorData(*listed).find("connect"), std::string::npos) << errorData(*listed);
  EXPECT_TRUE(mapsLibrary(d.pid(), "libcurl.so.4"));
}

TEST(ClientLibraries, ThatCannotBeLoadedFailOnlyTheCallsThatNeedThem) {
  BackendDatabase sqlite;
  REREV_BACKEND_DATABASE(sqlite, Backend::kSqlite);
  // Files by the libraries' names that are no libraries, found first on the search path.
  ScratchDir broken;
  for (const char* name : {"libpq.so.5", "libcurl.so.4"}) std::ofstream(broken.file(name)) << "not a library\n";
  Daemon d(DaemonOptions{.env = {{"LD_LIBRARY_PATH", broken.path()}}});

  struct Case {
    const char* method;
    json::Value params;
    std::string wantPrefix;  // empty: served
    const char* library;
  };
  const Case cases[] = {
      {"roomEnqueueRegionUpdate", regionUpdate("postgres://u@127.0.0.1:1/db"),
       "the PostgreSQL client library could not be loaded: ", "libpq.so.5"},
      {"ci.runList", kRunList, "the HTTP client library could not be loaded: ", "libcurl.so.4"},
      {"roomEnqueueRegionUpdate", regionUpdate(sqlite.url), "", ""},
      {"daemon.health", json::Value::object(), "", ""},
      // A library that failed once fails the same way on the next call.
      {"roomEnqueueRegionUpdate", regionUpdate("postgres://u@127.0.0.1:1/other"),
       "the PostgreSQL client library could not be loaded: ", "libpq.so.5"},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    ASSERT_TRUE(d.writeLine(Daemon::requestLine(++id, c.method, c.params)));
    auto a = d.readAnswer(40s);
    ASSERT_TRUE(a);
    if (c.wantPrefix.empty()) {
      EXPECT_TRUE(a->contains("result")) << a->dump();
      continue;
    }
    const std::string data = errorData(*a);
    const size_t at = data.find(c.wantPrefix);
    ASSERT_NE(at, std::string::npos) << data;
    EXPECT_NE(data.find(c.library, at), std::string::npos) << data;
  }
}

}  // namespace
}  // namespace rerev::testing
