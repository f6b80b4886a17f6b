// The ten DIF methods through the real binary.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "common/json.h"
#include "support/repo_daemon.h"

namespace rerev::testing {
namespace {

class DifDaemonTest : public RepoDaemonTest {
 protected:
  DifDaemonTest() : RepoDaemonTest("rerev-dif-daemon-") {}
};

TEST_F(DifDaemonTest, TurnThroughTheDaemon) {
  json::Value boot = result("runtime.bootstrap", json::Value::object());
  EXPECT_EQ(boot["ready"], true);
  EXPECT_TRUE(boot["activeDif"].is_null());

  json::Value opened = result("dif.open", {{"taskId", "T1"}});
  EXPECT_EQ(opened["created"], true);
  std::string difId = opened["dif"]["difId"];

  json::Value events = result("dif.events", json::parse(R"({"taskId":"T1","bridgeToZenk":true,"events":[
      {"eventId":"e1","type":"binding","payload":{"bindingId":"b1","filePath":"src/a.ts","symbolName":"run"}},
      {"eventId":"e2","type":"handoff","payload":{"handoffId":"h1","nextOwner":"bo"}}]})").value());
  EXPECT_EQ(events["acceptedCount"], 2);
  EXPECT_EQ(events["dif"]["difId"], difId);
  EXPECT_EQ(events["events"][0]["bridgeStatus"], "stored");

  EXPECT_EQ(result("difActive", json::Value::object())["dif"]["difId"], difId);
  json::Value file = result("projections.file", {{"filePath", "src/a.ts"}});
  EXPECT_EQ(file["payload"]["bindingCount"], 1);
  EXPECT_EQ(file["projectionVersion"], 1);
  EXPECT_EQ(result("projections.symbol", {{"symbolName", "run"}})["payload"]["bindingCount"], 1);
  EXPECT_EQ(result("projections.repo", json::Value::object())["payload"]["repoHeatmap"][0]["score"], 1);
  EXPECT_EQ(result("projections.handoffs", json::Value::object())["payload"]["handoffCount"], 1);

  json::Value resolved = result("retrieval.resolve", {{"filePath", "src/a.ts"}});
  EXPECT_EQ(resolved["fileProjection"]["projectionVersion"], 1);
  EXPECT_FALSE(resolved.contains("symbolProjection"));
  EXPECT_EQ(resolved["rawReadsImplicit"], false);

  json::Value esc = result("reads.escalate", {{"filePath", "src/a.ts"}, {"taskId", "T1"}});
  EXPECT_EQ(esc["difId"], difId);
  EXPECT_EQ(esc["stored"], true);
  // The escalation's event moves the file projection to its next version.
  EXPECT_EQ(result("projections.file", {{"filePath", "src/a.ts"}})["projectionVersion"], 2);
}

TEST_F(DifDaemonTest, ParamsAndErrors) {
  // Null params read as an empty object: no repoRoot.
  json::Value a = call("dif.open", nullptr);
  EXPECT_EQ(a["error"]["code"], -32603);
  EXPECT_EQ(errorData(a), "repoRoot is required");
  a = call("dif.active", json::Value::array());
  EXPECT_EQ(a["error"]["code"], -32603);
  a = call("runtime.bootstrap", nullptr);
  EXPECT_EQ(a["result"]["error"], "repoRoot is required");
  a = call("dif.events", json::Value::object());
  EXPECT_EQ(errorData(a), "unsupported dif event type \"\"");
  a = call("projections.file", json::Value::object());
  EXPECT_EQ(errorData(a), "filePath is required");
  a = call("retrievalResolve", {{"difId", "dif-none"}});
  EXPECT_EQ(errorData(a), "the query found no row");
}

// A migration that never ends is ended by the call's own deadline: the call answers
// with the reason and the daemon goes on serving.
TEST_F(DifDaemonTest, AnEndlessMigrationEndsWithTheCall) {
  repo_.write(".zenk/db/migrations/003_endless.sql",
              "CREATE TABLE IF NOT EXISTS counted(x);"
              " WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c)"
              " INSERT INTO counted SELECT x FROM c WHERE x < 0;");
  json::Value a = call("dif.open", json::Value::object());
  EXPECT_EQ(errorData(a), "apply runtime migration 003_endless.sql: the operation ran past its deadline");
  EXPECT_TRUE(session_.result("daemon.health").is_object()) << "the daemon answers the next call";
}

// After `rm -rf .zenk` (as `git clean -fdx` does while an editor keeps its daemon) and
// the migrations back (a fresh checkout), the next call opens a new database file: it
// is migrated as the first one was, rather than taken as done because its path was.
TEST_F(DifDaemonTest, ADatabaseMadeAgainAfterZenkIsRemovedIsMigrated) {
  json::Value first = result("dif.open", {{"taskId", "T1"}});
  EXPECT_EQ(first["created"], true);
  std::filesystem::remove_all(repo_.file(".zenk"));
  writeDifMigrations(repo_.path());
  json::Value again = call("dif.open", {{"taskId", "T1"}});
  ASSERT_TRUE(again.contains("result")) << again.dump();
  EXPECT_EQ(again["result"]["created"], true) << "the new file holds no run yet";
  EXPECT_NE(again["result"]["dif"]["difId"], first["dif"]["difId"]);
  EXPECT_EQ(result("dif.active", json::Value::object())["dif"]["difId"], again["result"]["dif"]["difId"]);
  EXPECT_TRUE(std::filesystem::is_regular_file(repo_.file(".zenk/db/zenk_runtime.sqlite3")));
}

// Parameters as deep as a request line may nest them reach every method whole: the
// handlers hand the decoded object on without copying it level by level.
TEST_F(DifDaemonTest, DeepParamsReachEveryMethod) {
  constexpr int kDepth = json::kMaxDepth - 10;
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  const json::Value root = repo_.path();
  struct Case {
    const char* method;
    const char* members;  // besides repoRoot and the deep member
    const char* deepKey;
  };
  const Case cases[] = {
      {"runtime.bootstrap", "", "extra"},
      {"dif.open", R"("taskId":"deep",)", "extra"},
      {"dif.events", R"("taskId":"deep","type":"decision",)", "actor"},
      {"dif.active", "", "extra"},
      {"projections.file", R"("filePath":"a.ts",)", "extra"},
      {"projections.symbol", R"("symbolName":"f",)", "extra"},
      {"projections.repo", "", "extra"},
      {"projections.handoffs", "", "extra"},
      {"retrieval.resolve", R"("filePath":"a.ts",)", "extra"},
      {"reads.escalate", R"("taskId":"deep",)", "requester"},
  };
  int id = 1000;
  for (const Case& c : cases) {
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":")" + c.method +
                       R"(","params":{"repoRoot":)" + root.dump() + "," + c.members + "\"" + c.deepKey +
                       "\":{\"d\":" + deep + "}}}";
    auto answer = json::parse(session_.rawCall(line));
    ASSERT_TRUE(answer) << c.method;
    EXPECT_EQ((*answer)["id"], id) << c.method;
    EXPECT_TRUE(answer->contains("result")) << c.method << ": " << answer->dump().substr(0, 300);
  }
}

}  // namespace
}  // namespace rerev::testing
