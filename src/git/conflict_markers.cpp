/*
 * Writes conflict markers into working-tree files and detects them there. The two writers differ
 * only in where the three contents come from, the index or the caller; both end in writeThreeWay,
 * which lets git merge temporary copies and replaces the real file only once a usable result is in
 * hand. Detection reads the file alone and runs no git.
 */
#include "git/conflict_markers.h"

#include "common/context.h"
#include "common/file_ops.h"
#include "common/file_replace.h"
#include "common/workspace_file.h"
#include "common/path.h"
#include "common/propagate.h"
#include "common/subprocess.h"
#include "common/text.h"
#include "git/dirty_files.h"
#include "git/runner.h"
#include "git/worktree_path.h"

namespace rerev::git {
namespace {

// Removes a temporary directory with its contents on every path out of a scope.
class TempDirRemover {
 public:
  explicit TempDirRemover(std::string dir) : dir_(std::move(dir)) {}
  ~TempDirRemover() { ignoreFailure(fs::removeAllByPath(dir_)); }
  TempDirRemover(const TempDirRemover&) = delete;
  TempDirRemover& operator=(const TempDirRemover&) = delete;

 private:
  std::string dir_;
};

// git merge-file's exit status counts conflicting regions (at most 127); 128 and
// above, or a signal, is a failure of git itself.
bool mergeFileFailed(const Error& e, const std::string& printed) {
  // Only an exit error carries a status that can be read as a conflict count.
  if (!e.is(ErrorKind::kExit)) return true;
  int code = e.exitCode();
  if (code < 0 || code >= 128) return true;
  // A conflicted merge prints at least its marker lines, so a status such as 2 with text means two
  // conflicts, while 2 with no text is a failure.
  return printed.empty();
}

Status writeThreeWay(const Context& ctx, const std::string& workspaceRoot, const std::string& path, std::string_view pattern,
                     const std::string& base, const std::string& ours, const std::string& theirs,
                     const GitRunner& git) {
  REREV_ASSIGN_OR_RETURN(auto dir, fs::makeTempDir(pattern));
  // Declared as soon as the directory exists, so that each early return below still removes it.
  TempDirRemover remover(dir);

  const std::string basePath = path::join({dir, "base"});
  const std::string oursPath = path::join({dir, "ours"});
  const std::string theirsPath = path::join({dir, "theirs"});
  REREV_RETURN_IF_ERROR(fs::writeFileByPath(basePath, base, 0644));
  REREV_RETURN_IF_ERROR(fs::writeFileByPath(oursPath, ours, 0644));
  REREV_RETURN_IF_ERROR(fs::writeFileByPath(theirsPath, theirs, 0644));

  // -p prints the merge instead of overwriting the ours copy. The labels are matched to the files
  // by position: ours, base, theirs.
  GitCommand cmd{workspaceRoot,
                 {"merge-file", "-p", "-L", "Updated upstream", "-L", "base", "-L", "Stashed changes", oursPath,
                  basePath, theirsPath}};
  RunResult partial;
  // A merge with conflicts exits non-zero and so arrives as an error; its merged text is then in
  // `partial`, not in the result.
  auto run = git(ctx, cmd, &partial);
  std::string merged;
  if (run) {
    merged = std::move(run->out);
  } else {
    merged = std::move(partial.out);
    if (mergeFileFailed(run.error(), merged)) return fail(std::move(run.error()));
  }

  // The target is resolved after the merge, so a failed merge leaves the working-tree file as it
  // was.
  auto target = worktreeWritePath(workspaceRoot, path);
  if (!target && target.error().is(ErrorKind::kNotExist)) return fail(std::move(target.error()));
  if (!target) return fail("unsafe conflict file path: " + path);
  return fs::replaceFileKeepingMode(*target, merged);
}

bool hasLineStarting(std::string_view content, std::string_view marker) {
  // A marker on the first line has no line feed before it, so the search below would miss it.
  if (hasPrefix(content, marker)) return true;
  std::string needle = "\n" + std::string(marker);
  return contains(content, needle);
}

}  // namespace

Status writeConflictMarkersFromIndex(const Context& ctx, const std::string& workspaceRoot, const std::string& path, const GitRunner& git) {
  auto base = fileBytesAtRef(ctx, workspaceRoot, ":1", path, git);
  auto ours = fileBytesAtRef(ctx, workspaceRoot, ":2", path, git);
  auto theirs = fileBytesAtRef(ctx, workspaceRoot, ":3", path, git);
  // A file added on both sides has no stage 1 and fails here. An empty stage counts as present,
  // since the test is on the optional and not on its length.
  if (!base || !ours || !theirs) return fail("missing unmerged index stages for " + path);
  return writeThreeWay(ctx, workspaceRoot, path, "zenk-stash-conflict-*", *base, *ours, *theirs, git);
}

Status writeConflictMarkersFromBlobs(const Context& ctx, const std::string& workspaceRoot, const std::string& path,
                                     const std::string& base, const std::string& ours, const std::string& theirs,
                                     const GitRunner& git) {
  return writeThreeWay(ctx, workspaceRoot, path, "zenk-three-way-conflict-*", base, ours, theirs, git);
}

bool worktreeFileHasConflictMarkers(const std::string& workspaceRoot, const std::string& path) {
  auto file = worktreeFilePath(workspaceRoot, path);
  if (!file) return false;
  auto content = fs::readWorkspaceFile(workspaceRoot, *file);
  if (!content) return false;
  std::string text = replaceAll(*content, "\r\n", "\n");
  // The order of the three lines is not checked, and a longer row of equals signs also passes as
  // the separator.
  return hasLineStarting(text, "<<<<<<< ") && hasLineStarting(text, "=======") && hasLineStarting(text, ">>>>>>> ");
}

}  // namespace rerev::git
