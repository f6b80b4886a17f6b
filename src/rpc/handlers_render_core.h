#pragma once
// The render-core handlers: diff hunks, change ranges and line mapping against a
// baseline, line identities, and the Tracker's cache controls. Each decodes its
// record, calls one tracker or mapping operation and passes its errors on unchanged.
#include "rpc/handler.h"

namespace rerev::rpc {

HandlerResult handleGetDiffHunks(const Call& call);           // list of DiffHunk
HandlerResult handleGetRanges(const Call& call);              // list of LineRange
HandlerResult handleGetRangesWithTypes(const Call& call);     // list of RangeWithChangeType
HandlerResult handleMapBaselineLine(const Call& call);        // integer
HandlerResult handleMapBaselineLines(const Call& call);       // list of integers
HandlerResult handleMapBaselineRanges(const Call& call);      // list of LineRange
HandlerResult handleGenerateLineUuids(const Call& call);      // LineUuidMap
HandlerResult handleResolveLineUuids(const Call& call);       // object identity -> current line
HandlerResult handleGetLineUuidsForRange(const Call& call);   // list of identities
HandlerResult handleClearFile(const Call& call);              // boolean
HandlerResult handleClearDiffCacheForFile(const Call& call);  // no value
HandlerResult handleClearAll(const Call& call);               // no value; params not read
HandlerResult handleHasChangedWithRanges(const Call& call);   // boolean
HandlerResult handleNoteSent(const Call& call);               // no value

}  // namespace rerev::rpc
