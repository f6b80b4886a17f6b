// The render-core family: diff hunks, change ranges and line mapping against a baseline,
// line identities, the Tracker's cache controls and the merge analysis.
// Each entry names its handler: a real one from handlers_*.h, or notImplemented<P>
// with the entry's parameter record while its serving subsystem is not built in.
#include "rpc/family.h"
#include "rpc/handlers_render_core.h"
#include "rpc/params_render_core.h"

namespace rerev::rpc {
namespace {

constexpr HandlerEntry kHandlers[] = {
    {"getDiffHunks", &handleGetDiffHunks, &makeDecodedParams<GetDiffHunksParams>},
    {"getRanges", &handleGetRanges, &makeDecodedParams<GetRangesParams>},
    {"getRangesWithTypes", &handleGetRangesWithTypes, &makeDecodedParams<GetRangesWithTypesParams>},
    {"mapBaselineLine", &handleMapBaselineLine, &makeDecodedParams<MapBaselineLineParams>},
    {"mapBaselineLines", &handleMapBaselineLines, &makeDecodedParams<MapBaselineLinesParams>},
    {"mapBaselineRanges", &handleMapBaselineRanges, &makeDecodedParams<MapBaselineRangesParams>},
    {"generateLineUuids", &handleGenerateLineUuids, &makeDecodedParams<GenerateLineUuidsParams>},
    {"resolveLineUuids", &handleResolveLineUuids, &makeDecodedParams<ResolveLineUuidsParams>},
    {"getLineUuidsForRange", &handleGetLineUuidsForRange, &makeDecodedParams<GetLineUuidsForRangeParams>},
    {"clearFile", &handleClearFile, &makeDecodedParams<ClearFileParams>},
    {"clearDiffCacheForFile", &handleClearDiffCacheForFile, &makeDecodedParams<ClearDiffCacheForFileParams>},
    {"clearAll", &handleClearAll},
    {"hasChangedWithRanges", &handleHasChangedWithRanges, &makeDecodedParams<HasChangedWithRangesParams>},
    {"noteSent", &handleNoteSent, &makeDecodedParams<NoteSentParams>},
    {"analyzeMerge", &notImplemented<AnalyzeMergeParams>, &makeDecodedParams<AnalyzeMergeParams>},
};

}  // namespace

const Family& renderCoreFamily() {
  static const Family family("render core", kHandlers);
  return family;
}

}  // namespace rerev::rpc
