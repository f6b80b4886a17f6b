#pragma once
// The render-core handlers: diff hunks, change ranges and line mapping against a
// baseline, line identities, and the Tracker's cache controls. Each decodes its
// record, calls one tracker or mapping operation and passes its errors on unchanged.
#include "rpc/core/handler.h"
#include "rpc/mapping/params_render_core.h"

namespace rerev::rpc {

HandlerResult handleGetDiffHunks(const Call& call, const GetDiffHunksParams& p);           // list of DiffHunk
HandlerResult handleGetRanges(const Call& call, const GetRangesParams& p);              // list of LineRange
HandlerResult handleGetRangesWithTypes(const Call& call, const GetRangesWithTypesParams& p);     // list of RangeWithChangeType
HandlerResult handleMapBaselineLine(const Call& call, const MapBaselineLineParams& p);        // integer
HandlerResult handleMapBaselineLines(const Call& call, const MapBaselineLinesParams& p);       // list of integers
HandlerResult handleMapBaselineRanges(const Call& call, const MapBaselineRangesParams& p);      // list of LineRange
HandlerResult handleGenerateLineUuids(const Call& call, const GenerateLineUuidsParams& p);      // LineUuidMap
HandlerResult handleResolveLineUuids(const Call& call, const ResolveLineUuidsParams& p);       // object identity -> current line
HandlerResult handleGetLineUuidsForRange(const Call& call, const GetLineUuidsForRangeParams& p);   // list of identities
HandlerResult handleClearFile(const Call& call, const ClearFileParams& p);              // boolean
HandlerResult handleClearDiffCacheForFile(const Call& call, const ClearDiffCacheForFileParams& p);  // no value
HandlerResult handleClearAll(const Call& call);               // no value; params not read
HandlerResult handleHasChangedWithRanges(const Call& call, const HasChangedWithRangesParams& p);   // boolean
HandlerResult handleNoteSent(const Call& call, const NoteSentParams& p);               // no value

}  // namespace rerev::rpc
