#pragma once
// Integration and propagation: a finished task's branch is merged into its base branch
// and the task marked done; the base branch is then merged into the branch of every
// other open task. Git runs in the workspace root (the daemon's own directory when it
// is empty). A merge git refuses is aborted, written to the conflict log and answered
// with success false; errors are a store that cannot be read or written, an unknown
// task, a task without a branch and a first checkout that fails.
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "tasks/integration_result.h"

namespace rerev::tasks {

// Merges the task's branch into the base branch (resolveBaseBranch of `baseBranch`) and
// marks the task done; with `propagate` the integration is saved first and propagation
// follows. The working tree ends on the branch it started on.
Result<TaskIntegrateResult> integrateTask(const Context& ctx, const std::string& storageDir, const std::string& workspaceRoot,
                                          const std::string& taskId, const std::string& baseBranch, bool propagate);

// Merges the base branch into the branch of every task other than `integratedTaskId`
// that has a branch, is not integrated and does not sync "off". Success is true once the
// run completed, however many branches failed; no task record changes.
Result<TaskIntegrateResult> propagateTask(const Context& ctx, const std::string& storageDir, const std::string& workspaceRoot,
                                          const std::string& integratedTaskId, const std::string& baseBranch);

}  // namespace rerev::tasks
