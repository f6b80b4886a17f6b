#pragma once
// The DIF handlers: each hands its free parameter object to one
// operation of the DIF runtime and answers the object it returns.
#include "rpc/core/handler.h"
#include "rpc/dif/params_dif.h"

namespace rerev::rpc {

HandlerResult handleRuntimeBootstrap(const Call& call, const RuntimeBootstrapParams& p);
HandlerResult handleDifOpen(const Call& call, const DifOpenParams& p);
HandlerResult handleDifActive(const Call& call, const DifActiveParams& p);
HandlerResult handleDifEvents(const Call& call, const DifEventsParams& p);
HandlerResult handleProjectionsFile(const Call& call, const ProjectionQueryParams& p);
HandlerResult handleProjectionsSymbol(const Call& call, const ProjectionQueryParams& p);
HandlerResult handleProjectionsRepo(const Call& call, const ProjectionQueryParams& p);
HandlerResult handleProjectionsHandoffs(const Call& call, const ProjectionQueryParams& p);
HandlerResult handleRetrievalResolve(const Call& call, const RetrievalResolveParams& p);
HandlerResult handleReadsEscalate(const Call& call, const ReadEscalationParams& p);

}  // namespace rerev::rpc
