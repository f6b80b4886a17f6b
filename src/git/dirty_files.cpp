#include "git/dirty_files.h"

#include <unordered_set>

#include "common/file_ops.h"
#include "common/file_replace.h"
#include "common/workspace_file.h"
#include "common/workspace_write.h"
#include "common/path.h"
#include "common/text.h"
#include "git/pull_analysis.h"
#include "git/ref_guard.h"
#include "git/runner.h"
#include "git/worktree_path.h"

namespace rerev::git {
namespace {

// The names git printed, each once: a name git quotes (non-ASCII bytes, quotes) is taken
// as the name itself, as the lists of changed and unmerged files take it, so that the
// same file is the same path in all of them.
void appendLines(const std::string& output, std::unordered_set<std::string>& seen, std::vector<std::string>& out) {
  for (auto& p : gitPathListFromOutput(output)) {
    if (!seen.insert(p).second) continue;
    out.push_back(std::move(p));
  }
}

}  // namespace

std::vector<std::string> dirtyTrackedFiles(const std::string& workspaceRoot, const GitRunner& git) {
  // Standard output only: a warning on stderr must never be taken for a path.
  std::string unstaged;
  std::string staged;
  // A diff that fails lists no files: nothing is then taken for dirty work.
  ignoreFailure(gitStdoutAllowFailure(workspaceRoot, {"diff", "--name-only"}, unstaged, git));
  ignoreFailure(gitStdoutAllowFailure(workspaceRoot, {"diff", "--cached", "--name-only"}, staged, git));
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  appendLines(unstaged, seen, out);
  appendLines(staged, seen, out);
  return out;
}

std::optional<std::string> fileBytesAtRef(const std::string& workspaceRoot, const std::string& ref,
                                          const std::string& path, const GitRunner& git) {
  if (!checkRefArgument(ref)) return std::nullopt;
  auto r = gitBytesAllowFailure(workspaceRoot, {"show", ref + ":" + path}, git);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<std::string> dirtyFileMatchingTarget(const std::string& workspaceRoot, const std::string& oursRef,
                                                   const std::string& targetRef, const std::string& path,
                                                   const GitRunner& git) {
  auto target = fileBytesAtRef(workspaceRoot, targetRef, path, git);
  if (!target) return std::nullopt;
  if (!fileBytesAtRef(workspaceRoot, oursRef, path, git)) return std::nullopt;
  auto file = worktreeFilePath(workspaceRoot, path);
  if (!file) return std::nullopt;
  auto current = fs::readWorkspaceFile(workspaceRoot, *file);
  if (!current || *current != *target) return std::nullopt;
  return target;
}

NormalizedDirtyFiles normalizeIdempotentDirtyFiles(const std::string& workspaceRoot, const std::string& oursRef,
                                                   const std::string& targetRef,
                                                   const std::unordered_set<std::string>& keep, const GitRunner& git) {
  NormalizedDirtyFiles result;
  for (const auto* ref : {&oursRef, &targetRef}) {
    if (auto st = checkRefArgument(*ref); !st) {
      result.err = std::move(st.error());
      return result;
    }
  }
  for (const auto& p : dirtyTrackedFiles(workspaceRoot, git)) {
    if (keep.contains(p)) continue;
    auto target = dirtyFileMatchingTarget(workspaceRoot, oursRef, targetRef, p, git);
    if (!target) continue;
    // One file is reset: its name is never read as a pattern (":(top)" is the whole tree).
    if (auto r = gitOutput(workspaceRoot, {"--literal-pathspecs", "checkout", oursRef, "--", p}, git); !r) {
      result.err = std::move(r.error());
      return result;
    }
    result.files.push_back(NormalizedDirtyFile{p, std::move(*target)});
  }
  return result;
}

void restoreNormalizedDirtyFiles(const std::string& workspaceRoot, const std::vector<NormalizedDirtyFile>& files) {
  for (const auto& f : files) {
    // The restore puts back the user's own file: replaced whole with its mode kept, and
    // never through a link, nor into a folder a link leads outside the workspace.
    if (!worktreeFilePath(workspaceRoot, f.path)) continue;
    auto file = fs::prepareWorkspaceWrite(workspaceRoot, f.path, 0755);
    if (!file) continue;
    ignoreFailure(fs::replaceFileKeepingMode(*file, f.targetContent));
  }
}

}  // namespace rerev::git
