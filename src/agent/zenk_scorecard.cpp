// The turn's scorecard: one flat record of metrics from what the host hands back.
#include <nlohmann/json.hpp>

#include "agent/zenk_runtime.h"
#include "dif/dif_json.h"

namespace rerev::agent {

using dif::boolMap;
using dif::chooseNonEmpty;
using dif::intMap;
using dif::nestedMap;
using dif::stringMap;

// Reads only params and leaves dif_ alone. Values that feed several metrics are settled first, so
// that the metrics built on them agree with each other.
json::Value ZenkRuntime::buildScorecard(const Object& params) const {
  Object snapshot = nestedMap(params, "snapshot");
  Object bundle = nestedMap(params, "turnBundle");
  Object result = nestedMap(params, "turnResult");
  Object session = nestedMap(params, "session");
  Object pf = nestedMap(params, "preflight");
  Object prompt = nestedMap(snapshot, "promptBundle");
  Object trace = nestedMap(result, "provider_trace");

  bool tracked = boolMap(trace, "raw_read_tracking_supported");
  // The trace's count is used only when the trace says it tracks raw reads; otherwise the
  // preflight's count stands. With tracking off, 7 in the trace and 2 in the preflight give 2.
  int64_t rawReads = tracked ? intMap(trace, "raw_file_read_count") : intMap(pf, "rawFileReadCount");
  bool fresh = boolMap(pf, "freshIntentSatisfied");
  int64_t promptTokens = intMap(result, "prompt_tokens");
  int64_t completionTokens = intMap(result, "completion_tokens");
  Object unitInputs = nestedMap(bundle, "unit_inputs");
  bool success = boolMap(result, "success");

  json::Value s = json::Value::object();
  s["instance_id"] = chooseNonEmpty({stringMap(nestedMap(snapshot, "room"), "roomKey"), stringMap(bundle, "unit_id")});
  s["provider_id"] = chooseNonEmpty({stringMap(session, "providerId"), stringMap(session, "provider_id")});
  s["model_id"] = chooseNonEmpty({stringMap(session, "modelId"), stringMap(session, "model_id")});
  s["runner_mode"] = "zenk_mediated";
  s["success"] = success;
  s["duration_s"] = dif::numberMap(params, "durationS");
  s["prompt_tokens"] = promptTokens;
  s["completion_tokens"] = completionTokens;
  // The total is computed here and not taken from the turn result: 1200 and 300 give 1500.
  s["total_tokens"] = promptTokens + completionTokens;
  // A presence flag in the form of a count: 1 when either bundle has members, also when both do.
  s["intent_pack_calls"] =
      (dif::hasMembers(nestedMap(snapshot, "difBundle")) || dif::hasMembers(nestedMap(snapshot, "intentPack"))) ? 1 : 0;
  s["file_context_calls"] = intMap(pf, "fileContextCalls");
  s["context_bundle_calls"] = intMap(pf, "contextBundleCalls");
  s["coordination_summary_calls"] = intMap(pf, "coordinationSummaryCalls");
  s["conflict_check_calls"] = intMap(pf, "conflictCheckCalls");
  // Fixed at 0, like the heartbeat and teammate counts below: no parameter feeds these three.
  s["agent_message_calls"] = 0;
  s["claim_region_calls"] = intMap(pf, "claimRegionCalls");
  s["claim_heartbeat_calls"] = 0;
  s["release_region_calls"] = intMap(pf, "releaseRegionCalls");
  s["teammate_change_calls"] = 0;
  s["raw_file_read_count"] = rawReads;
  // All raw reads fall on one side, depending on the fresh intent flag. Four reads give 4 and 0
  // when it is set, 0 and 4 when it is not, so the two metrics add up to raw_file_read_count.
  s["reads_after_intent_count"] = fresh ? rawReads : 0;
  s["reads_without_recent_intent_count"] = fresh ? 0 : rawReads;
  // Measures the serialized JSON text, so keys and punctuation count as well as the values.
  s["selected_context_bundle_bytes"] = static_cast<int64_t>(dif::compactJson(unitInputs).size());
  s["selected_context_item_count"] = dif::countNonEmptyMapValues(unitInputs);
  // An execution slice with members counts as one more piece of evidence: three obligations and a
  // slice give 4.
  s["verification_evidence_count"] = static_cast<int64_t>(dif::arrayMap(prompt, "verificationObligations").size()) +
                                     (dif::hasMembers(nestedMap(prompt, "executionSlice")) ? 1 : 0);
  // Every condition must hold, and a single artifact freshness violation fails the gate. The
  // conflict check and claim flags are reported below but do not enter it directly.
  s["review_gate_passed"] = !boolMap(prompt, "blocked") && success && fresh &&
                            boolMap(pf, "coordinationPreflightSatisfied") &&
                            intMap(pf, "artifactFreshnessViolations") == 0;
  s["fresh_intent_satisfied"] = fresh;
  s["coordination_preflight_satisfied"] = boolMap(pf, "coordinationPreflightSatisfied");
  s["conflict_check_required"] = boolMap(pf, "conflictCheckRequired");
  s["conflict_check_satisfied"] = boolMap(pf, "conflictCheckSatisfied");
  s["claim_required"] = boolMap(pf, "claimRequired");
  s["claim_acquired"] = boolMap(pf, "claimAcquired");
  s["artifact_freshness_violations"] = intMap(pf, "artifactFreshnessViolations");
  s["raw_read_tracking_supported"] = tracked;
  s["raw_read_tracking_source"] = stringMap(trace, "trace_format");
  // A turn without a finish reason is classed as "unknown", so the field is not left blank.
  s["exit_class"] = chooseNonEmpty({stringMap(result, "finish_reason"), "unknown"});
  s["tool_invocation_count"] = intMap(trace, "tool_invocations");
  return s;
}

}  // namespace rerev::agent
