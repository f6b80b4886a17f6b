// The turn preflight: the turn bundle and the three gates (a writing turn needs a
// room, its targets must not overlap another agent's active claim, and it must hold
// hard claims on them).
#include <nlohmann/json.hpp>

#include "agent/zenk_claims.h"
#include "agent/zenk_requirements.h"
#include "agent/zenk_runtime.h"
#include "common/propagate.h"
#include "common/record_value.h"

namespace rerev::agent {

using dif::arrayMap;
using dif::chooseNonEmpty;
using dif::hasMembers;
using dif::nestedMap;
using dif::stringMap;

namespace {

// Assembles the turn bundle and then runs three gates in order, recording their outcome in one
// preflight object. turnBundle settles the client id and the implementation session id once, and
// the gates read them back from the bundle, so the conflict search and the claims act under the
// same identity. A closed gate is not an error: prepareTurn still returns the bundle, with the
// reason in the preflight, and the later gates are skipped. Errors are kept for failing database
// work. The claims taken by the last gate outlive the call, and their tokens are handed to the
// caller.
json::Value turnBundle(const Object& params, const Object& snapshot, const Object& room, const Object& session,
                       const std::string& operation, const ZenkExecutionRequirements& req, int64_t now) {
  Object difBundle = nestedMap(snapshot, "difBundle");
  Object slice = nestedMap(difBundle, "execution_slice");
  std::string taskId = stringMap(params, "taskId");
  std::string featureId = stringMap(params, "featureId");
  json::Value b = json::Value::object();
  // The precedence differs by field: run and unit ids come from the snapshot first, while feature
  // and task ids come from the request first.
  b["run_id"] = chooseNonEmpty({stringMap(difBundle, "run_id"), "run-" + std::to_string(now)});
  b["unit_id"] = chooseNonEmpty({stringMap(slice, "unit_id"), taskId, featureId, "workspace-unit"});
  b["feature_id"] = chooseNonEmpty({featureId, stringMap(difBundle, "feature_id"), "feature:workspace"});
  b["task_id"] = chooseNonEmpty({taskId, stringMap(difBundle, "task_id"), "task:workspace"});
  b["system_prompt"] = stringMap(nestedMap(snapshot, "promptBundle"), "systemPrompt");
  std::string impl = stringMap(params, "implementationSessionId");
  // Makes sure the id is never empty, because claimRegion answers null without one. Task "T1" with
  // no provider gives "T1:codex".
  if (impl.empty()) {
    impl = chooseNonEmpty({taskId, "workspace"}) + ":" + chooseNonEmpty({stringMap(params, "providerId"), "codex"});
  }
  b["implementation_session_id"] = impl;
  b["agent_session_id"] = stringMap(session, "agentId");
  b["agent_client_id"] = dif::safeClientId(session, room);
  b["device_id"] = stringMap(session, "deviceId");
  b["workflow_operation"] = operation;
  // The request's values are moved or copied with json::deepCopy, never with the copy
  // constructor, which recurses once per nesting level.
  json::Value unitInputs = json::Value::object();
  unitInputs["required_file_targets"] = arrayMap(params, "files");
  unitInputs["required_artifact_targets"] = arrayMap(params, "artifactTargets");
  b["unit_inputs"] = std::move(unitInputs);
  b["unit_constraints"] = json::Value::object();
  b["execution_requirements"] = req.toValue();
  Object truth = nestedMap(difBundle, "truth_basis");
  if (truth.empty()) truth = {{"freshness_status", "fresh"}, {"truth_basis_type", "daemon_local"}};
  b["truth_basis"] = std::move(truth);
  b["allowed_actions"] = json::Value::array(
      {"respond_json", "declare_risk", "request_clarification", "get_file_context", "get_context_bundle"});
  // The request's schema wins, then the one in the snapshot's slice, then the built-in default. An
  // empty schema counts as missing.
  Object schema = nestedMap(params, "expectedOutputSchema");
  if (schema.empty()) schema = nestedMap(slice, "expected_output_schema");
  if (schema.empty()) {
    schema = {{"type", "object"}, {"required", json::Value::array({"summary", "next_action"})}};
  }
  b["expected_output_schema"] = std::move(schema);
  return b;
}

// Only records the block; the caller must also stop the remaining gates itself. A later call would
// overwrite the earlier reason.
void block(json::Value& preflight, const std::string& reason, const char* finishReason) {
  preflight["coordinationPreflightSatisfied"] = false;
  preflight["blockedReason"] = reason;
  preflight["blockedFinishReason"] = finishReason;
}

}  // namespace

Result<json::Value> ZenkRuntime::prepareTurn(const Context& ctx, const Object& params) {
  Object snapshot = nestedMap(params, "snapshot");
  Object room = nestedMap(params, "room");
  Object session = nestedMap(params, "agentSession");
  // The request's operation comes before the snapshot's, so the requirements are derived again
  // here and not taken from the snapshot.
  std::string operation = chooseNonEmpty({stringMap(params, "workflowOperation"),
                                          stringMap(nestedMap(snapshot, "difBundle"), "workflow_operation"),
                                          "task_execute"});
  json::Value files = arrayMap(params, "files");
  ZenkExecutionRequirements req = deriveZenkRequirements(operation, files, arrayMap(params, "artifactTargets"));
  // A reference into req, which has to stay alive and unchanged while the gates loop over it.
  const auto& targets = req.requiredFileTargets;
  json::Value bundle = turnBundle(params, snapshot, room, session, operation, req, nowUnixMs());

  json::Value fileContexts = json::Value::array();
  // A target without lines is listed as 1..999999, the same defaults that the gates use for the
  // search and the claims.
  for (const auto& t : targets) {
    fileContexts.push_back({{"file_path", t.filePath},
                            {"start_line", t.startLine.value_or(1)},
                            {"end_line", t.endLine.value_or(999999)},
                            {"source", "local-daemon"},
                            {"intent_status", "fresh"}});
  }
  auto count = static_cast<int64_t>(targets.size());
  json::Value pf = json::Value::object();
  pf["fileContextCalls"] = count;
  pf["contextBundleCalls"] = req.intentContextRequired ? 1 : 0;
  pf["coordinationSummaryCalls"] = req.coordinationSummaryRequired ? 1 : 0;
  pf["conflictCheckCalls"] = 0;
  pf["claimRegionCalls"] = 0;
  pf["releaseRegionCalls"] = 0;
  // When intent context is required, at least one file or artifact target must be named; with
  // neither, this is false, yet it does not block the turn by itself.
  pf["freshIntentSatisfied"] =
      req.intentContextRequired ? (!targets.empty() || !req.requiredArtifactTargets.empty()) : true;
  pf["coordinationPreflightSatisfied"] = true;
  pf["conflictCheckRequired"] = req.conflictCheckRequired;
  // The satisfied and acquired flags start as the opposite of their requirement, so a gate that is
  // skipped because the turn is already blocked leaves them false.
  pf["conflictCheckSatisfied"] = !req.conflictCheckRequired;
  pf["claimRequired"] = req.regionClaimRequired;
  pf["claimAcquired"] = !req.regionClaimRequired;
  pf["artifactFreshnessViolations"] = 0;
  pf["rawReadTrackingSupported"] = false;
  pf["rawFileReadCount"] = 0;
  pf["readsAfterIntentCount"] = count;
  pf["readsWithoutRecentIntentCount"] = 0;
  pf["ownershipTokens"] = json::Value::array();
  pf["persistedContext"] = {{"execution_requirements_source", kRequirementsSource},
                            {"file_contexts", std::move(fileContexts)}};
  bool blocked = false;

  // Gate 1: a turn that needs a coordination summary needs a room.
  if (req.coordinationSummaryRequired && room.empty()) {
    block(pf, "Coordination summary is required, but no active Zenk room is available.",
          "coordination_summary_required");
    blocked = true;
  }

  // Gate 2: no target may overlap another client's active claim.
  if (!blocked && req.conflictCheckRequired && !room.empty()) {
    REREV_ASSIGN_OR_RETURN(auto handle, dif_.openZenkDb(ctx, stringMap(params, "repoRoot")));
    std::string roomKey = stringMap(room, "roomKey");
    std::string clientId = bundle["agent_client_id"];
    bool clear = true;
    for (const auto& t : targets) {
      int64_t start = t.startLine.value_or(1);
      int64_t end = t.endLine.value_or(999999);
      // The search takes its lines as given, so they are put in order here. The last gate need not
      // do this, because claimRegion orders them itself.
      orderClaimLines(start, end);
      REREV_ASSIGN_OR_RETURN(auto conflict, findActiveClaimConflict(ctx, (handle)->db(), roomKey, t.filePath, start,
                                                                    end, clientId, nowUnixMs()));
      // Counts the search that found the conflict too: if the second of three targets conflicts,
      // the count is 2 and the third is never searched.
      pf["conflictCheckCalls"] = pf["conflictCheckCalls"].get<int64_t>() + 1;
      if (!conflict.is_null()) {
        clear = false;
        // Another agent's token and the room key are all it takes to release its claim,
        // so the token never leaves the daemon.
        conflict["ownership_token"] = "";
        pf["conflictCheckSatisfied"] = false;
        pf["persistedContext"]["conflict_preflight"] = std::move(conflict);
        block(pf, "Conflict preflight blocked " + t.filePath + ":" + std::to_string(start) + "-" + std::to_string(end) +
                      ".",
              "conflict_preflight_failed");
        blocked = true;
        break;
      }
    }
    // Also reached with no targets at all: nothing was searched, and the check counts as
    // satisfied.
    if (clear) pf["conflictCheckSatisfied"] = true;
  }

  // Gate 3: hard claims on every target.
  if (!blocked && req.regionClaimRequired) {
    json::Value tokens = json::Value::array();
    bool all = true;
    for (const auto& t : targets) {
      json::Value claim = json::Value::object();
      claim["repoRoot"] = stringMap(params, "repoRoot");
      // Copied for each target, because the loop builds a new request every time and the clean-up
      // below still reads the room.
      claim["room"] = room.empty() ? json::Value() : json::deepCopy(room);
      claim["filePath"] = t.filePath;
      claim["startLine"] = t.startLine.value_or(1);
      claim["endLine"] = t.endLine.value_or(999999);
      claim["taskId"] = stringMap(params, "taskId");
      claim["featureId"] = stringMap(params, "featureId");
      claim["featureBranch"] = stringMap(params, "featureBranch");
      claim["implementationSessionId"] = bundle["implementation_session_id"];
      claim["agentSession"] = session.empty() ? json::Value() : json::deepCopy(session);
      // claimRegion searches for a conflict again, so a claim taken by another client since the
      // second gate still refuses this one.
      auto answer = claimRegion(ctx, claim);
      if (!answer) {
        // The call fails without handing out the tokens it took, so nobody could
        // release those claims before they expire: give them back now.
        if (!tokens.empty()) {
          if (auto handle = dif_.openZenkDb(ctx, stringMap(params, "repoRoot"))) {
            for (const auto& token : tokens) {
              // A claim left behind only holds its lines until it expires; the claim's own
              // failure is the answer.
              ignoreFailure(
                  (*handle)->db().exec(Context::background(),  // the clean-up runs even once the call has ended
                                       "DELETE FROM zenk_region_claims WHERE ownership_token = ? AND room_key = ?",
                                       {token.get<std::string>(), stringMap(room, "roomKey")}));
            }
          }
        }
        return std::unexpected(answer.error());
      }
      pf["claimRegionCalls"] = pf["claimRegionCalls"].get<int64_t>() + 1;
      std::string token = stringMap(*answer, "ownershipToken");
      // No token means refused, either with a blocker that explains the conflict or with a null
      // answer for a request lacking a room, path or session id. The fallback message covers the
      // second case.
      if (token.empty()) {
        std::string message = stringMap(nestedMap(*answer, "blocker"), "message");
        if (message.empty()) message = "A hard region claim is required before provider execution can continue.";
        pf["claimAcquired"] = false;
        // The answer is moved only after its message has been read out above.
        pf["persistedContext"]["claim"] = std::move(*answer);
        block(pf, message, "region_claim_required");
        all = false;
        break;
      }
      tokens.push_back(token);
    }
    // Runs after a refusal too, so the caller can release what was taken. If the third of three
    // targets is refused, two tokens are returned, claimRegionCalls is 3 and claimAcquired is
    // false.
    pf["ownershipTokens"] = std::move(tokens);
    if (all) pf["claimAcquired"] = true;
  }

  json::Value v = json::Value::object();
  // The gates read ids from the bundle, so it can be moved only now.
  v["turnBundle"] = std::move(bundle);
  v["executionRequirementsSource"] = kRequirementsSource;
  v["preflight"] = std::move(pf);
  return v;
}

}  // namespace rerev::agent
