#pragma once
// Guards for refs and branch names that callers hand in: a value that git could read
// as an option (or, for branches, as a refspec or revision expression) never reaches
// a git command line.
#include <string>
#include <string_view>

#include "common/error.h"
#include "git/runner.h"

namespace rerev::git {

// A ref or revision placed ahead of "--": refused when it begins with "-".
// Error: `invalid ref "<ref>": must not begin with "-"`.
Status checkRefArgument(std::string_view ref);

// A branch name: refused when it begins with "-", "+" or "^", contains ":" or "*",
// or `git check-ref-format --branch` (run in `workspaceRoot`) rejects it. When that
// check cannot run at all (git missing, no such directory) only the textual rules
// apply, so the command that follows reports the real problem.
// Error: `invalid branch name "<name>"`.
Status checkBranchName(const Context& ctx, const std::string& workspaceRoot, const std::string& name,
                       const GitRunner& git = systemGitRunner());

}  // namespace rerev::git
