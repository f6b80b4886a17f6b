/*
 * Wraps the results of the workflow file functions in small JSON objects, and passes run calls to
 * the run client with the one shared HTTP client, returning its result unchanged.
 */
#include "ci/ci_runtime.h"

#include <nlohmann/json.hpp>

#include "ci/http_client.h"
#include "ci/run_client.h"
#include "ci/workflows.h"
#include "common/propagate.h"

namespace rerev::ci {

CiRuntime::CiRuntime() : http_(std::make_unique<HttpClient>()) {}
// Defined here because the header only forward-declares HttpClient, and unique_ptr needs the
// complete type to delete it.
CiRuntime::~CiRuntime() = default;

Result<json::Value> CiRuntime::saveWorkflow(const std::string& workspaceRoot, const ManagedWorkflowConfig& config) {
  REREV_ASSIGN_OR_RETURN(auto file, saveManagedWorkflowConfig(workspaceRoot, config));
  return json::Value{{"saved", true}, {"path", file}};
}

Result<json::Value> CiRuntime::deleteWorkflow(const std::string& path) {
  REREV_ASSIGN_OR_RETURN(auto deleted, deleteWorkflowFile(path));
  return json::Value{{"deleted", deleted}};
}

// The three run calls share http_, whose send() holds a mutex for a whole exchange, so concurrent
// calls wait for one another.
Result<json::Value> CiRuntime::listRuns(const CiRequestContext& request) { return listCiRuns(*http_, request); }
Result<json::Value> CiRuntime::deleteRun(const CiRequestContext& request) { return deleteCiRun(*http_, request); }
Result<json::Value> CiRuntime::reportRun(const CiRunReportPayload& payload) { return reportCiRun(*http_, payload); }

}  // namespace rerev::ci
