// The pre-merge three-way variant of the manual pull session.
#include <fmt/format.h>

#include "common/logger.h"
#include "common/propagate.h"
#include "common/text.h"
#include "git/conflict_markers.h"
#include "git/dirty_files.h"
#include "git/pull_analysis.h"
#include "git/runner.h"
#include "git/stashes.h"
#include "merge/manual_pull_error.h"
#include "merge/manual_pull_session.h"

namespace rerev::merge {
namespace {

// Rolls back and answers `err` (the call's own error when its deadline cut it), unless
// the rollback itself failed: then its error, which says what was left, is the answer
// (and no fallback may run over the half-undone tree). The rollback runs to its end also
// after the call's deadline.
Error rolledBack(const Context& ctx, const std::string& root, const std::string& head, const std::string& stashCommit,
                 const std::vector<std::string>& files, Error err) {
  if (auto st = rollbackPreMergeThreeWayConflictSession(git::cleanupContext(), root, head, true, stashCommit, files);
      !st) {
    return st.error();
  }
  if (auto cut = ctx.err()) return *cut;
  return err;
}

}  // namespace

Status rollbackPreMergeThreeWayConflictSession(const Context& ctx, const std::string& workspaceRoot, const std::string& preMergeHead,
                                               bool restoreStash, const std::string& stashCommit,
                                               const std::vector<std::string>& overlapFiles) {
  if (preMergeHead.empty()) {
    ignoreFailure(git::gitOutputAllowFailure(ctx, workspaceRoot, {"merge", "--abort"}));
  } else {
    if (git::gitStdoutAllowFailure(ctx, workspaceRoot, {"rev-parse", "--verify", "MERGE_HEAD"})) {
      ignoreFailure(git::gitOutputAllowFailure(ctx, workspaceRoot, {"merge", "--abort"}));
    }
    // The written files go back to the merge commit's content first, so that the reset,
    // which keeps local changes, can move them along; it refuses rather than overwrite
    // uncommitted work anywhere else.
    const std::vector<std::string> files = uniqueTrimmed(overlapFiles);
    for (const auto& f : files) {
      ignoreFailure(git::gitOutputAllowFailure(ctx, workspaceRoot, {"--literal-pathspecs", "checkout", "HEAD", "--", f}));
    }
    if (auto r = git::gitOutput(ctx, workspaceRoot, {"reset", "--keep", preMergeHead}); !r) {
      std::string text = fmt::format(
          "pre-merge resolver could not roll back to {}; files left as they are, stashed work kept in the stash "
          "list: {}: {}",
          preMergeHead, join(files, ", "), r.error().text());
      return std::unexpected(Error::wrapping(std::move(text), std::move(r.error())));
    }
  }
  if (restoreStash) git::restoreStashCommitWithoutAutoResolution(ctx, workspaceRoot, stashCommit);
  return {};
}

Result<ManualPullConflictSession> startPreMergeThreeWayConflictSession(const Context& ctx, ManualPullSessions& table,
                                                                       const std::string& workspaceRoot,
                                                                       const std::string& oursBranch,
                                                                       const std::string& targetRef,
                                                                       const std::vector<std::string>& overlapFiles,
                                                                       const std::string& stashMessage) {
  const std::string& root = workspaceRoot;
  const std::vector<std::string> files = uniqueTrimmed(overlapFiles);
  if (files.empty()) {
    return std::unexpected(newManualPullNoTextualConflictMarkersError("no pre-merge overlap files were provided"));
  }
  const std::string head = git::resolveGitRefOrEmpty(ctx, root, "HEAD");
  if (head.empty()) return fail("failed to resolve HEAD before pre-merge resolver");

  const std::string message =
      firstNonEmptyValue({stashMessage, fmt::format("Zenk: Auto-stash for {} (pre-merge resolver)", oursBranch)});
  REREV_ASSIGN_OR_RETURN(auto made, git::createPathStash(ctx, root, message, files));
  if (!made) {
    return std::unexpected(newManualPullNoTextualConflictMarkersError(
        "pre-merge overlap files were provided, but no local changes were available to stash"));
  }
  // Read even when the deadline has just passed: a cut start gives this stash back.
  const std::string stashCommit = git::stashTipOrEmpty(git::cleanupContext(), root);

  // This merge commits when it succeeds, with the repository's own merge drivers.
  std::string printed;
  if (!git::gitOutputAllowFailure(ctx, root, {"merge", "--no-edit", targetRef}, printed)) {
    if (ctx.done()) return std::unexpected(rolledBack(ctx, root, head, stashCommit, {}, Error("")));
    if (std::vector<std::string> unmerged = git::getUnmergedFilesTaskRuntime(ctx, root); !unmerged.empty()) {
      auto session = newManualPullConflictSession(ctx, table, root, oursBranch, targetRef, "", true, unmerged);
      if (!session) {
        const Context undo = git::cleanupContext();
        ignoreFailure(git::gitOutputAllowFailure(undo, root, {"merge", "--abort"}));
        git::restoreStashCommitWithoutAutoResolution(undo, root, stashCommit);
        if (auto cut = ctx.err()) return std::unexpected(*cut);
        return session;
      }
      session->stashCommit = stashCommit;
      table.store(*session);
      log::warn("zenk manual pull resolver using actual unmerged files after pre-merge attempt",
                manualPullSessionLogAttrs(*session));
      return session;
    }
    return std::unexpected(
        rolledBack(ctx, root, head, stashCommit, {}, newManualPullNoTextualConflictMarkersError(trimSpace(printed))));
  }

  // The stash commit's tree is the stashed working tree: the user's version of each file.
  const std::string stashed = stashCommit.empty() ? "stash@{0}" : stashCommit;
  std::vector<std::string> written;
  for (const auto& f : files) {
    auto base = git::fileBytesAtRef(ctx, root, head, f);
    auto ours = git::fileBytesAtRef(ctx, root, "HEAD", f);
    auto theirs = git::fileBytesAtRef(ctx, root, stashed, f);
    if (!base || !ours || !theirs) {
      return std::unexpected(rolledBack(ctx, 
          root, head, stashCommit, written,
          newManualPullNoTextualConflictMarkersError(fmt::format("missing pre-merge three-way content for {}", f))));
    }
    written.push_back(f);
    if (auto st = git::writeConflictMarkersFromBlobs(ctx, root, f, *base, *ours, *theirs); !st) {
      return std::unexpected(rolledBack(ctx, root, head, stashCommit, written, st.error()));
    }
  }

  auto session = newManualPullConflictSession(ctx, table, root, oursBranch, targetRef, "", true, files);
  if (!session) return std::unexpected(rolledBack(ctx, root, head, stashCommit, written, session.error()));
  session->preMergeOriginalHead = head;
  session->stashCommit = stashCommit;
  table.store(*session);
  log::warn("zenk manual pull resolver opened pre-merge three-way session", manualPullSessionLogAttrs(*session));
  return session;
}

}  // namespace rerev::merge
