// The turn's context snapshot: requirements, the DIF run it belongs to, and the
// prompt bundle.
#include <nlohmann/json.hpp>

#include "agent/zenk_requirements.h"
#include "agent/zenk_runtime.h"
#include "common/clock.h"
#include "common/record_value.h"
#include "common/text.h"

namespace rerev::agent {

using dif::arrayMap;
using dif::chooseNonEmpty;
using dif::nestedMap;
using dif::stringMap;

// Builds the snapshot that a turn starts from, out of the request and, when a repository root is
// given, the DIF run opened for it. The requirements derived from the operation and its targets
// decide whether that run is mandatory: if so, a missing root, a failed open or an empty DIF id
// fails the call, and otherwise the local defaults stay in place. The run bundle is filled with
// defaults first and then overwritten from the opened run. prepareTurn reads the operation, ids,
// slice, truth basis and system prompt back out of a snapshot of this shape.
Result<json::Value> ZenkRuntime::collectContext(const Context& ctx, const Object& params) {
  std::string operation = chooseNonEmpty({stringMap(params, "workflowOperation"), "task_execute"});
  Object room = nestedMap(params, "room");
  json::Value files = arrayMap(params, "files");
  json::Value artifacts = arrayMap(params, "artifactTargets");
  // Must run before the two arrays are moved into the unit inputs below.
  ZenkExecutionRequirements req = deriveZenkRequirements(operation, files, artifacts);
  std::string repoRoot = stringMap(params, "repoRoot");
  // Checked first, so a call that cannot succeed fails before anything is opened.
  if (req.intentContextRequired && repoRoot.empty()) {
    return fail("repoRoot is required when DIF intent context is mandatory");
  }
  std::string validatedAt = rfc3339UtcSeconds(nowUnixMs());
  std::string featureId = stringMap(params, "featureId");
  std::string taskId = stringMap(params, "taskId");
  std::string promptTurnId = stringMap(params, "promptTurnId");
  std::string mode = chooseNonEmpty({stringMap(params, "mode"), "normal"});

  // The request's values are moved or copied with json::deepCopy, never with the copy
  // constructor, which recurses once per nesting level.
  json::Value unitInputs = json::Value::object();
  unitInputs["required_file_targets"] = std::move(files);
  unitInputs["required_artifact_targets"] = std::move(artifacts);
  json::Value slice = json::Value::object();
  // The first non-empty id wins: with no task id and feature id "f1", the unit is "f1".
  slice["unit_id"] = chooseNonEmpty({taskId, featureId, "workspace-unit"});
  slice["unit_inputs"] = std::move(unitInputs);
  slice["unit_constraints"] = {{"mode", mode}};
  slice["expected_output_schema"] = {{"type", "object"}, {"required", json::Value::array({"summary", "next_action"})}};
  json::Value bundle = json::Value::object();
  // A provisional id: the prompt turn's own, or one made from the clock, such as "run-1000" at
  // millisecond 1000. An opened run may replace it below.
  bundle["run_id"] = chooseNonEmpty({promptTurnId, "run-" + std::to_string(nowUnixMs())});
  bundle["feature_id"] = chooseNonEmpty({featureId, "feature:workspace"});
  bundle["task_id"] = chooseNonEmpty({taskId, "task:workspace"});
  bundle["workflow_operation"] = operation;
  // Copied because the same slice is moved into the prompt bundle further down; moving it here
  // would leave that one empty.
  bundle["execution_slice"] = json::deepCopy(slice);
  bundle["execution_requirements"] = req.toValue();
  // Holds as long as no run is opened; the block below replaces it as a whole once one is.
  bundle["truth_basis"] = {
      {"freshness_status", "fresh"}, {"truth_basis_type", "daemon_local"}, {"validated_at", validatedAt}};

  if (!repoRoot.empty()) {
    json::Value open = json::Value::object();
    open["repoRoot"] = repoRoot;
    open["workspaceRoot"] = chooseNonEmpty({stringMap(params, "workspaceRoot"), repoRoot});
    // Copied, since the room itself is still needed for the snapshot at the end.
    open["room"] = json::deepCopy(room);
    open["featureId"] = featureId;
    open["taskId"] = taskId;
    open["workflowOperation"] = operation;
    open["runId"] = chooseNonEmpty({promptTurnId, "run-" + std::to_string(nowUnixMs())});
    // Under the call's context: the run's first open runs the repository's migrations,
    // which may never end on their own.
    auto opened = dif_.openDif(ctx, open);
    // A failed open ends the call only when the context is mandatory. Otherwise the error is
    // dropped and the bundle keeps its provisional run id and the daemon_local truth basis,
    // without a dif_id.
    if (opened) {
      Object run = nestedMap(*opened, "dif");
      if (!run.empty()) {
        bundle["dif_id"] = stringMap(run, "difId");
        // The opened run's id takes precedence, so the bundle names the run that was really
        // opened; the provisional id stays if the run reports none.
        bundle["run_id"] = chooseNonEmpty({stringMap(run, "runId"), bundle["run_id"].get<std::string>()});
        bundle["truth_basis"] = {{"freshness_status", "fresh"},
                                 {"truth_basis_type", "local_dif_runtime"},
                                 {"validated_at", validatedAt}};
      }
    } else if (req.intentContextRequired) {
      return fail(Error::wrap("failed to open DIF context", opened.error()));
    }
  }
  // Catches what the error branch above cannot: an open that succeeded but gave no run, or a run
  // with an empty id.
  if (req.intentContextRequired && stringMap(bundle, "dif_id").empty()) {
    return fail("DIF context is required for workflow " + operation + " but no active DIF is available");
  }

  std::string systemPrompt = std::string("Zenk context was prepared by the local daemon.\n") +
                             "Respect the DB-first repo contract and preserve user-visible UX.\n" +
                             "Workflow operation: " + operation + "\n" + "Execution requirement source: " +
                             kRequirementsSource;
  std::string prompt = stringMap(params, "prompt");
  json::Value promptBundle = json::Value::object();
  promptBundle["blocked"] = false;
  promptBundle["blockers"] = json::Value::array();
  promptBundle["agentContract"] = {{"owner", "local-daemon"}, {"workflow_operation", operation}};
  promptBundle["providerContract"] = {{"engine", chooseNonEmpty({stringMap(params, "engine"), "codex"})}};
  promptBundle["executionSettings"] = {{"mode", mode}};
  promptBundle["retrievalSummary"] = {{"source", "local-daemon"}, {"db_first", true}};
  promptBundle["shards"] = json::Value::array();
  promptBundle["groupedRoles"] = json::Value::array();
  promptBundle["structuredIntent"] = {{"workflow_operation", operation}, {"feature_id", featureId}, {"task_id", taskId}};
  promptBundle["executionSlice"] = std::move(slice);
  promptBundle["verificationObligations"] = json::Value::array(
      {json::Value{{"kind", "lifecycle"}, {"stage", "verify"}}, json::Value{{"kind", "lifecycle"}, {"stage", "review"}}});
  promptBundle["systemPrompt"] = systemPrompt;
  promptBundle["userPrompt"] = prompt;
  // Trimming matters when the request has no prompt: the two line breaks after the system prompt
  // would otherwise be left at the end.
  promptBundle["composedPrompt"] = trimSpace(systemPrompt + "\n\n" + prompt);

  json::Value snapshot = json::Value::object();
  snapshot["probe"] = {{"ready", true},
                       {"platformSupported", true},
                       {"baseUrl", "local-daemon"},
                       {"health", {{"source", "local-daemon"}, {"ok", true}}}};
  // A missing room is written as null, not as an empty object. The move is fine here because
  // nothing below reads the room.
  snapshot["room"] = room.empty() ? json::Value() : std::move(room);
  snapshot["bootstrap"] = {{"feature_id", featureId}, {"task_id", taskId}, {"workflow_operation", operation}};
  snapshot["catalog"] = {{"source", "local-daemon"}};
  snapshot["canonicalContracts"] = {{"db_first", true}, {"dif_bundle", true}, {"semantic_authority", "dif"}};
  // Both bundles are moved in last, after their final reads and writes; any later change has to go
  // through the snapshot.
  snapshot["difBundle"] = std::move(bundle);
  snapshot["promptBundle"] = std::move(promptBundle);
  return snapshot;
}

}  // namespace rerev::agent
