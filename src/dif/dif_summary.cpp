/*
 * Reads runs from dif_runs, by id or as the newest active one of a workspace, and turns them into
 * reply objects. Both loaders select kDifSummaryColumns and pass the row to scanDifSummary, which
 * reads it by position; toValue then builds the JSON that callers send. The column list and the
 * scan must therefore change together. A missing row travels up as the no-rows error, which
 * callers test for to tell absence from a failed query.
 */
#include "dif/dif_summary.h"

#include <nlohmann/json.hpp>

#include "common/path.h"
#include "common/propagate.h"
#include "common/text.h"
#include "dif/dif_json.h"

namespace rerev::dif {

json::Value DifSummary::toValue() const {
  json::Value v = json::Value::object();
  v["difId"] = difId;
  v["runId"] = runId;
  v["workspaceRoot"] = workspaceRoot;
  v["roomKey"] = roomKey;
  v["featureId"] = featureId;
  v["taskId"] = taskId;
  v["workflowOperation"] = workflowOperation;
  v["status"] = status;
  v["active"] = active;
  // Copied deeply, so the reply stays intact when the caller later changes or moves the record's
  // own fields, as activeDif does with degraded.
  v["summary"] = json::deepCopy(summary);
  v["degraded"] = json::deepCopy(degraded);
  v["createdAt"] = createdAt;
  v["updatedAt"] = updatedAt;
  return v;
}

DifSummary scanDifSummary(const db::Row& row) {
  DifSummary s;
  s.difId = row[0].textOr();
  s.runId = row[1].textOr();
  s.workspaceRoot = row[2].textOr();
  s.roomKey = row[3].textOr();
  s.featureId = row[4].textOr();
  s.taskId = row[5].textOr();
  s.workflowOperation = row[6].textOr();
  s.status = row[7].textOr();
  // Exactly 1 counts as active, in line with the active = 1 condition of the look-ups.
  s.active = row[8].intOr() == 1;
  s.summary = decodeJsonString(row[9].textOr(), json::Value::object());
  s.degraded = decodeJsonString(row[10].textOr(), json::Value::object());
  s.createdAt = row[11].intOr();
  s.updatedAt = row[12].intOr();
  return s;
}

Result<DifSummary> loadDifSummary(const Context& ctx, db::Queryer& q, std::string_view difId) {
  REREV_ASSIGN_OR_RETURN(
      auto row, q.queryRow(ctx, std::string("SELECT ") + kDifSummaryColumns + " FROM dif_runs WHERE dif_id = ?",
                           {std::string(difId)}));
  return scanDifSummary(row);
}

Result<DifSummary> loadActiveDifSummary(const Context& ctx, db::Queryer& q, std::string_view workspaceRoot) {
  std::string cleaned = path::clean(trimSpace(workspaceRoot));
  // Runs stored before roots were cleaned on creation may carry a trailing separator.
  std::string withSeparator = cleaned == "/" ? cleaned : cleaned + "/";
  // For "/repo/" the values bound are "/repo" and "/repo/", so either stored spelling is found. If
  // several runs are active, the latest updated_at wins.
  REREV_ASSIGN_OR_RETURN(auto row, q.queryRow(ctx,
                                              std::string("SELECT ") + kDifSummaryColumns +
                                                  " FROM dif_runs WHERE workspace_root IN (?, ?) AND active = 1"
                                                  " ORDER BY updated_at DESC LIMIT 1",
                                              {cleaned, withSeparator}));
  return scanDifSummary(row);
}

// Replaces the no-rows error with a message naming the id; other query errors pass through
// unchanged.
Status ensureDifExists(const Context& ctx, db::Queryer& q, std::string_view difId) {
  auto row = q.queryRow(ctx, "SELECT 1 FROM dif_runs WHERE dif_id = ?", {std::string(difId)});
  if (row) return ok();
  if (row.error().is(ErrorKind::kNoRows)) return fail("unknown dif_id " + std::string(difId));
  return std::unexpected(row.error());
}

}  // namespace rerev::dif
