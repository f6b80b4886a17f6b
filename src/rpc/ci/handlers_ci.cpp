#include "rpc/ci/handlers_ci.h"

#include <nlohmann/json.hpp>

#include "ci/ci_runtime.h"
#include "ci/workflows.h"
#include "common/propagate.h"

namespace rerev::rpc {
namespace {

HandlerResult answerValue(const Result<json::Value>& r) {
  if (!r) return std::unexpected(r.error());
  return replyValue(*r);
}

}  // namespace

HandlerResult handleCIWorkflowDiscover(const Call&, const CIDiscoverWorkflowsParams& p) {
  REREV_ASSIGN_OR_RETURN(auto state, ci::discoverWorkflowDashboardState(p.workspaceRoot));
  return reply(state);
}

HandlerResult handleCIWorkflowSave(const Call& call, const CISaveWorkflowParams& p) {
  return answerValue(call.ciRuntime().saveWorkflow(p.workspaceRoot, p.config));
}

HandlerResult handleCIWorkflowRender(const Call&, const CIRenderWorkflowParams& p) {
  return replyValue(json::Value{{"yaml", ci::renderManagedWorkflowYAML(p.config)}});
}

HandlerResult handleCIWorkflowDelete(const Call& call, const CIDeleteWorkflowParams& p) {
  return answerValue(call.ciRuntime().deleteWorkflow(p.path));
}

HandlerResult handleCIRunList(const Call& call, const CIRequestContext& p) {
  return answerValue(call.ciRuntime().listRuns(p));
}

HandlerResult handleCIRunDelete(const Call& call, const CIRequestContext& p) {
  return answerValue(call.ciRuntime().deleteRun(p));
}

HandlerResult handleCIRunReport(const Call& call, const CIRunReportPayload& p) {
  return answerValue(call.ciRuntime().reportRun(p));
}

}  // namespace rerev::rpc
