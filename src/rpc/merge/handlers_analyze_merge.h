#pragma once
// "analyzeMerge" ("git.analyzeMerge"): the merge analyzer's whole result for two
// branches of a workspace.
#include "rpc/core/handler.h"
#include "rpc/merge/params_merge.h"

namespace rerev::rpc {

HandlerResult handleAnalyzeMerge(const Call& call, const AnalyzeMergeParams& p);

}  // namespace rerev::rpc
