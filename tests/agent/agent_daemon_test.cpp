// The eight agent methods through the real binary.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace rerev::testing
