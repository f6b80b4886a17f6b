/*
 * Forwards ten calls to the DIF runtime without reading a member of their params. A handler
 * reaches the runtime through the Call, passes on the call's context and the params object, and
 * gives what comes back straight to `replyValue`, with no check of its own in between. The four
 * projection handlers share one runtime operation, `project`, and differ only in the literal they
 * pass.
 */
#include "rpc/dif/handlers_dif.h"

#include <nlohmann/json.hpp>

#include "dif/dif_runtime.h"

namespace rerev::rpc {

HandlerResult handleRuntimeBootstrap(const Call& call, const RuntimeBootstrapParams& p) {
  return replyValue(call.difRuntime().runtimeBootstrap(call.ctx, p.objectOrEmpty()));
}

HandlerResult handleDifOpen(const Call& call, const DifOpenParams& p) {
  return replyValue(call.difRuntime().openDif(call.ctx, p.objectOrEmpty()));
}

HandlerResult handleDifActive(const Call& call, const DifActiveParams& p) {
  return replyValue(call.difRuntime().activeDif(call.ctx, p.objectOrEmpty()));
}

HandlerResult handleDifEvents(const Call& call, const DifEventsParams& p) {
  return replyValue(call.difRuntime().appendEvents(call.ctx, p.objectOrEmpty()));
}

// The literal alone selects the projection. All the DIF param names are aliases of FreeObject, so
// a mixed-up record or literal here still compiles.
HandlerResult handleProjectionsFile(const Call& call, const ProjectionQueryParams& p) {
  return replyValue(call.difRuntime().project(call.ctx, p.objectOrEmpty(), "file"));
}

HandlerResult handleProjectionsSymbol(const Call& call, const ProjectionQueryParams& p) {
  return replyValue(call.difRuntime().project(call.ctx, p.objectOrEmpty(), "symbol"));
}

HandlerResult handleProjectionsRepo(const Call& call, const ProjectionQueryParams& p) {
  return replyValue(call.difRuntime().project(call.ctx, p.objectOrEmpty(), "repo"));
}

HandlerResult handleProjectionsHandoffs(const Call& call, const ProjectionQueryParams& p) {
  return replyValue(call.difRuntime().project(call.ctx, p.objectOrEmpty(), "handoffs"));
}

HandlerResult handleRetrievalResolve(const Call& call, const RetrievalResolveParams& p) {
  return replyValue(call.difRuntime().retrievalResolve(call.ctx, p.objectOrEmpty()));
}

HandlerResult handleReadsEscalate(const Call& call, const ReadEscalationParams& p) {
  return replyValue(call.difRuntime().escalateRead(call.ctx, p.objectOrEmpty()));
}

}  // namespace rerev::rpc
