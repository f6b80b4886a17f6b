/*
 * Wraps a runner in one that copies each command, puts the quieting options in front and passes it
 * to the wrapped runner; the two public functions differ only in whether they also withhold
 * credentials.
 */
#include "git/quiet_git.h"

#include <utility>

namespace rerev::git {
namespace {

GitRunner quietRunner(GitRunner inner, bool withoutCredentials) {
  return [inner = std::move(inner), withoutCredentials](const Context& ctx, const GitCommand& cmd,
                                                         RunResult* partial) {
    GitCommand quiet = cmd;
    quiet.args.insert(quiet.args.begin(), kNoRepositoryPrograms.begin(), kNoRepositoryPrograms.end());
    // This can only turn the flag on: a command that already asked for no credentials keeps that
    // under either wrapper.
    quiet.withoutCredentials = quiet.withoutCredentials || withoutCredentials;
    return inner(ctx, quiet, partial);
  };
}

}  // namespace

GitRunner withoutHooksOrMonitor(GitRunner inner) { return quietRunner(std::move(inner), false); }

GitRunner forDisposableMerge(GitRunner inner) { return quietRunner(std::move(inner), true); }

}  // namespace rerev::git
