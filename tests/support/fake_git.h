#pragma once
// Stand-ins for git behind the git seam (git/runner.h): every git run of the program
// goes through a GitRunner, so one of these reaches the git layer, line mapping, the
// tracker, markers and merge alike. Header-only: a test program that includes it links
// rerev_git already.
#include <string>
#include <vector>

#include "common/subprocess.h"
#include "git/runner.h"

namespace rerev::testing {

// A git that never starts: each run asks runProcess for a program that is not on PATH,
// so the failure is the real one (`exec: "rerev-no-such-git-program": executable file
// not found in $PATH`), after the command's directory and context were honoured.
inline git::GitRunner gitThatCannotStart() {
  return [](const Context& ctx, const git::GitCommand& cmd, RunResult* partial) {
    std::vector<std::string> argv{"rerev-no-such-git-program"};
    argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
    RunOptions opts;
    opts.dir = cmd.dir;
    opts.env = cmd.env;
    opts.output = cmd.output;
    return runProcess(ctx, argv, opts, partial);
  };
}

// `inner` (the git on PATH unless given), each run counted in `runs` first. `runs`
// must outlive the runner.
inline git::GitRunner countingGit(int& runs, git::GitRunner inner = git::systemGitRunner()) {
  return [&runs, inner = std::move(inner)](const Context& ctx, const git::GitCommand& cmd, RunResult* partial) {
    ++runs;
    return inner(ctx, cmd, partial);
  };
}

}  // namespace rerev::testing
