#pragma once
// The git directory of a workspace, where the marker state files live.
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "git/runner.h"

namespace rerev::markers {

// "git rev-parse --git-dir" in the workspace; a relative answer is joined to the
// workspace root. A failing git is the error
// "git rev-parse --git-dir failed: <cause>\n<output>".
Result<std::string> resolveGitDir(const Context& ctx, const git::GitRunner& git, const std::string& workspaceRoot);

}  // namespace rerev::markers
