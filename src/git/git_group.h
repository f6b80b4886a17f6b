#pragma once
// Several git commands at once, for a caller that needs them all and would otherwise
// pay for each start one after another. A command starts when it is added and runs
// beside the others; waiting for one reads the output of every command still running,
// on the calling thread. Commands nobody waits for are stopped when the group ends, so a
// command started on speculation costs nothing more once it turns out not to be needed.
// Each result is what a GitRunner gives for the same command.
#include <cstddef>
#include <functional>
#include <memory>

#include "common/context.h"
#include "common/error.h"
#include "common/subprocess.h"
#include "git/runner.h"

namespace rerev::git {

class GitGroup {
 public:
  virtual ~GitGroup() = default;
  // Starts `cmd` and gives its id.
  virtual size_t start(const GitCommand& cmd) = 0;
  // Its result once it has ended; `partial` (when given) receives what git printed
  // before a failure.
  virtual Result<RunResult> wait(size_t id, RunResult* partial = nullptr) = 0;
};

// Makes the group for one piece of work, under `ctx`.
using GitGroups = std::function<std::unique_ptr<GitGroup>(const Context& ctx)>;

// The git found on PATH, every command of a group running at once.
const GitGroups& systemGitGroups();

// Groups whose commands run through `runner` one at a time, each when it is started:
// how a fake git (tests/support/fake_git.h) serves code that starts commands together.
GitGroups gitGroupsThrough(GitRunner runner);

}  // namespace rerev::git
