/*
 * Connects CI calls to two back ends. Discovering and rendering workflows use free functions and
 * ignore the call, while saving, deleting and the run operations go through the call's CI runtime.
 * Runtime answers pass through one helper that separates errors from values.
 */
#include "rpc/ci/handlers_ci.h"

#include <nlohmann/json.hpp>

#include "ci/ci_runtime.h"
#include "ci/workflows.h"
#include "common/propagate.h"

namespace rerev::rpc {
namespace {

// Passes a runtime error on unchanged, and dereferences the result only once it is known to hold a
// value.
HandlerResult answerValue(const Result<json::Value>& r) {
  if (!r) return std::unexpected(r.error());
  return replyValue(*r);
}

}  // namespace

HandlerResult handleCiWorkflowDiscover(const Call&, const CiDiscoverWorkflowsParams& p) {
  REREV_ASSIGN_OR_RETURN(auto state, ci::discoverWorkflowDashboardState(p.workspaceRoot));
  return reply(state);
}

HandlerResult handleCiWorkflowSave(const Call& call, const CiSaveWorkflowParams& p) {
  return answerValue(call.ciRuntime().saveWorkflow(p.workspaceRoot, p.config));
}

// The inner pair with a string first makes the JSON library build an object, {"yaml": text}, and
// not an array.
HandlerResult handleCiWorkflowRender(const Call&, const CiRenderWorkflowParams& p) {
  return replyValue(json::Value{{"yaml", ci::renderManagedWorkflowYAML(p.config)}});
}

HandlerResult handleCiWorkflowDelete(const Call& call, const CiDeleteWorkflowParams& p) {
  return answerValue(call.ciRuntime().deleteWorkflow(p.path));
}

HandlerResult handleCiRunList(const Call& call, const CiRequestContext& p) {
  return answerValue(call.ciRuntime().listRuns(p));
}

HandlerResult handleCiRunDelete(const Call& call, const CiRequestContext& p) {
  return answerValue(call.ciRuntime().deleteRun(p));
}

HandlerResult handleCiRunReport(const Call& call, const CiRunReportPayload& p) {
  return answerValue(call.ciRuntime().reportRun(p));
}

}  // namespace rerev::rpc
