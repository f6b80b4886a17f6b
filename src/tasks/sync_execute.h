#pragma once
// The pull: the sync target merged into the checked-out branch after the preflight
// answered "auto_mergeable", with the user's uncommitted work protected. It stops
// before merging when paths the pull would change hold conflict markers or uncommitted
// changes, resets uncommitted changes that already equal the incoming version, stashes
// every other change (never the live databases under .zenk/db), merges, and pops that
// stash back without resolving its conflicts. A branch pulled from its own remote is
// merged inside the local-first scope. Every stop is an answer with a "blockedReason"
// word, logged at warn; errors are failures of git, of the structured-sync store and
// of the preparation steps.
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/record.h"
#include "tasks/sync_preflight.h"

namespace rerev::merge {
class LocalFirstScope;
}

namespace rerev::tasks {

struct TaskSyncExecuteResult {
  bool success = false;
  bool changed = false;  // a merge was made
  std::string blockedReason;
  std::string output;
  bool stashCreated = false;
  bool stashRestored = false;
  std::vector<std::string> deferredConflictFiles;
  TaskSyncPreflightResult preflight;  // the preflight's answer, or the guard's version of it

  static constexpr auto fields() {
    using R = TaskSyncExecuteResult;
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("success", &R::success),
                        field("changed", &R::changed),
                        field("blockedReason", &R::blockedReason, kOmitEmpty),
                        field("output", &R::output, kOmitEmpty),
                        field("stashCreated", &R::stashCreated, kOmitEmpty),
                        field("stashRestored", &R::stashRestored, kOmitEmpty),
                        field("deferredConflictFiles", &R::deferredConflictFiles, kOmitEmpty),
                        field("preflight", &R::preflight)};
  }
};

// The pull of `theirsBranch` into `oursBranch` (`fetch` unset means true).
Result<TaskSyncExecuteResult> taskSyncExecute(const Context& ctx, merge::PathPolicies& policies, merge::LocalFirstScope& scope,
                                              const std::string& workspaceRoot, const std::string& oursBranch,
                                              const std::string& theirsBranch, std::optional<bool> fetch,
                                              const std::string& stashMessage);

// What stops a pull before it merges: the incoming paths with uncommitted changes
// (those that already equal the incoming version dropped, when ours left them
// unchanged), and of those the ones that hold conflict markers.
struct DirtyPullConflictGuard {
  std::vector<std::string> markerPaths;
  std::vector<std::string> overlappingPaths;  // include the marker paths
  std::unordered_set<std::string> oursChanged;  // paths ours changed since the merge base
};
Result<DirtyPullConflictGuard> detectDirtyPullConflictGuard(const Context& ctx, const std::string& workspaceRoot,
                                                            const std::string& oursBranch, const std::string& target);

// The paths that stay dirty overlaps: a path is dropped only when it passes
// dirtyFileMatchingTarget and ours left it unchanged since the merge base, the rule by
// which the pull resets files before it stashes.
std::vector<std::string> excludeIdempotentDirtyFilesAtTarget(const Context& ctx, const std::string& workspaceRoot,
                                                             const std::string& oursBranch, const std::string& target,
                                                             const std::vector<std::string>& paths,
                                                             const std::unordered_set<std::string>& oursChanged);

}  // namespace rerev::tasks
