// The runtime family: DIF runs and their events, projections, retrieval and read
// escalations.
#include "rpc/core/family.h"
#include "rpc/dif/handlers_dif.h"

namespace rerev::rpc {
namespace {

// The four projection methods decode into one shared record, ProjectionQueryParams, so a change to
// its fields reaches all of them. The string is the name a call is dispatched by.
constexpr HandlerEntry kRuntimeHandlers[] = {
    route<RuntimeBootstrapParams, &handleRuntimeBootstrap>("runtimeBootstrap"),
    route<DIFOpenParams, &handleDIFOpen>("difOpen"),
    route<DIFActiveParams, &handleDIFActive>("difActive"),
    route<DIFEventsParams, &handleDIFEvents>("difEvents"),
    route<ProjectionQueryParams, &handleProjectionsFile>("projectionsFile"),
    route<ProjectionQueryParams, &handleProjectionsSymbol>("projectionsSymbol"),
    route<ProjectionQueryParams, &handleProjectionsRepo>("projectionsRepo"),
    route<ProjectionQueryParams, &handleProjectionsHandoffs>("projectionsHandoffs"),
    route<RetrievalResolveParams, &handleRetrievalResolve>("retrievalResolve"),
    route<ReadEscalationParams, &handleReadsEscalate>("readsEscalate"),
};

}  // namespace

const Family& runtimeFamily() {
  // Built on the first call, with concurrent first callers waiting for it; later calls return the
  // same object, so the reference can be kept.
  static const Family family("runtime", kRuntimeHandlers);
  return family;
}

}  // namespace rerev::rpc
