#include "rpc/merge/handlers_analyze_merge.h"

#include <chrono>

#include "git/quiet_git.h"
#include "merge/merge_analyzer.h"
#include "merge/path_policy.h"

namespace rerev::rpc {

HandlerResult handleAnalyzeMerge(const Call& call, const AnalyzeMergeParams& p) {
  // A read of commits: the repository's hooks and file-system monitor have nothing to add.
  merge::MergeAnalyzer analyzer(p.workspaceRoot, std::chrono::seconds(30), call.pathPolicies(),
                                git::withoutHooksOrMonitor(git::systemGitRunner()));
  return replyOrError(analyzer.analyzeMerge(call.ctx, p.oursBranch, p.theirsBranch));
}

}  // namespace rerev::rpc
