/*
 * Asks git, run in the workspace, for its directory and resolves a relative answer such as ".git"
 * against that same workspace.
 */
#include "markers/git_dir.h"

#include "common/path.h"
#include "common/text.h"

namespace rerev::markers {

Result<std::string> resolveGitDir(const Context& ctx, const git::GitRunner& git, const std::string& workspaceRoot) {
  const std::vector<std::string> args{"rev-parse", "--git-dir"};
  RunResult partial;
  auto run = git(ctx, {workspaceRoot, args}, &partial);
  if (!run) {
    return fail(git::gitRunError(args, run.error(), partial.out + partial.err));
  }
  // Git ends its answer with a newline, which would otherwise become part of the path.
  std::string dir = trimSpace(run->out);
  if (dir.empty()) return fail("git rev-parse --git-dir printed no directory");
  if (path::isAbs(dir)) return dir;
  return path::join({workspaceRoot, dir});
}

}  // namespace rerev::markers
