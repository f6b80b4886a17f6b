#include "ci/ci_runtime.h"

#include <nlohmann/json.hpp>

#include "ci/http_client.h"
#include "ci/run_client.h"
#include "ci/workflows.h"
#include "common/propagate.h"

namespace rerev::ci {

CIRuntime::CIRuntime() : http_(std::make_unique<HttpClient>()) {}
CIRuntime::~CIRuntime() = default;

Result<json::Value> CIRuntime::saveWorkflow(const std::string& workspaceRoot, const ManagedWorkflowConfig& config) {
  REREV_ASSIGN_OR_RETURN(auto file, saveManagedWorkflowConfig(workspaceRoot, config));
  return json::Value{{"saved", true}, {"path", file}};
}

Result<json::Value> CIRuntime::deleteWorkflow(const std::string& path) {
  auto deleted = deleteWorkflowFile(path);
  if (!deleted) return std::unexpected(deleted.error());
  return json::Value{{"deleted", *deleted}};
}

Result<json::Value> CIRuntime::listRuns(const CIRequestContext& request) { return listCIRuns(*http_, request); }
Result<json::Value> CIRuntime::deleteRun(const CIRequestContext& request) { return deleteCIRun(*http_, request); }
Result<json::Value> CIRuntime::reportRun(const CIRunReportPayload& payload) { return reportCIRun(*http_, payload); }

}  // namespace rerev::ci
