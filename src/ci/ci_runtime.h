#pragma once
// The CI runtime: managed workflow files and the CI run client. The hub owns the one
// instance of the process; it keeps the HTTP client's connections between calls and
// nothing else.
#include <memory>
#include <string>

#include "ci/ci_records.h"
#include "common/error.h"
#include "common/json.h"

namespace rerev::ci {

class HttpClient;

class CiRuntime {
 public:
  CiRuntime();
  ~CiRuntime();
  CiRuntime(const CiRuntime&) = delete;
  CiRuntime& operator=(const CiRuntime&) = delete;

  // {"saved": true, "path": the file written}.
  Result<json::Value> saveWorkflow(const std::string& workspaceRoot, const ManagedWorkflowConfig& config);
  // {"deleted": whether a file was removed}.
  Result<json::Value> deleteWorkflow(const std::string& path);

  Result<json::Value> listRuns(const CiRequestContext& request);
  Result<json::Value> deleteRun(const CiRequestContext& request);
  Result<json::Value> reportRun(const CiRunReportPayload& payload);

 private:
  std::unique_ptr<HttpClient> http_;
};

}  // namespace rerev::ci
