// The turn context, the preflight gates and the scorecard.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/zenk_requirements.h"
#include "agent_fixture.h"
#include "common/record_value.h"
#include "common/text.h"

namespace rerev::agent {
namespace {

using testing::AgentTest;
using testing::jsonLiteral;

TEST(ZenkRequirements, FileTargetsAreNormalised) {
  auto t = normalizeZenkFileTargets(jsonLiteral(R"(["a.ts"," a.ts ",{"path":"a.ts"},{"file_path":"a.ts","start_line":3},
      {"start_line":null,"startLine":5,"filePath":"b.ts"},{"path":" "},7,null])"));
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].toValue(), jsonLiteral(R"({"file_path":"a.ts"})"));
  EXPECT_EQ(t[1].toValue(), jsonLiteral(R"({"file_path":"a.ts","start_line":3})"));
  EXPECT_EQ(t[2].toValue(), jsonLiteral(R"({"file_path":"b.ts","start_line":0})")) << "the first present key wins";
  EXPECT_TRUE(normalizeZenkFileTargets(jsonLiteral(R"("a.ts")")).empty());
}

TEST(ZenkRequirements, DerivationTable) {
  struct Case {
    const char* op;
    const char* files;
    const char* artifacts;
    bool intent, claim;
  };
  const Case cases[] = {
      {"task_execute", R"(["a"])", "[]", true, true},   {"write", "[]", "[]", true, false},
      {"review", R"(["a"])", "[]", true, false},        {"review", "[]", R"(["x"])", true, false},
      {"review", "[]", "[]", false, false},             {"Write", R"(["a"])", "[]", true, false},
      {" implementation ", R"(["a"])", "[]", true, true},
  };
  for (const auto& c : cases) {
    auto r = deriveZenkRequirements(c.op, jsonLiteral(c.files), jsonLiteral(c.artifacts));
    EXPECT_EQ(r.intentContextRequired, c.intent) << c.op << c.files << c.artifacts;
    EXPECT_EQ(r.coordinationSummaryRequired, c.intent) << c.op;
    EXPECT_EQ(r.conflictCheckRequired, c.claim) << c.op << c.files;
    EXPECT_EQ(r.regionClaimRequired, c.claim) << c.op << c.files;
  }
  auto r = deriveZenkRequirements("review", jsonLiteral("[]"), jsonLiteral(R"(["x",{"k":1}])"));
  EXPECT_EQ(r.toValue()["required_artifact_targets"], jsonLiteral(R"([{"k":1}])"));
}

TEST_F(AgentTest, CollectContextErrorsAndDefaults) {
  auto r = rt().collectContext(ctx(), jsonLiteral("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "repoRoot is required when DIF intent context is mandatory");

  json::Value s = must(rt().collectContext(ctx(), jsonLiteral(R"({"workflowOperation":"review","prompt":""})")));
  EXPECT_EQ(s.size(), 7u);
  EXPECT_TRUE(s["room"].is_null());
  EXPECT_FALSE(s["difBundle"].contains("dif_id"));
  EXPECT_EQ(s["difBundle"]["truth_basis"]["truth_basis_type"], "daemon_local");
  EXPECT_TRUE(hasPrefix(s["difBundle"]["run_id"].get<std::string>(), "run-"));
  EXPECT_EQ(s["difBundle"]["feature_id"], "feature:workspace");
  EXPECT_EQ(s["promptBundle"]["composedPrompt"], s["promptBundle"]["systemPrompt"]);
  EXPECT_EQ(s["promptBundle"]["systemPrompt"],
            "Zenk context was prepared by the local daemon.\nRespect the DB-first repo contract and preserve "
            "user-visible UX.\nWorkflow operation: review\nExecution requirement source: daemon_derived");
  EXPECT_EQ(s["promptBundle"].size(), 14u);

  // A repository without migrations: ignored for a turn without intent context, fatal with.
  rerev::testing::TempDir bare("rerev-agent-bare-");
  json::Value p = {{"workflowOperation", "review"}, {"repoRoot", bare.path()}};
  EXPECT_EQ(must(rt().collectContext(ctx(), p))["difBundle"]["truth_basis"]["truth_basis_type"], "daemon_local");
  p["workflowOperation"] = "write";
  r = rt().collectContext(ctx(), p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(hasPrefix(r.error().text(), "failed to open DIF context: open runtime migrations: ")) << r.error().text();
}

TEST_F(AgentTest, CollectContextOpensTheRun) {
  json::Value p = P(R"({"room":{"roomKey":"al:api:main"},"taskId":"T1","promptTurnId":"pt-1","prompt":" fix it ",
                        "files":["a.ts","a.ts"],"mode":"fast"})");
  json::Value s = must(rt().collectContext(ctx(), p));
  json::Value bundle = s["difBundle"];
  EXPECT_TRUE(hasPrefix(bundle["dif_id"].get<std::string>(), "dif-"));
  EXPECT_EQ(bundle["run_id"], "pt-1");
  EXPECT_EQ(bundle["truth_basis"]["truth_basis_type"], "local_dif_runtime");
  EXPECT_EQ(bundle["execution_requirements"]["required_file_targets"], jsonLiteral(R"([{"file_path":"a.ts"}])"));
  EXPECT_EQ(bundle["execution_slice"]["unit_inputs"]["required_file_targets"], jsonLiteral(R"(["a.ts","a.ts"])"));
  EXPECT_EQ(bundle["execution_slice"]["unit_constraints"]["mode"], "fast");
  EXPECT_EQ(s["promptBundle"]["userPrompt"], "fix it");
  EXPECT_TRUE(hasSuffix(s["promptBundle"]["composedPrompt"].get<std::string>(), "daemon_derived\n\nfix it"));
  EXPECT_EQ(s["room"], jsonLiteral(R"({"roomKey":"al:api:main"})"));
  json::Value active = must(difRt().activeDif(ctx(), P()));
  EXPECT_EQ(active["dif"]["difId"], bundle["dif_id"]);
  EXPECT_EQ(active["dif"]["roomKey"], "al:api:main");
  // The same turn again reuses the run.
  EXPECT_EQ(must(rt().collectContext(ctx(), p))["difBundle"]["dif_id"], bundle["dif_id"]);
}

// The run is opened under the call's context: a repository migration that runs past the
// deadline ends with it, ignored without intent context and the call's failure with it.
TEST_F(AgentTest, CollectContextOpensTheRunWithinTheCallsDeadline) {
  // Twenty million rows: far more than the deadline lets it count.
  dir_.write(".zenk/db/migrations/003_long.sql",
             "CREATE TABLE IF NOT EXISTS counted(x);"
             " WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000000)"
             " INSERT INTO counted SELECT x FROM c WHERE x < 0;");
  json::Value p = P(R"({"workflowOperation":"review"})");
  Context shortCall = Context::withTimeout(Context::background(), std::chrono::milliseconds(200));
  EXPECT_EQ(must(rt().collectContext(shortCall, p))["difBundle"]["truth_basis"]["truth_basis_type"], "daemon_local");
  p["workflowOperation"] = "write";
  shortCall = Context::withTimeout(Context::background(), std::chrono::milliseconds(200));
  auto r = rt().collectContext(shortCall, p);
  ASSERT_FALSE(r) << "the migration ran to its end";
  EXPECT_EQ(r.error().text(),
            "failed to open DIF context: apply runtime migration 003_long.sql: the operation ran past its deadline");
}

class PreflightTest : public AgentTest {
 protected:
  json::Value preflight(const std::string& client, const std::string& files, const std::string& extra = "{}") {
    json::Value p = P(extra);
    p["room"] = {{"roomKey", "al:api:main"}, {"branch", "main"}};
    p["agentSession"] = {{"clientId", client}, {"agentId", "agent-" + client}, {"deviceId", "dev"}};
    p["files"] = jsonLiteral(files);
    p["taskId"] = "T-1";
    advance(1);
    return must(rt().prepareTurn(ctx(), p));
  }
};

TEST_F(PreflightTest, WritingTurnWithoutRoomIsBlockedByGateOne) {
  json::Value r = must(rt().prepareTurn(ctx(), jsonLiteral(R"({"files":["a.ts"]})")));
  json::Value pf = r["preflight"];
  EXPECT_EQ(r["executionRequirementsSource"], "daemon_derived");
  EXPECT_EQ(pf["blockedFinishReason"], "coordination_summary_required");
  EXPECT_EQ(pf["blockedReason"], "Coordination summary is required, but no active Zenk room is available.");
  EXPECT_EQ(pf["coordinationPreflightSatisfied"], false);
  EXPECT_EQ(pf["conflictCheckSatisfied"], false);
  EXPECT_EQ(pf["claimAcquired"], false);
  EXPECT_EQ(r["turnBundle"].size(), 16u);
  EXPECT_EQ(r["turnBundle"]["implementation_session_id"], "workspace:codex");
  EXPECT_EQ(r["turnBundle"]["truth_basis"], jsonLiteral(R"({"freshness_status":"fresh","truth_basis_type":"daemon_local"})"));
  EXPECT_EQ(r["turnBundle"]["unit_id"], "workspace-unit");
}

TEST_F(PreflightTest, TurnsWithoutTargets) {
  json::Value r = must(rt().prepareTurn(ctx(), jsonLiteral(R"({"room":{"roomKey":"r"}})")));
  EXPECT_EQ(r["preflight"]["freshIntentSatisfied"], false);
  EXPECT_EQ(r["preflight"]["conflictCheckRequired"], false);
  EXPECT_FALSE(r["preflight"].contains("blockedReason"));
  r = must(rt().prepareTurn(ctx(), jsonLiteral(R"({"workflowOperation":"review"})")));
  EXPECT_EQ(r["preflight"]["freshIntentSatisfied"], true);
  EXPECT_EQ(r["preflight"]["contextBundleCalls"], 0);
  EXPECT_FALSE(r["preflight"].contains("blockedReason"));
}

TEST_F(PreflightTest, TwoAgentsSeeEachOther) {
  // Agent a takes b.ts and line 4 of c.ts.
  json::Value a = preflight("agent-a", R"([{"path":"b.ts","start_line":0},{"path":"c.ts","start_line":4,"end_line":4}])");
  json::Value apf = a["preflight"];
  EXPECT_FALSE(apf.contains("blockedReason")) << apf.dump();
  EXPECT_EQ(apf["claimRegionCalls"], 2);
  EXPECT_EQ(apf["conflictCheckCalls"], 2);
  EXPECT_EQ(apf["ownershipTokens"].size(), 2u);
  EXPECT_EQ(apf["claimAcquired"], true);
  EXPECT_EQ(apf["conflictCheckSatisfied"], true);
  EXPECT_EQ(apf["persistedContext"]["file_contexts"][0]["start_line"], 0) << "listed as given";
  EXPECT_EQ(apf["persistedContext"]["file_contexts"][0]["end_line"], 999999);
  EXPECT_EQ(a["turnBundle"]["implementation_session_id"], "T-1:codex");
  EXPECT_EQ(a["turnBundle"]["agent_client_id"], "agent-a");

  // Agent b wants a.ts (free) and c.ts lines 3-4: blocked at gate 2, nothing claimed,
  // and the holder's token stays hidden.
  json::Value b = preflight("agent-b", R"(["a.ts",{"path":"c.ts","startLine":3,"endLine":4}])");
  json::Value bpf = b["preflight"];
  EXPECT_EQ(bpf["blockedReason"], "Conflict preflight blocked c.ts:3-4.");
  EXPECT_EQ(bpf["blockedFinishReason"], "conflict_preflight_failed");
  EXPECT_EQ(bpf["conflictCheckCalls"], 2);
  EXPECT_EQ(bpf["claimRegionCalls"], 0);
  json::Value row = bpf["persistedContext"]["conflict_preflight"];
  EXPECT_EQ(row["ownership_token"], "");
  EXPECT_EQ(row["client_id"], "agent-a");
  EXPECT_EQ(row["start_line"], 4);
  EXPECT_EQ(count(memoryDb(), "SELECT COUNT(*) FROM zenk_region_claims WHERE client_id = 'agent-b'"), 0);

  // Agent a again sees no conflict with itself.
  json::Value again = preflight("agent-a", R"(["c.ts"])");
  EXPECT_FALSE(again["preflight"].contains("blockedReason"));
}

// A database failure half-way through the claims gives back the claims this call took.
TEST_F(PreflightTest, FaultMidGateReleasesTheClaimsTaken) {
  memoryDb();
  // The memory database runs no triggers (the repository may have committed it), so the
  // fault is a constraint of a table made in the claims table's place.
  const std::string claimsTable =
      "CREATE TABLE zenk_region_claims (ownership_token TEXT PRIMARY KEY, room_key TEXT NOT NULL,"
      " client_id TEXT NOT NULL, agent_id TEXT, file_path TEXT NOT NULL, start_line INTEGER NOT NULL,"
      " end_line INTEGER NOT NULL, task_id TEXT, feature_id TEXT, feature_branch TEXT,"
      " implementation_session_id TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,"
      " expires_at INTEGER NOT NULL";
  ASSERT_TRUE(memoryDb().exec(ctx(), "DROP TABLE zenk_region_claims"));
  ASSERT_TRUE(memoryDb().exec(
      ctx(), claimsTable + ", CONSTRAINT injected_claim_failure CHECK (file_path <> 'boom.ts'))"));
  json::Value p = P();
  p["room"] = {{"roomKey", "al:api:main"}};
  p["agentSession"] = {{"clientId", "agent-a"}};
  p["files"] = jsonLiteral(R"(["one.ts","two.ts","boom.ts","three.ts"])");
  auto r = rt().prepareTurn(ctx(), p);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("injected_claim_failure"), std::string::npos) << r.error().text();
  EXPECT_EQ(count(memoryDb(), "SELECT COUNT(*) FROM zenk_region_claims"), 0);
  ASSERT_TRUE(memoryDb().exec(ctx(), "DROP TABLE zenk_region_claims"));
  ASSERT_TRUE(memoryDb().exec(ctx(), claimsTable + ")"));
  json::Value ok = must(rt().prepareTurn(ctx(), p));
  EXPECT_EQ(ok["preflight"]["ownershipTokens"].size(), 4u);
}

TEST_F(PreflightTest, BundleFromTheSnapshot) {
  json::Value s = must(rt().collectContext(ctx(), P(R"({"room":{"roomKey":"al:api:main"},"featureId":"F","files":["a.ts"]})")));
  json::Value p = P();
  p["snapshot"] = s;
  p["room"] = {{"roomKey", "al:api:main"}};
  p["files"] = jsonLiteral(R"(["a.ts"])");
  p["expectedOutputSchema"] = jsonLiteral(R"({"type":"custom"})");
  json::Value r = must(rt().prepareTurn(ctx(), p));
  json::Value b = r["turnBundle"];
  EXPECT_EQ(b["run_id"], s["difBundle"]["run_id"]);
  EXPECT_EQ(b["unit_id"], "F");
  EXPECT_EQ(b["feature_id"], "F");
  EXPECT_EQ(b["task_id"], "task:workspace");
  EXPECT_EQ(b["system_prompt"], s["promptBundle"]["systemPrompt"]);
  EXPECT_EQ(b["truth_basis"], s["difBundle"]["truth_basis"]);
  EXPECT_EQ(b["expected_output_schema"], jsonLiteral(R"({"type":"custom"})"));
  EXPECT_EQ(b["workflow_operation"], "task_execute");
  EXPECT_EQ(b["agent_client_id"], "al:api:main");
}

TEST_F(AgentTest, ScorecardDefaultsAndCounts) {
  json::Value s = rt().buildScorecard(jsonLiteral("{}"));
  EXPECT_EQ(s.size(), 37u);
  EXPECT_EQ(s["runner_mode"], "zenk_mediated");
  EXPECT_EQ(s["exit_class"], "unknown");
  EXPECT_EQ(s["selected_context_bundle_bytes"], 2);
  EXPECT_EQ(s["selected_context_item_count"], 0);
  EXPECT_EQ(s["success"], false);
  EXPECT_EQ(s["instance_id"], "");

  s = rt().buildScorecard(jsonLiteral(R"({"turnResult":{"success":"TRUE","prompt_tokens":3,"completion_tokens":4.9,
      "provider_trace":{"raw_read_tracking_supported":true,"raw_file_read_count":7,"trace_format":"tf","tool_invocations":2}},
      "preflight":{"freshIntentSatisfied":false,"coordinationPreflightSatisfied":true},
      "turnBundle":{"unit_inputs":{"required_file_targets":[],"required_artifact_targets":[]},"unit_id":"u"},
      "snapshot":{"promptBundle":{"verificationObligations":[{},{}],"executionSlice":{"a":1}}},
      "session":{"provider_id":"p","modelId":"m"},"durationS":1.5})"));
  EXPECT_EQ(s["raw_file_read_count"], 7);
  EXPECT_EQ(s["reads_after_intent_count"], 0);
  EXPECT_EQ(s["reads_without_recent_intent_count"], 7);
  EXPECT_EQ(s["selected_context_bundle_bytes"], 59);
  EXPECT_EQ(s["verification_evidence_count"], 3);
  EXPECT_EQ(s["total_tokens"], 7);
  EXPECT_EQ(s["success"], true);
  EXPECT_EQ(s["review_gate_passed"], false);
  EXPECT_EQ(s["instance_id"], "u");
  EXPECT_EQ(s["provider_id"], "p");
  EXPECT_EQ(s["duration_s"], 1.5);
  EXPECT_EQ(s["raw_read_tracking_source"], "tf");
  EXPECT_EQ(s["tool_invocation_count"], 2);
  s = rt().buildScorecard(jsonLiteral(R"({"turnBundle":{"unit_inputs":{"required_file_targets":["a.ts"],"required_artifact_targets":[]}}})"));
  EXPECT_EQ(s["selected_context_bundle_bytes"], 65);
  EXPECT_EQ(s["selected_context_item_count"], 1);
}

}  // namespace
}  // namespace rerev::agent
