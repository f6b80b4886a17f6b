// The render-core family: diff hunks, change ranges and line mapping against a baseline,
// line identities, the Tracker's cache controls and the merge analysis.
#include "rpc/core/family.h"
#include "rpc/mapping/handlers_render_core.h"
#include "rpc/mapping/params_render_core.h"
#include "rpc/merge/handlers_analyze_merge.h"

namespace rerev::rpc {
namespace {

// clearAll is the only route here without a params record, so whatever params come with it are
// neither decoded nor rejected. The other fourteen name their record next to their handler, and a
// handler whose signature does not fit that record fails to compile.
constexpr HandlerEntry kRenderCoreHandlers[] = {
    route<GetDiffHunksParams, &handleGetDiffHunks>("getDiffHunks"),
    route<GetRangesParams, &handleGetRanges>("getRanges"),
    route<GetRangesWithTypesParams, &handleGetRangesWithTypes>("getRangesWithTypes"),
    route<MapBaselineLineParams, &handleMapBaselineLine>("mapBaselineLine"),
    route<MapBaselineLinesParams, &handleMapBaselineLines>("mapBaselineLines"),
    route<MapBaselineRangesParams, &handleMapBaselineRanges>("mapBaselineRanges"),
    route<GenerateLineUuidsParams, &handleGenerateLineUuids>("generateLineUuids"),
    route<ResolveLineUuidsParams, &handleResolveLineUuids>("resolveLineUuids"),
    route<GetLineUuidsForRangeParams, &handleGetLineUuidsForRange>("getLineUuidsForRange"),
    route<ClearFileParams, &handleClearFile>("clearFile"),
    route<ClearDiffCacheForFileParams, &handleClearDiffCacheForFile>("clearDiffCacheForFile"),
    routeNoParams<&handleClearAll>("clearAll"),
    route<HasChangedWithRangesParams, &handleHasChangedWithRanges>("hasChangedWithRanges"),
    route<NoteSentParams, &handleNoteSent>("noteSent"),
    route<AnalyzeMergeParams, &handleAnalyzeMerge>("analyzeMerge"),
};

}  // namespace

// This family heads the chain, so a name added to its table takes precedence over the same name in
// the other seven, and its index is the first one searched for each call.
const Family& renderCoreFamily() {
  static const Family family("render core", kRenderCoreHandlers);
  return family;
}

}  // namespace rerev::rpc
