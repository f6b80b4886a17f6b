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
// `content`: a whole-file structured path's bytes at the merge base.
Result<std::optional<TaskSyncPreflightResult>> checkPolicy(const Context& ctx,
                                                           const merge::ResolvedZenkPathPolicy& policy,
                                                           const std::string& workspaceRoot, const std::string& path,
                                                           const std::optional<std::string>& content,
                                                           const git::Divergence& d) {
  if (policy.wholeFileStructured()) {
    // A path the merge base lacks has no bytes to fence against and seeds no hash.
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

Result<std::string> mergeBaseOf(const Context& ctx, const std::string& workspaceRoot, const std::string& ours, const std::string& target) {
  REREV_RETURN_IF_ERROR(git::checkRefArgument(ours));
  REREV_RETURN_IF_ERROR(git::checkRefArgument(target));
  REREV_ASSIGN_OR_RETURN(const std::string out, git::gitOutput(ctx, workspaceRoot, {"merge-base", ours, target}));
  return trimSpace(out);
}

Result<TaskSyncPreflightResult> taskSyncPreflight(const Context& ctx, merge::PathPolicies& policies,
                                                  const std::string& workspaceRoot, const std::string& oursBranch,
                                                  const std::string& theirsBranch, std::optional<bool> fetch,
                                                  const std::string&) {
  REREV_ASSIGN_OR_RETURN(std::string target,
                         git::resolveSyncTarget(ctx, workspaceRoot, oursBranch, theirsBranch, fetch.value_or(true)));
  return computeTaskSyncPreflight(ctx, policies, workspaceRoot, oursBranch, target);
}

Result<TaskSyncPreflightResult> computeTaskSyncPreflight(const Context& ctx, merge::PathPolicies& policies,
                                                         const std::string& workspaceRoot,
                                                         const std::string& oursBranch, const std::string& target) {
  REREV_ASSIGN_OR_RETURN(git::Divergence d, git::branchDivergence(ctx, workspaceRoot, oursBranch, target));
  TaskSyncPreflightResult result;
  result.ahead = d.ahead;
  result.behind = d.behind;
  if (d.behind == 0) {
    result.disposition = kSyncClean;
    return result;
  }
  REREV_ASSIGN_OR_RETURN(std::string base, mergeBaseOf(ctx, workspaceRoot, oursBranch, target));
  std::vector<std::string> overlap = overlappingPaths(git::changedFilesSinceMergeBase(ctx, workspaceRoot, base, target),
                                                      git::changedFilesSinceMergeBase(ctx, workspaceRoot, base, oursBranch));

  // The overlap's questions are one call's: past their shared budget the rest are the
  // built-in rows', and a preflight past its deadline stops between two of them.
  merge::PolicySession policy(policies, ctx);
  std::vector<merge::ResolvedZenkPathPolicy> policyOf;
  policyOf.reserve(overlap.size());
  std::vector<size_t> structured;  // the overlap's whole-file structured paths, by index
  for (size_t i = 0; i < overlap.size(); ++i) {
    REREV_ASSIGN_OR_RETURN(auto answer, policy.policyFor(workspaceRoot, overlap[i]));
    policyOf.push_back(std::move(answer));
    if (policyOf.back().wholeFileStructured()) structured.push_back(i);
  }
  // Their bytes at the base, read a batch ahead of the checks, so that a preflight that
  // stops at its first blocked path reads little more than it needs.
  std::vector<std::optional<std::string>> baseBytes(overlap.size());
  size_t read = 0;  // of `structured`
  for (size_t i = 0; i < overlap.size(); ++i) {
    REREV_RETURN_IF_ERROR(ctx.check());
    if (policyOf[i].wholeFileStructured() && (read == 0 || structured[read - 1] < i)) {
      std::vector<std::string> batch;
      for (size_t k = read; k < structured.size() && batch.size() < git::kBytesAtRefBatch; ++k) {
        batch.push_back(overlap[structured[k]]);
      }
      REREV_ASSIGN_OR_RETURN(auto bytes, git::filesBytesAtRef(ctx, workspaceRoot, base, batch));
      for (auto& b : bytes) baseBytes[structured[read++]] = std::move(b);
    }
    REREV_ASSIGN_OR_RETURN(auto stop, checkPolicy(ctx, policyOf[i], workspaceRoot, overlap[i], baseBytes[i], d));
    baseBytes[i].reset();
    if (stop) return std::move(*stop);
  }
  REREV_RETURN_IF_ERROR(ctx.check());

  // FIXME(62): the worktree simulation is most of a large preflight's time (a full merge in a copy).
  auto simulation = git::disposableMergeSimulation(ctx, workspaceRoot, oursBranch, target);
  // A simulation the call's deadline cut is no finding about the merge.
  REREV_RETURN_IF_ERROR(ctx.check());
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
