#include "tasks/sync_execute.h"

#include "common/logger.h"
#include "common/propagate.h"
#include "common/text.h"
#include "git/conflict_markers.h"
#include "git/dirty_files.h"
#include "git/pull_analysis.h"
#include "git/runner.h"
#include "git/stashes.h"
#include "merge/local_first.h"
#include "merge/local_first_scope.h"
#include "tasks/work_tree.h"

namespace rerev::tasks {
namespace {

// The live databases of the workspace: never stashed, and never a reason to stash.
const std::vector<std::string> kNeverStashed = {".zenk/db"};

constexpr std::string_view kMarkersReason =
    "Unresolved conflict markers already exist in files this pull would update.";
constexpr std::string_view kDirtyOverlapReason =
    "Uncommitted local changes overlap incoming files; Zenk stopped before merging so the resolver can preserve both "
    "sides.";

std::string blockedReasonFor(std::string_view disposition) {
  if (disposition == kSyncBlockedOverlap) return "baseline_overlap_requires_adoption";
  if (disposition == kSyncStructuredPaused) return "structured_sync_paused";
  if (disposition == kSyncSourceOfTruthOverlap) return "source_of_truth_overlap";
  if (disposition == kSyncFenceRejected) return "structured_sync_fence_rejected";
  if (disposition == kSyncBinaryDecisionRequired) return "binary_replace_decision_required";
  return "preflight_error";
}

// One level of the local-first scope with the workspace's marker, undone on every way
// out: the marker is cleared first, then the scope left.
class LocalFirstHold {
 public:
  LocalFirstHold(merge::LocalFirstScope& scope, const std::string& workspaceRoot)
      : scope_(scope), workspaceRoot_(workspaceRoot) {
    scope_.enter();
    ignoreFailure(merge::writeMergeLocalFirstMarker(workspaceRoot_));
  }
  ~LocalFirstHold() {
    merge::clearMergeLocalFirstMarker(workspaceRoot_);
    scope_.leave();
  }
  LocalFirstHold(const LocalFirstHold&) = delete;
  LocalFirstHold& operator=(const LocalFirstHold&) = delete;

 private:
  merge::LocalFirstScope& scope_;
  const std::string& workspaceRoot_;
};

// A guard stop: the paths named in the output and in the guard's version of the
// preflight, which keeps the counts.
TaskSyncExecuteResult guardStop(const TaskSyncPreflightResult& preflight, std::string blockedReason,
                                std::string_view outputLead, std::string_view disposition, std::string_view reason,
                                const std::vector<std::string>& files) {
  TaskSyncExecuteResult r;
  r.blockedReason = std::move(blockedReason);
  r.output = std::string(outputLead) + join(files, ", ");
  r.deferredConflictFiles = files;
  r.preflight.disposition = disposition;
  r.preflight.files = files;
  r.preflight.reasons = {std::string(reason)};
  r.preflight.ahead = preflight.ahead;
  r.preflight.behind = preflight.behind;
  return r;
}

// Earlier auto-stashes of the branch hold the user's work (a pop that failed leaves
// one behind): they are kept, and named in the log so that the user can find them.
void reportEarlierAutoStashes(const Context& ctx, const std::string& workspaceRoot, const std::string& oursBranch) {
  for (const auto& commit : git::zenkAutoStashCommits(ctx, workspaceRoot, oursBranch)) {
    log::warn("zenk pull kept an earlier auto-stash", {{"oursBranch", oursBranch}, {"stashCommit", commit}});
  }
}

}  // namespace

std::vector<std::string> excludeIdempotentDirtyFilesAtTarget(const Context& ctx, const std::string& workspaceRoot,
                                                             const std::string& oursBranch, const std::string& target,
                                                             const std::vector<std::string>& paths,
                                                             const std::unordered_set<std::string>& oursChanged) {
  std::vector<std::string> kept;
  for (const auto& path : paths) {
    bool reset = !oursChanged.contains(path) && git::dirtyFileMatchingTarget(ctx, workspaceRoot, oursBranch, target, path);
    if (!reset) kept.push_back(path);
  }
  return kept;
}

Result<DirtyPullConflictGuard> detectDirtyPullConflictGuard(const Context& ctx, const std::string& workspaceRoot,
                                                            const std::string& oursBranch, const std::string& target) {
  REREV_ASSIGN_OR_RETURN(std::string base, mergeBaseOf(ctx, workspaceRoot, oursBranch, target));
  DirtyPullConflictGuard guard;
  std::vector<std::string> dirty = git::dirtyTrackedFiles(ctx, workspaceRoot);
  if (dirty.empty()) return guard;
  // The pull's reset reads what ours changed also when nothing dirty is incoming: a
  // dirty file that ours changed and the target did not must never be reset.
  for (auto& path : git::changedFilesSinceMergeBase(ctx, workspaceRoot, base, oursBranch)) guard.oursChanged.insert(path);
  std::vector<std::string> overlap = overlappingPaths(git::changedFilesSinceMergeBase(ctx, workspaceRoot, base, target), dirty);
  if (overlap.empty()) return guard;
  std::vector<std::string> remaining =
      excludeIdempotentDirtyFilesAtTarget(ctx, workspaceRoot, oursBranch, target, overlap, guard.oursChanged);
  std::vector<std::string> markers;
  for (const auto& path : remaining) {
    if (git::worktreeFileHasConflictMarkers(workspaceRoot, path)) markers.push_back(path);
  }
  guard.markerPaths = uniqueTrimmed(markers);
  guard.overlappingPaths = uniqueTrimmed(remaining);
  return guard;
}

Result<TaskSyncExecuteResult> taskSyncExecute(const Context& ctx, merge::PathPolicies& policies, merge::LocalFirstScope& scope,
                                              const std::string& workspaceRoot, const std::string& oursBranch,
                                              const std::string& theirsBranch, std::optional<bool> fetch,
                                              const std::string& stashMessage) {
  // A marker whose writer no longer runs was left by a crash; with no scope open here
  // nothing of this process can own it.
  if (scope.depth() == 0 && !merge::isMergeLocalFirstMarkerPresent(workspaceRoot)) {
    merge::clearMergeLocalFirstMarker(workspaceRoot);
  }
  REREV_ASSIGN_OR_RETURN(std::string target,
                         git::resolveSyncTarget(ctx, workspaceRoot, oursBranch, theirsBranch, fetch.value_or(true)));
  std::optional<LocalFirstHold> localFirst;
  if (trimSpace(oursBranch) == trimSpace(theirsBranch)) localFirst.emplace(scope, workspaceRoot);

  REREV_ASSIGN_OR_RETURN(TaskSyncPreflightResult preflight,
                         computeTaskSyncPreflight(ctx, policies, workspaceRoot, oursBranch, target));
  TaskSyncExecuteResult result;
  if (preflight.disposition == kSyncClean) {
    result.success = true;
    result.preflight = std::move(preflight);
    return result;
  }
  if (preflight.disposition != kSyncAutoMergeable) {
    log::warn("zenk pull stopped before merge", {{"oursBranch", oursBranch},
                                                  {"theirsBranch", target},
                                                  {"disposition", preflight.disposition},
                                                  {"files", preflight.files}});
    result.blockedReason = blockedReasonFor(preflight.disposition);
    result.preflight = std::move(preflight);
    return result;
  }

  REREV_ASSIGN_OR_RETURN(DirtyPullConflictGuard guard, detectDirtyPullConflictGuard(ctx, workspaceRoot, oursBranch, target));
  if (!guard.markerPaths.empty()) {
    log::warn("zenk pull stopped before merge: existing conflict markers",
              {{"oursBranch", oursBranch}, {"theirsBranch", target}, {"files", guard.markerPaths}});
    return guardStop(preflight, "existing_conflict_markers",
                     "Zenk stopped the pull before merging because unresolved conflict markers already exist in: ",
                     "blocked_existing_conflict_markers", kMarkersReason, guard.markerPaths);
  }
  if (!guard.overlappingPaths.empty()) {
    log::warn("zenk pull stopped before merge: dirty overlap",
              {{"oursBranch", oursBranch}, {"theirsBranch", target}, {"files", guard.overlappingPaths}});
    return guardStop(preflight, "stash_restore_blocked",
                     "Zenk stopped the pull before merging because uncommitted changes overlap incoming files: ",
                     "blocked_dirty_overlap", kDirtyOverlapReason, guard.overlappingPaths);
  }

  // Only paths ours left unchanged since the merge base are reset: the merge brings
  // them the target's bytes, which are the user's. A path ours changed would come out
  // of the merge different and the user's content would be lost.
  git::NormalizedDirtyFiles normalized =
      git::normalizeIdempotentDirtyFiles(ctx, workspaceRoot, oursBranch, target, guard.oursChanged);
  if (normalized.err) {
    restoreNormalizedDirtyFiles(workspaceRoot, normalized.files);
    return fail(std::move(*normalized.err));
  }

  reportEarlierAutoStashes(ctx, workspaceRoot, oursBranch);
  std::string message = firstNonEmptyValue({stashMessage, git::autoStashMessage(oursBranch)});
  auto made = git::createStashExcluding(ctx, workspaceRoot, message, kNeverStashed);
  if (!made) {
    restoreNormalizedDirtyFiles(workspaceRoot, normalized.files);
    return std::unexpected(made.error());
  }
  // The pop takes this stash by its commit, whatever else is in the list by then.
  // Read even when the deadline has just passed: a cut pull gives this stash back.
  std::string stashCommit = *made ? git::stashTipOrEmpty(git::cleanupContext(), workspaceRoot) : "";

  std::string printed;
  auto merge = mergeNoEdit(ctx, workspaceRoot, target, printed);
  result.preflight = std::move(preflight);
  if (!merge) {
    // Also after a merge the deadline cut, so the undo runs under a context of its own.
    const Context undo = git::cleanupContext();
    ignoreFailure(git::gitOutputAllowFailure(undo, workspaceRoot, {"merge", "--abort"}));
    // The merge's failure is the answer; the restore only gives the work back, onto the
    // commit the stash was taken from once the abort has returned the tree to it.
    if (*made) git::restoreStashCommitWithoutAutoResolution(undo, workspaceRoot, stashCommit);
    restoreNormalizedDirtyFiles(workspaceRoot, normalized.files);
    REREV_RETURN_IF_ERROR(ctx.check());
    result.output = trimSpace(printed);
    log::warn("zenk pull stopped after merge conflict",
              {{"oursBranch", oursBranch}, {"theirsBranch", target}, {"output", result.output}});
    result.blockedReason = "baseline_overlap_requires_adoption";
    return result;
  }

  result.changed = true;
  result.output = trimSpace(*merge);
  if (!*made) {
    result.success = true;
    return result;
  }
  result.stashCreated = true;
  git::StashRestore pop = git::restoreStashCommitWithoutAutoResolution(ctx, workspaceRoot, stashCommit);
  if (pop.restored) {
    result.success = true;
    result.stashRestored = true;
    return result;
  }
  log::warn("zenk pull stopped during stash restore", {{"oursBranch", oursBranch},
                                                        {"theirsBranch", target},
                                                        {"files", pop.conflictFiles},
                                                        {"output", pop.output}});
  result.blockedReason = "stash_restore_blocked";
  result.output = std::move(pop.output);
  result.deferredConflictFiles = std::move(pop.conflictFiles);
  return result;
}

}  // namespace rerev::tasks
