// The render-marker family: stash markers, marker projection, the workspace explorer,
// the repository file filter and knowledge tips.
#include "rpc/core/family.h"
#include "rpc/explorer/handlers_explorer.h"
#include "rpc/core/params_render_markers.h"
#include "rpc/semantic/handlers_semantic.h"

namespace rerev::rpc {
namespace {

constexpr HandlerEntry kHandlers[] = {
    stub<GetStashMarkersParams>("getStashMarkers"),
    stub<RefreshStashMarkerContainersParams>("refreshStashMarkerContainers"),
    stub<ClearStashMarkerContainerParams>("clearStashMarkerContainer"),
    stub<PruneStashMarkerContainersParams>("pruneStashMarkerContainers"),
    stub<GetRenderableStashMarkersParams>("getRenderableStashMarkers"),
    stub<GetRenderableRemoteMarkersParams>("getRenderableRemoteMarkers"),
    stub<GetMarkerActionsAtLineParams>("getMarkerActionsAtLine"),
    stub<RecordPathMoveParams>("recordPathMove"),
    route<GetKnowledgeNodeTipParams, &handleGetKnowledgeNodeTip>("getKnowledgeNodeTip"),
    route<ListExplorerDirectoryParams, &handleListExplorerDirectory>("listExplorerDirectory"),
    route<StatExplorerPathParams, &handleStatExplorerPath>("statExplorerPath"),
    route<InvalidateExplorerPathParams, &handleInvalidateExplorerPath>("invalidateExplorerPath"),
    route<FilterRepoFilePathsParams, &handleFilterRepoFilePaths>("filterRepoFilePaths"),
};

}  // namespace

const Family& renderMarkerFamily() {
  static const Family family("render markers", kHandlers);
  return family;
}

}  // namespace rerev::rpc
