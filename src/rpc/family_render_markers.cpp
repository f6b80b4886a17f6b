// The render-marker family: stash markers, marker projection, the workspace explorer,
// the repository file filter and knowledge tips.
// Each entry names its handler: a real one from handlers_*.h, or notImplemented<P>
// with the entry's parameter record while its serving subsystem is not built in.
#include "rpc/family.h"
#include "rpc/handlers_explorer.h"
#include "rpc/params_render_markers.h"

namespace rerev::rpc {
namespace {

constexpr HandlerEntry kHandlers[] = {
    {"getStashMarkers", &notImplemented<GetStashMarkersParams>},
    {"refreshStashMarkerContainers", &notImplemented<RefreshStashMarkerContainersParams>},
    {"clearStashMarkerContainer", &notImplemented<ClearStashMarkerContainerParams>},
    {"pruneStashMarkerContainers", &notImplemented<PruneStashMarkerContainersParams>},
    {"getRenderableStashMarkers", &notImplemented<GetRenderableStashMarkersParams>},
    {"getRenderableRemoteMarkers", &notImplemented<GetRenderableRemoteMarkersParams>},
    {"getMarkerActionsAtLine", &notImplemented<GetMarkerActionsAtLineParams>},
    {"recordPathMove", &notImplemented<RecordPathMoveParams>},
    {"getKnowledgeNodeTip", &notImplemented<GetKnowledgeNodeTipParams>},
    {"listExplorerDirectory", &handleListExplorerDirectory},
    {"statExplorerPath", &handleStatExplorerPath},
    {"invalidateExplorerPath", &handleInvalidateExplorerPath},
    {"filterRepoFilePaths", &handleFilterRepoFilePaths},
};

}  // namespace

const Family& renderMarkerFamily() {
  static const Family family("render markers", kHandlers);
  return family;
}

}  // namespace rerev::rpc
