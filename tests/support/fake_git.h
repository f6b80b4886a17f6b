#pragma once
// Stand-ins for git behind the git seam (git/runner.h): every git run of the program
// goes through a GitRunner, so one of these reaches the git layer, line mapping, the
// tracker, markers and merge alike. Header-only: a test program that includes it links
// rerev_git already.
#include <string>
#include <utility>
#include <vector>

#include "common/subprocess.h"
#include "git/git_group.h"
#include "git/runner.h"

namespace rerev::testing {

// A git that never starts: each run asks runProcess for a program that is not on PATH,
// so the failure is the real one (`cannot start "rerev-no-such-git-program": no
// executable of that name on PATH`), after the command's directory and context were honoured.
inline git::GitRunner gitThatCannotStart() {
  return [](const Context& ctx, const git::GitCommand& cmd, RunResult* partial) {
    return git::runGitCommandWith("rerev-no-such-git-program", ctx, cmd, partial);
  };
}

// A git that starts and fails: every run exits with `exitCode` after printing `out` on
// stdout and `err` on stderr, which the run's `partial` receives as a real run would
// hand them over (one buffer, stdout first, when the command asks for the streams
// together). The error is runProcess's: "exit status <code>", kind kExit.
inline git::GitRunner gitThatFails(std::string out, std::string err, int exitCode = 128) {
  return [out = std::move(out), err = std::move(err), exitCode](const Context&, const git::GitCommand& cmd,
                                                                 RunResult* partial) -> Result<RunResult> {
    if (partial) {
      const bool combined = cmd.output == OutputMode::kCombined;
      *partial = RunResult{combined ? out + err : out, combined ? std::string() : err, exitCode};
    }
    return fail(Error("exit status " + std::to_string(exitCode), ErrorKind::kExit).setExitCode(exitCode));
  };
}

// `inner` (the git on PATH unless given), each command appended to `seen` first.
// `seen` must outlive the runner.
inline git::GitRunner recordingGit(std::vector<git::GitCommand>& seen, git::GitRunner inner = git::systemGitRunner()) {
  return [&seen, inner = std::move(inner)](const Context& ctx, const git::GitCommand& cmd, RunResult* partial) {
    seen.push_back(cmd);
    return inner(ctx, cmd, partial);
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

// Groups whose commands run through `inner` (the git on PATH unless given) as they are
// started; each group's commands are appended to a list of their own in `groups`, so
// a test sees which commands were started together. `groups` must outlive the result.
inline git::GitGroups recordingGitGroups(std::vector<std::vector<git::GitCommand>>& groups,
                                         git::GitRunner inner = git::systemGitRunner()) {
  return [&groups, inner = std::move(inner)](const Context& ctx) {
    groups.emplace_back();
    size_t mine = groups.size() - 1;
    return git::gitGroupsThrough([&groups, mine, inner](const Context& c, const git::GitCommand& cmd,
                                                        RunResult* partial) {
      groups[mine].push_back(cmd);
      return inner(c, cmd, partial);
    })(ctx);
  };
}

}  // namespace rerev::testing
