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
    {"getStashMarkers", &notImplemented<GetStashMarkersParams>, &makeDecodedParams<GetStashMarkersParams>},
    {"refreshStashMarkerContainers", &notImplemented<RefreshStashMarkerContainersParams>, &makeDecodedParams<RefreshStashMarkerContainersParams>},
    {"clearStashMarkerContainer", &notImplemented<ClearStashMarkerContainerParams>, &makeDecodedParams<ClearStashMarkerContainerParams>},
    {"pruneStashMarkerContainers", &notImplemented<PruneStashMarkerContainersParams>, &makeDecodedParams<PruneStashMarkerContainersParams>},
    {"getRenderableStashMarkers", &notImplemented<GetRenderableStashMarkersParams>, &makeDecodedParams<GetRenderableStashMarkersParams>},
    {"getRenderableRemoteMarkers", &notImplemented<GetRenderableRemoteMarkersParams>, &makeDecodedParams<GetRenderableRemoteMarkersParams>},
    {"getMarkerActionsAtLine", &notImplemented<GetMarkerActionsAtLineParams>, &makeDecodedParams<GetMarkerActionsAtLineParams>},
    {"recordPathMove", &notImplemented<RecordPathMoveParams>, &makeDecodedParams<RecordPathMoveParams>},
    {"getKnowledgeNodeTip", &notImplemented<GetKnowledgeNodeTipParams>, &makeDecodedParams<GetKnowledgeNodeTipParams>},
    {"listExplorerDirectory", &handleListExplorerDirectory, &makeDecodedParams<ListExplorerDirectoryParams>},
    {"statExplorerPath", &handleStatExplorerPath, &makeDecodedParams<StatExplorerPathParams>},
    {"invalidateExplorerPath", &handleInvalidateExplorerPath, &makeDecodedParams<InvalidateExplorerPathParams>},
    {"filterRepoFilePaths", &handleFilterRepoFilePaths, &makeDecodedParams<FilterRepoFilePathsParams>},
};

}  // namespace

const Family& renderMarkerFamily() {
  static const Family family("render markers", kHandlers);
  return family;
}

}  // namespace rerev::rpc
