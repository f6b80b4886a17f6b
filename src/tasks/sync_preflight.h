#pragma once
// The pull preflight: before anything in the working tree changes, what merging the
// sync target into the checked-out branch would meet, as one disposition word with the
// paths concerned and sentences for the user. The pull runs it first and merges only
// on "auto_mergeable".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/record.h"

namespace rerev::merge {
class PathPolicies;
}

namespace rerev::tasks {

// The dispositions, in the order they are tested.
inline constexpr std::string_view kSyncClean = "clean";
inline constexpr std::string_view kSyncStructuredPaused = "blocked_structured_sync_paused";
inline constexpr std::string_view kSyncFenceRejected = "blocked_structured_sync_fence_rejected";
inline constexpr std::string_view kSyncBinaryDecisionRequired = "blocked_binary_replace_decision_required";
inline constexpr std::string_view kSyncError = "error";
inline constexpr std::string_view kSyncAutoMergeable = "auto_mergeable";
inline constexpr std::string_view kSyncBlockedOverlap = "blocked_overlap";
// Part of the vocabulary the pull maps, though no preflight condition yields it.
inline constexpr std::string_view kSyncSourceOfTruthOverlap = "blocked_source_of_truth_overlap";

// The holder of the pending replace decisions the preflight opens.
inline constexpr std::string_view kPreflightDecisionHolder = "task_sync_preflight";

struct TaskSyncPreflightResult {
  std::string disposition;
  std::vector<std::string> files;
  std::vector<std::string> reasons;
  int64_t ahead = 0;   // commits of ours the target lacks
  int64_t behind = 0;  // commits of the target ours lacks

  static constexpr auto fields() {
    using R = TaskSyncPreflightResult;
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("disposition", &R::disposition), field("files", &R::files, kOmitEmpty),
                        field("reasons", &R::reasons, kOmitEmpty), field("ahead", &R::ahead),
                        field("behind", &R::behind)};
  }
};

// Resolves the target (resolveSyncTarget: a branch pulled into itself is fetched from
// "origin" unless `fetch` is false; unset means true) and classifies the pull.
// `stashMessage` is not used.
Result<TaskSyncPreflightResult> taskSyncPreflight(const Context& ctx, merge::PathPolicies& policies,
                                                  const std::string& workspaceRoot, const std::string& oursBranch,
                                                  const std::string& theirsBranch, std::optional<bool> fetch,
                                                  const std::string& stashMessage);

// The classification of merging `target` into `oursBranch`. Leaves the working tree,
// index and checked-out branch as they were; it may seed a structured-sync state and
// open a pending replace decision held by "task_sync_preflight". Errors: the
// divergence count, the merge base and the structured-sync store. A simulation that
// cannot run is the disposition "error". The checks of the overlapping paths (their
// bytes at the merge base, read in batches, and the store) run under `ctx`: a preflight
// it ends fails, never answers for the paths it reached.
Result<TaskSyncPreflightResult> computeTaskSyncPreflight(const Context& ctx, merge::PathPolicies& policies,
                                                         const std::string& workspaceRoot,
                                                         const std::string& oursBranch, const std::string& target);

// The paths both sides changed since their merge base: those of `theirsChanged` that
// are also in `oursChanged`, in the order of `theirsChanged`.
std::vector<std::string> overlappingPaths(const std::vector<std::string>& theirsChanged,
                                          const std::vector<std::string>& oursChanged);

// The trimmed `git merge-base ours target` (gitOutput's error on failure; an
// option-like ref is refused).
Result<std::string> mergeBaseOf(const Context& ctx, const std::string& workspaceRoot, const std::string& ours, const std::string& target);

}  // namespace rerev::tasks
