#include "rpc/merge/handlers_analyze_merge.h"

#include <chrono>

#include "merge/merge_analyzer.h"
#include "merge/path_policy.h"

namespace rerev::rpc {

HandlerResult handleAnalyzeMerge(const Call& call, const AnalyzeMergeParams& p) {
  merge::MergeAnalyzer analyzer(p.workspaceRoot, std::chrono::seconds(30), call.pathPolicies());
  return replyOrError(analyzer.analyzeMerge(call.ctx, p.oursBranch, p.theirsBranch));
}

}  // namespace rerev::rpc
