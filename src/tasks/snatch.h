#pragma once
// Snatch: commits of another branch brought into a task's branch, by a merge of the
// source branch or by cherry-picking listed commits. A command git refuses is aborted,
// written to the conflict log and answered with success false.
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "tasks/integration_result.h"

namespace rerev::tasks {

// The target is `currentTaskBranch`, else the task's branch (trimmed); it is checked
// out and stays so. `method` "cherry_pick" picks `sourceCommits` in order (none is an
// error); any other method merges `sourceBranch`.
Result<TaskSnatchResult> snatchTask(const Context& ctx, const std::string& storageDir, const std::string& workspaceRoot,
                                    const std::string& taskId, const std::string& currentTaskBranch,
                                    const std::string& sourceBranch, const std::string& method,
                                    const std::vector<std::string>& sourceCommits);

}  // namespace rerev::tasks
