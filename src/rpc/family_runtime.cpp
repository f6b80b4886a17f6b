// The runtime family: DIF runs and their events, projections, retrieval and read
// escalations.
// Each entry names its handler: a real one from handlers_*.h, or notImplemented<P>
// with the entry's parameter record while its serving subsystem is not built in.
#include "rpc/family.h"
#include "rpc/params_runtime.h"

namespace rerev::rpc {
namespace {

constexpr HandlerEntry kHandlers[] = {
    {"runtimeBootstrap", &notImplemented<RuntimeBootstrapParams>, &makeDecodedParams<RuntimeBootstrapParams>},
    {"difOpen", &notImplemented<DIFOpenParams>, &makeDecodedParams<DIFOpenParams>},
    {"difActive", &notImplemented<DIFActiveParams>, &makeDecodedParams<DIFActiveParams>},
    {"difEvents", &notImplemented<DIFEventsParams>, &makeDecodedParams<DIFEventsParams>},
    {"projectionsFile", &notImplemented<ProjectionQueryParams>, &makeDecodedParams<ProjectionQueryParams>},
    {"projectionsSymbol", &notImplemented<ProjectionQueryParams>, &makeDecodedParams<ProjectionQueryParams>},
    {"projectionsRepo", &notImplemented<ProjectionQueryParams>, &makeDecodedParams<ProjectionQueryParams>},
    {"projectionsHandoffs", &notImplemented<ProjectionQueryParams>, &makeDecodedParams<ProjectionQueryParams>},
    {"retrievalResolve", &notImplemented<RetrievalResolveParams>, &makeDecodedParams<RetrievalResolveParams>},
    {"readsEscalate", &notImplemented<ReadEscalationParams>, &makeDecodedParams<ReadEscalationParams>},
};

}  // namespace

const Family& runtimeFamily() {
  static const Family family("runtime", kHandlers);
  return family;
}

}  // namespace rerev::rpc
