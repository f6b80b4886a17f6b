// The bridge: a newly stored DIF event copied into the agent memory database, one
// flat row per event with the context of its run and a one-line summary.
#include <nlohmann/json.hpp>

#include "dif/dif_json.h"
#include "common/propagate.h"
#include "dif/dif_runtime.h"
#include "dif/dif_summary.h"

namespace rerev::dif {

// Writes one DIF event as a row of the memory database's zenk_dif_events table. The run's summary
// is loaded first from the DIF database, because it fills in context the event's payload lacks.
// The payload's own values come first, then the run's, and the row is inserted or, for a known
// event id, updated.
std::string summaryText(std::string_view eventType, const Object& payload, const json::Value& runSummary) {
  // Order is precedence: the event's own words come before the run's status, and the event type
  // stands last as the fallback.
  return chooseNonEmpty({stringMap(payload, "summary"), stringMap(payload, "status"),
                         stringMap(payload, "assistantExcerpt"), stringMap(payload, "userInputExcerpt"),
                         stringMap(runSummary, "status"), eventType});
}

Status DifRuntime::writeDifBridgeRecord(const Context& ctx, std::string_view repoRoot, std::string_view difId,
                                        std::string_view eventId, const Object& payload,
                                        std::string_view eventType) {
  // Both reads from the DIF database come before the memory database is opened, so a failure here
  // returns with no row written.
  REREV_ASSIGN_OR_RETURN(auto difDb, openDifDb(ctx, repoRoot));
  REREV_ASSIGN_OR_RETURN(auto run, loadDifSummary(ctx, (difDb)->db(), difId));
  REREV_ASSIGN_OR_RETURN(auto memory, openZenkDb(ctx, repoRoot));
  // One reading serves both time columns, so a new row starts with them equal.
  int64_t t = nowUnixMs();

  json::Value referenced = arrayMap(payload, "referencedFiles");
  std::string filePath = stringMap(payload, "filePath");
  // A lone filePath stands in only when no files are listed: filePath "a.cpp" with an empty list
  // stores ["a.cpp"].
  if (referenced.empty() && !filePath.empty()) referenced.push_back(filePath);

  // Writing the same event id again refreshes the row instead of failing, but dif_id, event_type
  // and created_at keep their first values. The values bind by position, so the column list and
  // the arguments must change together.
  REREV_RETURN_IF_ERROR((memory)->db().exec(
      ctx,
      "INSERT INTO zenk_dif_events(event_id, dif_id, run_id, feature_id, task_id, workflow_operation, event_type,"
      " summary, referenced_files_json, risk_tags_json, owasp_tags_json, degraded_state_json,"
      " raw_artifact_refs_json, created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
      " ON CONFLICT(event_id) DO UPDATE SET"
      " run_id=excluded.run_id, feature_id=excluded.feature_id, task_id=excluded.task_id,"
      " workflow_operation=excluded.workflow_operation, summary=excluded.summary,"
      " referenced_files_json=excluded.referenced_files_json, risk_tags_json=excluded.risk_tags_json,"
      " owasp_tags_json=excluded.owasp_tags_json, degraded_state_json=excluded.degraded_state_json,"
      " raw_artifact_refs_json=excluded.raw_artifact_refs_json, updated_at=excluded.updated_at",
      {std::string(eventId), std::string(difId), chooseNonEmpty({stringMap(payload, "runId"), run.runId}),
       chooseNonEmpty({stringMap(payload, "featureId"), run.featureId}),
       chooseNonEmpty({stringMap(payload, "taskId"), run.taskId}),
       chooseNonEmpty({stringMap(payload, "workflowOperation"), run.workflowOperation}), std::string(eventType),
       summaryText(eventType, payload, run.summary), compactJson(referenced, "[]"),
       compactJson(arrayMap(payload, "riskTags"), "[]"), compactJson(arrayMap(payload, "owaspTags"), "[]"),
       compactJson(nestedMap(payload, "degradedState")), compactJson(arrayMap(payload, "rawArtifactRefs"), "[]"), t,
       t}));
  return ok();
}

}  // namespace rerev::dif
