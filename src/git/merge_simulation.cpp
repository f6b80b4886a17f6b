#include "git/merge_simulation.h"

#include "common/file_ops.h"
#include "common/path.h"
#include "common/propagate.h"
#include "common/text.h"
#include "git/pull_analysis.h"
#include "git/quiet_git.h"
#include "git/ref_guard.h"

namespace rerev::git {
namespace {

// Puts the attributes file back as it was when it goes out of scope.
class AttributesRestorer {
 public:
  AttributesRestorer(std::string file, bool existed, std::string old)
      : file_(std::move(file)), existed_(existed), old_(std::move(old)) {}
  ~AttributesRestorer() {
    if (existed_) {
      ignoreFailure(fs::writeFileByPath(file_, old_, 0600));
    } else {
      ignoreFailure(fs::removeByPath(file_));
    }
  }
  AttributesRestorer(const AttributesRestorer&) = delete;
  AttributesRestorer& operator=(const AttributesRestorer&) = delete;

 private:
  std::string file_;
  bool existed_;
  std::string old_;
};

Result<std::string> setupFailure(Error e) { return fail(std::move(e)); }

}  // namespace

Result<std::string> withPlainTextMergeDriver(const Context& ctx, const std::string& dir,
                                             const std::function<Result<std::string>()>& action,
                                             const GitRunner& git) {
  auto where = gitStdoutAllowFailure(ctx, dir, {"rev-parse", "--git-path", "info/attributes"}, git);
  if (!where) return setupFailure(std::move(where.error()));
  std::string file = trimSpace(*where);
  if (file.empty()) return setupFailure(Error("git attributes path is empty"));
  if (!path::isAbs(file)) file = path::join({dir, file});

  bool existed = true;
  std::string old;
  if (auto content = fs::readFile(file)) {
    old = std::move(*content);
  } else if (content.error().is(ErrorKind::kNotExist)) {
    existed = false;
  } else {
    return setupFailure(std::move(content.error()));
  }
  if (auto st = fs::mkdirAllByPath(path::dir(file), 0755); !st) return setupFailure(std::move(st.error()));

  std::string updated = old;
  if (!updated.empty() && updated.back() != '\n') updated += '\n';
  updated += kPlainTextMergeOverride;
  // From here on the file may have changed, so it is restored on every way out.
  AttributesRestorer restorer(file, existed, old);
  if (auto st = fs::writeFileByPath(file, updated, 0600); !st) return setupFailure(std::move(st.error()));
  return action();
}

Result<MergeSimulation> disposableMergeSimulation(const Context& ctx, const std::string& workspaceRoot,
                                                  const std::string& oursRef, const std::string& theirsRef,
                                                  const GitRunner& given) {
  REREV_RETURN_IF_ERROR(checkRefArgument(oursRef));
  REREV_RETURN_IF_ERROR(checkRefArgument(theirsRef));
  // The simulation's merges run git's text merge alone (the override below), so no
  // driver of ours needs the database: no program the repository's configuration starts
  // in it (hooks, the file-system monitor, filters) gets a credential, and hooks and the
  // monitor do not run at all.
  const GitRunner git = forDisposableMerge(given);
  REREV_ASSIGN_OR_RETURN(auto tmp, fs::makeTempDir("zenk-task-sync-*"));
  const std::string worktree = tmp;
  if (auto r = gitOutput(ctx, workspaceRoot, {"worktree", "add", "--detach", worktree, oursRef}, git); !r) {
    ignoreFailure(fs::removeAllByPath(worktree));
    return fail(std::move(r.error()));
  }

  auto merge = withPlainTextMergeDriver(ctx, 
      worktree,
      [&] { return gitOutputAllowFailure(ctx, worktree, {"merge", "--no-edit", "--no-commit", theirsRef}, git); }, git);

  MergeSimulation result;
  result.clean = merge.has_value();
  if (!merge) result.conflictFiles = getUnmergedFilesTaskRuntime(ctx, worktree, git);
  // Clean-up of the throw-away worktree: the answer is already known.
  ignoreFailure(gitOutputAllowFailure(ctx, worktree, {"merge", "--abort"}, git));
  ignoreFailure(gitOutputAllowFailure(ctx, workspaceRoot, {"worktree", "remove", "--force", worktree}, git));
  ignoreFailure(fs::removeAllByPath(worktree));
  return result;
}

}  // namespace rerev::git
