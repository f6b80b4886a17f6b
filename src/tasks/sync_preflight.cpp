#include "tasks/sync_preflight.h"

#include <unordered_set>

#include "common/context.h"
#include "common/propagate.h"
#include "common/text.h"
#include "git/dirty_files.h"
#include "git/merge_simulation.h"
#include "git/pull_analysis.h"
#include "git/ref_guard.h"
#include "git/runner.h"
#include "merge/binary_replace.h"
#include "merge/path_policy.h"
#include "merge/structured_sync_state.h"

namespace rerev::tasks {
namespace {

constexpr std::string_view kPausedReason = "Structured sync is paused for this file and must be resumed before sync.";
constexpr std::string_view kFenceReason = "Structured sync canonical revision does not match the merge base.";
constexpr std::string_view kBinaryReason =
    "Binary/manual-only files require an explicit replace decision before sync.";
constexpr std::string_view kOverlapReason = "Overlapping changes require adoption or snatch before syncing.";

// Whole files that only one side can replace: binaries, generated artifacts, sources of
// truth and lockfiles merged by hand.
bool binaryLike(const merge::ResolvedZenkPathPolicy& policy) {
  return policy.classification == "binary" || policy.classification == "generated_artifact" ||
         policy.sourceOfTruth || (policy.classification == "lockfile" && policy.resolver == "manual");
}

TaskSyncPreflightResult blocked(std::string_view disposition, std::string path, std::string_view reason,
                                const git::Divergence& d) {
  TaskSyncPreflightResult r;
  r.disposition = disposition;
  r.files = {std::move(path)};
  r.reasons = {std::string(reason)};
  r.ahead = d.ahead;
  r.behind = d.behind;
  return r;
}

// The policy checks of one overlapping path: the blocking answer, or none to go on.
Result<std::optional<TaskSyncPreflightResult>> checkPolicy(const Context& ctx, merge::PathPolicies& policies,
                                                           const std::string& workspaceRoot, const std::string& base,
                                                           const std::string& path, const git::Divergence& d) {
  merge::ResolvedZenkPathPolicy policy = policies.getPathPolicyForFile(workspaceRoot, path);
  if (policy.wholeFileStructured()) {
    // A path the merge base lacks has no bytes to fence against and seeds no hash.
    std::optional<std::string> content = git::fileBytesAtRef(workspaceRoot, base, path);
    REREV_ASSIGN_OR_RETURN(auto check,
                           content ? merge::structuredSyncFenceRejected(ctx, workspaceRoot, path, *content, policy)
                                   : merge::structuredSyncFenceRejectedWithoutContent(ctx, workspaceRoot, path));
    if (check.state.paused) return blocked(kSyncStructuredPaused, path, kPausedReason, d);
    if (check.rejected) return blocked(kSyncFenceRejected, path, kFenceReason, d);
    return std::nullopt;
  }
  if (binaryLike(policy)) {
    REREV_ASSIGN_OR_RETURN(auto decision, merge::getBinaryReplaceDecision(ctx, workspaceRoot, path));
    if (decision.status == "resolved") return std::nullopt;
    REREV_RETURN_IF_ERROR(merge::claimBinaryReplace(ctx, workspaceRoot, path, kPreflightDecisionHolder));
    return blocked(kSyncBinaryDecisionRequired, path, kBinaryReason, d);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> overlappingPaths(const std::vector<std::string>& theirsChanged,
                                          const std::vector<std::string>& oursChanged) {
  std::unordered_set<std::string_view> ours(oursChanged.begin(), oursChanged.end());
  std::vector<std::string> overlap;
  for (const auto& path : theirsChanged) {
    if (ours.contains(path)) overlap.push_back(path);
  }
  return overlap;
}

Result<std::string> mergeBaseOf(const std::string& workspaceRoot, const std::string& ours, const std::string& target) {
  REREV_RETURN_IF_ERROR(git::checkRefArgument(ours));
  REREV_RETURN_IF_ERROR(git::checkRefArgument(target));
  REREV_ASSIGN_OR_RETURN(const std::string out, git::gitOutput(workspaceRoot, {"merge-base", ours, target}));
  return trimSpace(out);
}

Result<TaskSyncPreflightResult> taskSyncPreflight(merge::PathPolicies& policies, const std::string& workspaceRoot,
                                                  const std::string& oursBranch, const std::string& theirsBranch,
                                                  std::optional<bool> fetch, const std::string&) {
  REREV_ASSIGN_OR_RETURN(std::string target,
                         git::resolveSyncTarget(workspaceRoot, oursBranch, theirsBranch, fetch.value_or(true)));
  return computeTaskSyncPreflight(policies, workspaceRoot, oursBranch, target);
}

Result<TaskSyncPreflightResult> computeTaskSyncPreflight(merge::PathPolicies& policies,
                                                         const std::string& workspaceRoot,
                                                         const std::string& oursBranch, const std::string& target) {
  REREV_ASSIGN_OR_RETURN(git::Divergence d, git::branchDivergence(workspaceRoot, oursBranch, target));
  TaskSyncPreflightResult result;
  result.ahead = d.ahead;
  result.behind = d.behind;
  if (d.behind == 0) {
    result.disposition = kSyncClean;
    return result;
  }
  REREV_ASSIGN_OR_RETURN(std::string base, mergeBaseOf(workspaceRoot, oursBranch, target));
  std::vector<std::string> overlap = overlappingPaths(git::changedFilesSinceMergeBase(workspaceRoot, base, target),
                                                      git::changedFilesSinceMergeBase(workspaceRoot, base, oursBranch));

  // The preflight answers for itself: the structured-sync store is asked without the
  // call's deadline, as the merge drivers that share it are.
  Context ctx = Context::background();
  for (const auto& path : overlap) {
    REREV_ASSIGN_OR_RETURN(auto stop, checkPolicy(ctx, policies, workspaceRoot, base, path, d));
    if (stop) return std::move(*stop);
  }

  auto simulation = git::disposableMergeSimulation(workspaceRoot, oursBranch, target);
  if (!simulation) {
    result.disposition = kSyncError;
    result.reasons = {simulation.error().text()};
  } else if (simulation->clean) {
    result.disposition = kSyncAutoMergeable;
    result.files = std::move(overlap);
  } else {
    result.disposition = kSyncBlockedOverlap;
    result.files = std::move(simulation->conflictFiles);
    result.reasons = {std::string(kOverlapReason)};
  }
  return result;
}

}  // namespace rerev::tasks
