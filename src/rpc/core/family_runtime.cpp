// The runtime family: DIF runs and their events, projections, retrieval and read
// escalations.
#include "rpc/core/family.h"
#include "rpc/core/params_runtime.h"

namespace rerev::rpc {
namespace {

constexpr HandlerEntry kHandlers[] = {
    stub<RuntimeBootstrapParams>("runtimeBootstrap"),
    stub<DIFOpenParams>("difOpen"),
    stub<DIFActiveParams>("difActive"),
    stub<DIFEventsParams>("difEvents"),
    stub<ProjectionQueryParams>("projectionsFile"),
    stub<ProjectionQueryParams>("projectionsSymbol"),
    stub<ProjectionQueryParams>("projectionsRepo"),
    stub<ProjectionQueryParams>("projectionsHandoffs"),
    stub<RetrievalResolveParams>("retrievalResolve"),
    stub<ReadEscalationParams>("readsEscalate"),
};

}  // namespace

const Family& runtimeFamily() {
  static const Family family("runtime", kHandlers);
  return family;
}

}  // namespace rerev::rpc
