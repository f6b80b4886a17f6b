#pragma once
// The one seam through which line mapping starts git: a function that runs
// "git <args>" in a directory under a context. The tracker wraps it to count its
// git runs; tests replace it to simulate a git that cannot start.
#include <functional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/subprocess.h"

namespace rerev {

// Runs git with `args` in `dir` (empty: the daemon's own directory), stdout and
// stderr apart, no stdin. Fails as runProcess does; `partial` receives what git
// printed before a failure.
using GitRunner = std::function<Result<RunResult>(const Context& ctx, const std::string& dir,
                                                  const std::vector<std::string>& args, RunResult* partial)>;

// The git found on PATH, with the daemon's environment unchanged.
const GitRunner& systemGitRunner();

// True for a revision, branch or commit name that git would read as an option.
inline bool looksLikeOption(const std::string& name) { return !name.empty() && name[0] == '-'; }

}  // namespace rerev
