// The runtime family: DIF runs and their events, projections, retrieval and read
// escalations.
// Each entry names its handler: a real one from handlers_*.h, or notImplemented<P>
// with the entry's parameter record while its serving subsystem is not built in.
#include "rpc/family.h"
#include "rpc/params_runtime.h"

namespace rerev::rpc {
namespace {

constexpr HandlerEntry kHandlers[] = {
    {"runtimeBootstrap", &notImplemented<RuntimeBootstrapParams>},
    {"difOpen", &notImplemented<DIFOpenParams>},
    {"difActive", &notImplemented<DIFActiveParams>},
    {"difEvents", &notImplemented<DIFEventsParams>},
    {"projectionsFile", &notImplemented<ProjectionQueryParams>},
    {"projectionsSymbol", &notImplemented<ProjectionQueryParams>},
    {"projectionsRepo", &notImplemented<ProjectionQueryParams>},
    {"projectionsHandoffs", &notImplemented<ProjectionQueryParams>},
    {"retrievalResolve", &notImplemented<RetrievalResolveParams>},
    {"readsEscalate", &notImplemented<ReadEscalationParams>},
};

}  // namespace

const Family& runtimeFamily() {
  static const Family family("runtime", kHandlers);
  return family;
}

}  // namespace rerev::rpc
