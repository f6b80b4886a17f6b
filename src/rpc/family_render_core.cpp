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
    {"getDiffHunks", &handleGetDiffHunks},
    {"getRanges", &handleGetRanges},
    {"getRangesWithTypes", &handleGetRangesWithTypes},
    {"mapBaselineLine", &handleMapBaselineLine},
    {"mapBaselineLines", &handleMapBaselineLines},
    {"mapBaselineRanges", &handleMapBaselineRanges},
    {"generateLineUuids", &handleGenerateLineUuids},
    {"resolveLineUuids", &handleResolveLineUuids},
    {"getLineUuidsForRange", &handleGetLineUuidsForRange},
    {"clearFile", &handleClearFile},
    {"clearDiffCacheForFile", &handleClearDiffCacheForFile},
    {"clearAll", &handleClearAll},
    {"hasChangedWithRanges", &handleHasChangedWithRanges},
    {"noteSent", &handleNoteSent},
    {"analyzeMerge", &notImplemented<AnalyzeMergeParams>},
};

}  // namespace

const Family& renderCoreFamily() {
  static const Family family("render core", kHandlers);
  return family;
}

}  // namespace rerev::rpc
