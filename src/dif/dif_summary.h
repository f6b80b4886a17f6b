#pragma once
// The run record of the DIF runtime: one row of dif_runs.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/record_value.h"
#include "db/sql.h"

namespace rerev::dif {

struct DifSummary {
  std::string difId;
  std::string runId;
  std::string workspaceRoot;
  std::string roomKey;
  std::string featureId;
  std::string taskId;
  std::string workflowOperation;
  std::string status;
  bool active = false;
  json::Value summary = json::Value::object();
  json::Value degraded = json::Value::object();
  int64_t createdAt = 0;
  int64_t updatedAt = 0;

  // The run object of the replies: all thirteen keys, empty texts included.
  json::Value toValue() const;
};

// The 13 columns in the order scanDifSummary reads them, nullable ones as empty text.
inline constexpr const char* kDifSummaryColumns =
    "dif_id, run_id, workspace_root, COALESCE(room_key, ''), COALESCE(feature_id, ''), "
    "COALESCE(task_id, ''), COALESCE(workflow_operation, ''), status, active, summary_json, "
    "degraded_json, created_at, updated_at";

DifSummary scanDifSummary(const db::Row& row);

// The run with that id; no row fails with the no-rows error.
Result<DifSummary> loadDifSummary(const Context& ctx, db::Queryer& q, std::string_view difId);
// The newest active run of the workspace root, cleaned first (a run stored with a
// trailing separator is found as well); no row fails with the no-rows error.
Result<DifSummary> loadActiveDifSummary(const Context& ctx, db::Queryer& q, std::string_view workspaceRoot);
// No error when dif_runs holds the id; "unknown dif_id %s" when it does not.
Status ensureDifExists(const Context& ctx, db::Queryer& q, std::string_view difId);

}  // namespace rerev::dif
