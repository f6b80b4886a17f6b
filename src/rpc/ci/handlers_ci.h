#pragma once
// The CI handlers of the platform family: managed workflow files and the CI run
// client. None passes the call's deadline on: the HTTP client keeps its own time-out.
#include "rpc/core/handler.h"
#include "rpc/ci/params_ci.h"

namespace rerev::rpc {

HandlerResult handleCIWorkflowDiscover(const Call& call, const CIDiscoverWorkflowsParams& p);  // WorkflowDashboardState
HandlerResult handleCIWorkflowSave(const Call& call, const CISaveWorkflowParams& p);           // {saved, path}
HandlerResult handleCIWorkflowRender(const Call& call, const CIRenderWorkflowParams& p);       // {yaml}
HandlerResult handleCIWorkflowDelete(const Call& call, const CIDeleteWorkflowParams& p);       // {deleted}
HandlerResult handleCIRunList(const Call& call, const CIRequestContext& p);                    // the server's answer
HandlerResult handleCIRunDelete(const Call& call, const CIRequestContext& p);                  // the server's answer
HandlerResult handleCIRunReport(const Call& call, const CIRunReportPayload& p);                // the server's answer

}  // namespace rerev::rpc
