/*
 * Supplies the shared git runner: it puts "git" in front of the caller's arguments and passes them
 * to runProcess as a vector, with the directory in the options.
 */
#include "mapping/git_exec.h"

namespace rerev {

const GitRunner& systemGitRunner() {
  static const GitRunner runner = [](const Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                                     RunResult* partial) -> Result<RunResult> {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.emplace_back("git");
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions opts;
    opts.dir = dir;
    return runProcess(ctx, argv, opts, partial);
  };
  return runner;
}

}  // namespace rerev
