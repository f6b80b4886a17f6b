#pragma once
// The CI handlers: managed workflow files and the CI run
// client. None passes the call's deadline on: the HTTP client keeps its own time-out.
#include "rpc/core/handler.h"
#include "rpc/ci/params_ci.h"

namespace rerev::rpc {

HandlerResult handleCiWorkflowDiscover(const Call& call, const CiDiscoverWorkflowsParams& p);  // WorkflowDashboardState
HandlerResult handleCiWorkflowSave(const Call& call, const CiSaveWorkflowParams& p);           // {saved, path}
HandlerResult handleCiWorkflowRender(const Call& call, const CiRenderWorkflowParams& p);       // {yaml}
HandlerResult handleCiWorkflowDelete(const Call& call, const CiDeleteWorkflowParams& p);       // {deleted}
HandlerResult handleCiRunList(const Call& call, const CiRequestContext& p);                    // the server's answer
HandlerResult handleCiRunDelete(const Call& call, const CiRequestContext& p);                  // the server's answer
HandlerResult handleCiRunReport(const Call& call, const CiRunReportPayload& p);                // the server's answer

}  // namespace rerev::rpc
