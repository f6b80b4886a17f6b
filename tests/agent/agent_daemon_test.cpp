// The eight agent methods through the real binary.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "support/repo_daemon.h"

namespace rerev::testing {
namespace {

class AgentDaemonTest : public RepoDaemonTest {
 protected:
  AgentDaemonTest() : RepoDaemonTest("rerev-agent-daemon-") {}
};

TEST_F(AgentDaemonTest, TurnThroughTheDaemon) {
  json::Value room = {{"roomKey", "al:api:main"}, {"branch", "main"}};
  json::Value session = result("zenk.registerSession", {{"room", room}, {"taskId", "T1"}});
  EXPECT_EQ(session["platform"], "zenk_extension");

  json::Value snapshot = result("zenk.collectContext", {{"room", room}, {"taskId", "T1"}, {"files", {"src/a.ts"}}});
  EXPECT_FALSE(snapshot["difBundle"]["dif_id"].get<std::string>().empty());

  json::Value turn = result("zenk.preflight", {{"snapshot", snapshot}, {"room", room}, {"agentSession", session},
                                               {"files", {"src/a.ts"}}, {"taskId", "T1"}});
  ASSERT_EQ(turn["preflight"]["ownershipTokens"].size(), 1u);
  EXPECT_EQ(turn["preflight"]["claimAcquired"], true);

  // Another client is blocked by the claim the preflight took.
  json::Value blocked = result("zenkClaimRegion", {{"room", room}, {"filePath", "src/a.ts"}, {"startLine", 5},
                                                   {"implementationSessionId", "other"},
                                                   {"agentSession", {{"clientId", "someone-else"}}}});
  EXPECT_EQ(blocked["ok"], false);
  EXPECT_EQ(blocked["blocker"]["code"], "claim_conflict");

  json::Value stored = result("zenk.persistPromptTurn", {{"room", room}, {"promptTurnId", "pt-1"}, {"taskId", "T1"},
                                                         {"userInput", "fix"}, {"status", "done"}});
  EXPECT_EQ(stored, (json::Value{{"promptTurnId", "pt-1"}, {"status", "done"}, {"stored", true}}));
  json::Value page = result("zenk.listPromptTurns", {{"room", room}});
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["items"][0]["prompt_turn"]["prompt_turn_id"], "pt-1");

  json::Value card = result("zenk.scorecard", {{"snapshot", snapshot}, {"turnBundle", turn["turnBundle"]},
                                               {"preflight", turn["preflight"]}, {"turnResult", {{"success", true}}}});
  EXPECT_EQ(card["claim_region_calls"], 1);
  EXPECT_EQ(card["review_gate_passed"], true);
  EXPECT_EQ(card["instance_id"], "al:api:main");

  std::string token = turn["preflight"]["ownershipTokens"][0];
  EXPECT_EQ(result("zenk.releaseRegion", {{"room", room}, {"ownershipToken", token}})["released"], true);
}

TEST_F(AgentDaemonTest, NullsAndErrors) {
  for (const char* m : {"zenk.registerSession", "zenk.claimRegion", "zenk.releaseRegion"}) {
    json::Value a = call(m, json::Value::object());
    ASSERT_TRUE(a.contains("result")) << m << a.dump();
    EXPECT_TRUE(a["result"].is_null()) << m;
  }
  EXPECT_EQ(errorData(call("zenk.collectContext", nullptr)), "repoRoot is required when DIF intent context is mandatory");
  EXPECT_EQ(errorData(call("zenk.persistPromptTurn", json::Value::object())),
            "room is required for DIF-backed prompt turn persistence");
  EXPECT_EQ(result("zenk.listPromptTurns", nullptr), (json::Value{{"items", json::Value::array()}, {"hasMore", false}, {"nextCursor", nullptr}}));
  EXPECT_EQ(result("zenkScorecard", nullptr)["exit_class"], "unknown");
  EXPECT_EQ(result("zenk.preflight", nullptr)["preflight"]["blockedFinishReason"], "coordination_summary_required");
  EXPECT_EQ(call("zenk.claimRegion", json::Value::array())["error"]["code"], -32603);
}

// Numbers arrive from the wire as doubles and members in whatever form the host sent:
// the claim reads them leniently and names the requested lines in its blocker.
TEST_F(AgentDaemonTest, ClaimsReadWireValuesLeniently) {
  json::Value room = {{"roomKey", "al:api:main"}};
  json::Value held = result("zenk.claimRegion", {{"room", room}, {"filePath", "src/a.ts"}, {"startLine", 10.0},
                                                 {"endLine", "3"}, {"implementationSessionId", "s"},
                                                 {"agentSession", {{"clientId", "agent-a"}}}});
  EXPECT_EQ(held["claim"]["startLine"], 3);
  EXPECT_EQ(held["claim"]["endLine"], 10);
  struct Case {
    json::Value start, end;
    const char* path;
    bool ok;
    const char* lines;  // of the blocker, when blocked
  };
  const Case cases[] = {
      {" 7.9", "\n5", "src/a.ts", false, "7-7"},   // a line break before the digits reads 0
      {"+5x", -2.9, "src/a.ts", false, "5-5"},      // leading integer, negative end is the start
      {11.0, 30.0, "src/a.ts", true, ""},           // 10 is the holder's last line
      {0.0, 0.0, "./src/a.ts", true, ""},          // another path is another file
      {nullptr, 3.9, "src/a.ts", false, "1-3"},     // null reads 0, so the start is 1
  };
  for (const Case& c : cases) {
    json::Value a = result("zenk.claimRegion", {{"room", room}, {"filePath", c.path}, {"startLine", c.start},
                                                {"endLine", c.end}, {"implementationSessionId", "s2"},
                                                {"agentSession", {{"clientId", "agent-b"}}}});
    EXPECT_EQ(a["ok"], c.ok) << c.start.dump() << " " << c.end.dump();
    if (!c.ok) {
      EXPECT_EQ(a["blocker"]["message"], std::string("Region already claimed by agent-a for src/a.ts:") + c.lines + ".");
    }
  }
  json::Value number = result("zenk.claimRegion", {{"room", room}, {"filePath", 1234567.0}, {"implementationSessionId", 2.5}});
  EXPECT_EQ(number["claim"]["filePath"], "1.234567e+06");
  json::Value released = result("zenk.releaseRegion", {{"room", room}, {"ownershipToken", " " + held["ownershipToken"].get<std::string>() + " "}});
  EXPECT_EQ(released["released"], true);
  EXPECT_EQ(released["release"]["ownershipToken"], held["ownershipToken"]);
}

// Turns sharing one time, one of them stored without any id, page one at a time through
// the daemon: each turn once, newest first, and the last page says there is no more.
TEST_F(AgentDaemonTest, PagingThroughTiesOneTurnAPage) {
  json::Value room = {{"roomKey", "al:api:main"}};
  for (json::Value ids : {json::Value{{"promptTurnId", "a"}}, json::Value{{"promptTurnId", "b"}},
                          json::Value::object(), json::Value{{"eventId", "e-c"}}, json::Value{{"promptTurnId", "d"}}}) {
    ids["room"] = room;
    ids["finishedAt"] = ids.value("promptTurnId", "") == "d" ? 200.0 : 100.0;
    ids["startedAt"] = 50.0;
    EXPECT_EQ(result("zenk.persistPromptTurn", ids)["stored"], true);
  }
  std::vector<std::string> seen;
  json::Value cursor;
  for (int page = 0; page < 10; ++page) {
    json::Value params = {{"room", room}, {"limit", 1.0}};
    if (!cursor.is_null()) params["beforePromptTurnId"] = cursor;
    json::Value got = result("zenk.listPromptTurns", params);
    ASSERT_EQ(got["items"].size(), 1u);
    seen.push_back(got["items"][0]["prompt_turn"]["prompt_turn_id"]);
    cursor = got["nextCursor"];
    EXPECT_EQ(got["hasMore"], !cursor.is_null());
    if (cursor.is_null()) break;
  }
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], "d");
  std::vector<std::string> sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
}

}  // namespace
}  // namespace rerev::testing
