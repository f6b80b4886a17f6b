// The eight agent methods through the real binary.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/text.h"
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

// Values nested as deep as the reader takes them pass through every method, and come
// back whole where the answer carries them. The lines are written and read as text:
// a copy of such a value made by its copy constructor would recurse once per level.
TEST_F(AgentDaemonTest, DeeplyNestedValuesPassThrough) {
  // Migrations that index no member of an event's payload, so that a turn is stored as
  // deep as it comes (SQLite reads JSON only so deep, and would refuse it for the index).
  std::string indexes;
  for (const std::string& statement : split(difIndexMigration(), "\n")) {
    if (!contains(statement, "payload_json")) indexes += statement + "\n";
  }
  std::ofstream(repo_.path() + "/.zenk/db/migrations/002_indexes.sql") << indexes;

  constexpr int kDepth = 9000;
  std::string deep;
  for (int i = 0; i < kDepth - 1; ++i) deep += R"({"a":)";
  deep += "{}" + std::string(kDepth - 1, '}');
  struct Case {
    const char* method;
    std::string params;               // "DEEP" stands for the deep value, "ROOT" for the repository
    std::vector<std::string> deepAt;  // where the answer carries it whole
  };
  const Case cases[] = {
      {"zenk.registerSession", R"({"room":{"roomKey":"r","deep":DEEP},"repoRoot":"ROOT"})", {}},
      {"zenk.claimRegion",
       R"({"room":{"roomKey":"r","deep":DEEP},"agentSession":{"clientId":"c","deep":DEEP},"filePath":"a.ts",)"
       R"("implementationSessionId":"i","repoRoot":"ROOT"})",
       {}},
      {"zenk.releaseRegion", R"({"room":{"roomKey":"r","deep":DEEP},"ownershipToken":"t","repoRoot":"ROOT"})", {}},
      {"zenk.collectContext",
       R"({"workflowOperation":"review","room":{"roomKey":"r","deep":DEEP},"files":[DEEP],"artifactTargets":[DEEP],)"
       R"("repoRoot":"ROOT"})",
       {"/room/deep", "/difBundle/execution_slice/unit_inputs/required_file_targets/0",
        "/promptBundle/executionSlice/unit_inputs/required_artifact_targets/0",
        "/difBundle/execution_requirements/required_artifact_targets/0"}},
      {"zenk.preflight",
       R"({"workflowOperation":"review","room":{"roomKey":"r","deep":DEEP},"agentSession":{"clientId":"c","deep":DEEP},)"
       R"("files":["d.ts",DEEP],"artifactTargets":[DEEP],"snapshot":{"difBundle":{"truth_basis":{"deep":DEEP}}},)"
       R"("expectedOutputSchema":{"deep":DEEP},"repoRoot":"ROOT"})",
       {"/turnBundle/unit_inputs/required_file_targets/1", "/turnBundle/truth_basis/deep",
        "/turnBundle/execution_requirements/required_artifact_targets/0", "/turnBundle/expected_output_schema/deep"}},
      {"zenk.preflight",
       R"({"room":{"roomKey":"r","deep":DEEP},"agentSession":{"clientId":"c","deep":DEEP},"files":["d.ts"],)"
       R"("repoRoot":"ROOT"})",
       {}},
      {"zenk.scorecard", R"({"turnBundle":{"unit_inputs":{"x":DEEP}},"snapshot":{"difBundle":{"deep":DEEP}}})", {}},
      {"zenk.persistPromptTurn",
       R"({"room":{"roomKey":"r","deep":DEEP},"promptTurnId":"deep-1","artifactTargets":[DEEP],)"
       R"("providerTrace":{"invoked_tools":[DEEP]},"repoRoot":"ROOT"})",
       {}},
      {"zenk.listPromptTurns",
       R"({"room":{"roomKey":"r","deep":DEEP},"repoRoot":"ROOT"})",
       {"/items/0/prompt_turn/artifact_targets/0"}},
  };
  int id = 0;
  for (const Case& c : cases) {
    std::string params = c.params;
    params = replaceAll(replaceAll(params, "ROOT", repo_.path()), "DEEP", deep);
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":")" + c.method +
                       R"(","params":)" + params + "}";
    auto answer = json::parse(session_.rawCall(line));
    ASSERT_TRUE(answer) << c.method << ": " << answer.error().text();
    ASSERT_TRUE(answer->contains("result")) << c.method << ": " << answer->value("error", json::Value()).dump();
    const json::Value& result = (*answer)["result"];
    ASSERT_TRUE(result.is_object()) << c.method;
    for (const std::string& at : c.deepAt) {
      json::Value::json_pointer pointer(at);
      ASSERT_TRUE(result.contains(pointer)) << c.method << " " << at;
      EXPECT_EQ(json::nestingDepth(result.at(pointer)), kDepth) << c.method << " " << at;
    }
  }
}

}  // namespace
}  // namespace rerev::testing
