/*
 * Offers two kinds of git command group behind one interface. One hands its commands to a
 * ProcessGroup; the other runs each to its end inside start and stores the outcome. Callers
 * receive a factory, and each call of it makes a new group with its own commands, so an id means
 * something only to the group that gave it.
 */
#include "git/git_group.h"

#include <string>
#include <utility>
#include <vector>

#include "common/process_group.h"
#include "git/runner.h"

namespace rerev::git {
namespace {

class SystemGitGroup final : public GitGroup {
 public:
  explicit SystemGitGroup(const Context& ctx) : processes_(ctx) {}

  size_t start(const GitCommand& cmd) override {
    std::vector<std::string> argv;
    argv.reserve(cmd.args.size() + 1);
    // The command's args leave out the program name, so it is put in front here.
    argv.push_back("git");
    argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
    return processes_.start(argv, gitRunOptions(cmd));
  }

  Result<RunResult> wait(size_t id, RunResult* partial) override { return processes_.wait(id, partial); }

 private:
  ProcessGroup processes_;
};

// Runs each command as it is started and keeps its outcome for the wait.
class RunnerGitGroup final : public GitGroup {
 public:
  RunnerGitGroup(const Context& ctx, const GitRunner& runner) : ctx_(ctx), runner_(runner) {}

  size_t start(const GitCommand& cmd) override {
    Ran ran;
    ran.result = runner_(ctx_, cmd, &ran.partial);
    ran_.push_back(std::move(ran));
    // The id is the index in ran_; entries are never removed, so it stays valid and can be waited
    // for again.
    return ran_.size() - 1;
  }

  Result<RunResult> wait(size_t id, RunResult* partial) override {
    if (id >= ran_.size()) return fail("no such git command");
    // On success `partial` is left untouched.
    if (partial != nullptr && !ran_[id].result) *partial = ran_[id].partial;
    return ran_[id].result;
  }

 private:
  struct Ran {
    Result<RunResult> result = RunResult{};
    RunResult partial;
  };
  Context ctx_;
  GitRunner runner_;
  std::vector<Ran> ran_;
};

}  // namespace

const GitGroups& systemGitGroups() {
  static const GitGroups groups = [](const Context& ctx) -> std::unique_ptr<GitGroup> {
    return std::make_unique<SystemGitGroup>(ctx);
  };
  return groups;
}

GitGroups gitGroupsThrough(GitRunner runner) {
  return [runner = std::move(runner)](const Context& ctx) -> std::unique_ptr<GitGroup> {
    return std::make_unique<RunnerGitGroup>(ctx, runner);
  };
}

}  // namespace rerev::git
