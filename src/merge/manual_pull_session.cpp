/*
 * Runs a manual pull whose conflicts the user settles block by block, with at most one session per
 * workspace root in a mutex-guarded table. Start resumes or opens a session, from conflicts
 * already in the tree or by stashing local work and merging without a commit. Resolve rewrites one
 * block; finish stages the files, commits the merge and pops the stash; abort undoes the merge
 * instead. Those three first go through getManualPullConflictSession, which parses the files
 * again, so they act on what is on disk now. They work on copies of the session, and a change
 * counts for later calls only once it is stored back.
 */
#include "merge/manual_pull_session.h"

#include <unistd.h>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/logger.h"
#include "common/propagate.h"
#include "common/random_id.h"
#include "common/text.h"
#include "git/branches.h"
#include "git/conflict_markers.h"
#include "git/merge_simulation.h"
#include "git/pull_analysis.h"
#include "git/runner.h"
#include "git/stashes.h"
#include "merge/manual_pull_error.h"

namespace rerev::merge {

// An unset file list is logged as an empty one. Chunks appear only as a count, which keeps the
// text of the user's files out of the log.
std::vector<log::Attr> manualPullSessionLogAttrs(const ManualPullConflictSession& s) {
  return {{"workspaceRoot", s.workspaceRoot},
          {"sessionID", s.sessionId},
          {"status", s.status},
          {"branch", s.branch},
          {"targetRef", s.targetRef},
          {"files", s.files.value_or(std::vector<std::string>{})},
          {"chunkCount", static_cast<int64_t>(s.chunkCount())},
          {"currentIndex", s.currentIndex},
          {"stashCreated", s.stashCreated},
          {"stashRestored", s.stashRestored},
          {"preMergeOriginalHead", s.preMergeOriginalHead}};
}

namespace {

std::vector<log::Attr> sessionAttrs(const ManualPullConflictSession& s) { return manualPullSessionLogAttrs(s); }

Error requiredRoot() { return Error("workspaceRoot is required"); }

// The session of the workspace alone, as getManualPullConflictSession answers it.
Result<ManualPullConflictSession> sessionOfRoot(const Context& ctx, ManualPullSessions& table, const std::string& workspaceRoot) {
  ManualPullConflictSessionParams rootOnly;
  rootOnly.workspaceRoot = workspaceRoot;
  return getManualPullConflictSession(ctx, table, rootOnly);
}

// Undoes Start's own uncommitted merge and brings its stash back; failures ignored.
void abortMergeAndRestore(const Context& ctx, const std::string& root, const std::string& stashCommit) {
  // The merge is undone before the stash is applied, because git refuses to apply a stash while
  // the index holds unmerged entries.
  ignoreFailure(git::gitOutputAllowFailure(ctx, root, {"merge", "--abort"}));
  if (!stashCommit.empty()) git::restoreStashCommitWithoutAutoResolution(ctx, root, stashCommit);
}

// Undoes a start the call's deadline cut after its stash was made: the killed merge may
// have left its index lock, a half-updated tree with or without MERGE_HEAD. Before the
// merge the tree held nothing of the user's (everything was stashed, untracked files
// included, or it was clean), so whatever is there now is the merge's own: the tree goes
// back to HEAD, the merge's new files go, and the stash comes back. Runs after the
// deadline under a context of its own; the answer is the call's error.
Error undoCutStart(const Context& ctx, const std::string& root, const std::string& stashCommit) {
  const Context undo = git::cleanupContext();
  // The lock goes first: while index.lock exists, git refuses to write the index, and the abort
  // and reset below would fail. Git is asked for the path because in a linked worktree ".git" is a
  // file and the index lies elsewhere.
  if (auto lock = git::gitStdoutAllowFailure(undo, root, {"rev-parse", "--path-format=absolute", "--git-path",
                                                          "index.lock"})) {
    // The lock of the git this call killed; git itself never leaves one behind.
    ::unlink(trimSpace(*lock).c_str());
  }
  // Without MERGE_HEAD this abort fails and the hard reset does the work. The clean then removes
  // untracked files the merge wrote before the index knew them; without -x it leaves ignored files
  // alone. The stash has to come last, or the reset and clean would wipe the work it brings back.
  ignoreFailure(git::gitOutputAllowFailure(undo, root, {"merge", "--abort"}));
  ignoreFailure(git::gitOutputAllowFailure(undo, root, {"reset", "--hard", "--quiet", "HEAD"}));
  ignoreFailure(git::gitOutputAllowFailure(undo, root, {"clean", "-fdq"}));
  if (!stashCommit.empty()) git::restoreStashCommitWithoutAutoResolution(undo, root, stashCommit);
  log::warn("zenk manual pull resolver start cut by its deadline; merge undone",
            {{"workspaceRoot", root}, {"stashCommit", stashCommit}});
  return ctx.err().value_or(Error("manual pull start was cut"));
}

// True when the stash with this commit is still there and carries an auto-stash message.
bool isAutoStash(const Context& ctx, const std::string& root, const std::string& stashCommit) {
  // The ref is looked up first because git log can still read a stash commit after its entry was
  // dropped. The subject is searched, not compared from its start, since git puts the branch
  // before the message, as in "On main: Zenk: Auto-stash for main". A stash made under a caller's
  // message without that text is not recognised and so is kept.
  if (stashCommit.empty() || !git::stashRefOf(ctx, root, stashCommit)) return false;
  auto subject = git::gitStdoutAllowFailure(ctx, root, {"log", "-1", "--format=%s", stashCommit});
  return subject && contains(*subject, "Zenk: Auto-stash");
}

}  // namespace

// A clock that tests false is replaced by the system clock.
ManualPullSessions::ManualPullSessions(MillisClock clock)
    : clock_(clock ? std::move(clock) : systemMillisClock()) {}

// Hands out a copy, so the caller can refresh and change it without holding the lock. Nothing
// reaches the table until store() is called, and the last store for a root wins.
std::optional<ManualPullConflictSession> ManualPullSessions::lookup(const std::string& workspaceRoot) const {
  MutexLock lock(mu_);
  auto it = sessions_.find(workspaceRoot);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

// Takes the session by reference because missing lists are filled in the caller's object too; the
// answer sent back then has empty lists where the table has them. The key is
// session.workspaceRoot, which must be the trimmed root that lookup() is called with.
void ManualPullSessions::store(ManualPullConflictSession& session) {
  if (!session.files) session.files.emplace();
  if (!session.chunks) session.chunks.emplace();
  MutexLock lock(mu_);
  sessions_[session.workspaceRoot] = session;
}

void ManualPullSessions::erase(const std::string& workspaceRoot) {
  MutexLock lock(mu_);
  sessions_.erase(workspaceRoot);
}

// Keeps the lock through the refresh, git calls and file reads included, so other users of the
// table wait until it ends. The status is tested before the refresh, so a session whose last block
// was edited away on disk is still returned, now ready to finish. A failed refresh touches only
// the copy: the stored entry stays as it was and start carries on as if there were none.
std::optional<ManualPullConflictSession> ManualPullSessions::resumeActive(const Context& ctx, const std::string& workspaceRoot) {
  MutexLock lock(mu_);
  auto it = sessions_.find(workspaceRoot);
  if (it == sessions_.end() || it->second.status != kSessionActive) return std::nullopt;
  ManualPullConflictSession session = it->second;
  if (!refreshManualPullConflictSession(ctx, *this, session)) return std::nullopt;
  if (!session.files) session.files.emplace();
  if (!session.chunks) session.chunks.emplace();
  // The entry is written in place, since store() would take mu_ a second time.
  it->second = session;
  return session;
}

// Only builds the session: the caller must store it, and must set stashCommit first when a stash
// belongs to it. Files without a single block give the no-textual-markers error, whose kind
// callers pass on unchanged.
Result<ManualPullConflictSession> newManualPullConflictSession(const Context& ctx, const ManualPullSessions& table,
                                                               const std::string& workspaceRoot,
                                                               const std::string& branch, const std::string& targetRef,
                                                               const std::string& sessionId, bool stashCreated,
                                                               const std::vector<std::string>& files) {
  ManualPullConflictSession s;
  // A given id is kept so that finish can replace a session with its follow-up under the id the
  // client already knows.
  s.sessionId = isBlank(sessionId) ? "pull-conflict-" + newUuid() : sessionId;
  REREV_ASSIGN_OR_RETURN(auto chunks, parseManualPullConflictChunks(workspaceRoot, files));
  if (chunks.empty()) {
    return std::unexpected(
        newManualPullNoTextualConflictMarkersError("no Git conflict marker chunks are available for the manual resolver"));
  }
  s.workspaceRoot = workspaceRoot;
  s.status = kSessionActive;
  // Git is asked for the current branch only when the caller gave none.
  s.branch = firstNonEmptyValue({branch, isBlank(branch) ? git::currentBranchOrEmpty(ctx, workspaceRoot) : ""});
  s.targetRef = targetRef;
  s.files = uniqueTrimmed(files);
  s.chunks = std::move(chunks);
  s.stashCreated = stashCreated;
  s.startedAt = s.updatedAt = table.now();
  return s;
}

namespace {

// The session's files (the unmerged files when it lists none).
std::vector<std::string> sessionFiles(const Context& ctx, const ManualPullConflictSession& session) {
  std::vector<std::string> files = session.files.value_or(std::vector<std::string>{});
  if (files.empty()) files = git::getUnmergedFilesTaskRuntime(ctx, session.workspaceRoot);
  return files;
}

// Overwrites the status both ways: markers that reappear in a file turn a session that was ready
// to finish active again. The index is clamped to the new list: at index 2 of three blocks,
// resolving the last leaves n = 2, so it becomes 1; at index 0, resolving the first leaves it at
// 0, which is now the next block.
void settleChunks(const ManualPullSessions& table, ManualPullConflictSession& session,
                  const std::vector<std::string>& files, std::vector<ManualPullConflictChunk> chunks) {
  const int64_t n = static_cast<int64_t>(chunks.size());
  session.chunks = std::move(chunks);
  session.files = uniqueTrimmed(files);
  if (n > 0) {
    if (session.currentIndex >= n) session.currentIndex = n - 1;
    if (session.currentIndex < 0) session.currentIndex = 0;
    session.status = kSessionActive;
  } else {
    session.currentIndex = 0;
    session.status = kSessionReadyToFinish;
  }
  session.updatedAt = table.now();
}

// The session once `written` (the blocks of `file` as the resolve just wrote it) stands:
// that file is not read again, so the answer is the block as it was written whatever
// another process does to the way to it since; the other files are read afresh, and
// one that cannot be read now keeps the blocks it had (this call did not touch it).
// The write has happened, so a context that ends now does not fail the answer: a listing
// of the unmerged files it cut short is replaced by the files the session knew.
void settleAfterWrite(const Context& ctx, const ManualPullSessions& table, ManualPullConflictSession& session,
                      const std::string& file, std::vector<ManualPullConflictChunk> written) {
  const std::vector<ManualPullConflictChunk> before = session.chunks.value_or(std::vector<ManualPullConflictChunk>{});
  std::vector<std::string> files = sessionFiles(ctx, session);
  if (!ctx.check()) {
    files = {file};
    for (const auto& c : before) files.push_back(c.filePath);
  }
  std::vector<ManualPullConflictChunk> chunks;
  // The names are trimmed and unique, so the comparison with the chunk's trimmed path holds and
  // `written` is moved from no more than once.
  for (const std::string& f : uniqueTrimmed(files)) {
    if (f == file) {
      for (auto& c : written) chunks.push_back(std::move(c));
      continue;
    }
    // Each file is parsed by itself because the parser fails a whole list at the first bad file;
    // here one unreadable file must not lose the fresh blocks of the others.
    if (auto fresh = parseManualPullConflictChunks(session.workspaceRoot, {f})) {
      for (auto& c : *fresh) chunks.push_back(std::move(c));
      continue;
    }
    for (const auto& c : before) {
      if (c.filePath == f) chunks.push_back(c);
    }
  }
  settleChunks(table, session, files, std::move(chunks));
}

}  // namespace

Status refreshManualPullConflictSession(const Context& ctx, const ManualPullSessions& table,
                                        ManualPullConflictSession& session) {
  const std::vector<std::string> files = sessionFiles(ctx, session);
  // A listing cut short by the deadline could come back empty, and an empty list has no blocks,
  // which would mark the session ready to finish. The check stops that, and as settleChunks is the
  // last step, a failure leaves the session unchanged.
  REREV_RETURN_IF_ERROR(ctx.check());
  REREV_ASSIGN_OR_RETURN(auto chunks, parseManualPullConflictChunks(session.workspaceRoot, files));
  settleChunks(table, session, files, std::move(chunks));
  return {};
}

std::vector<std::string> conflictFilesWithMarkers(const std::string& workspaceRoot,
                                                  const std::vector<std::string>& files) {
  std::vector<std::string> out;
  for (const auto& f : uniqueTrimmed(files)) {
    // A path that leads out of the workspace, through a link too, is not read: the
    // reader's walk from the root's folder refuses it.
    if (git::worktreeFileHasConflictMarkers(workspaceRoot, f)) out.push_back(f);
  }
  return out;
}

// Tries four ways in order: the active session, conflicts already in the tree, the pre-merge
// variant when files are listed, then a stash and a real merge. The first two only read the tree,
// so no stash is made on top of conflicts that are still open. The branch names are demanded only
// after them, which lets existing conflicts open without any.
Result<ManualPullConflictSession> startManualPullConflictSession(const Context& ctx, ManualPullSessions& table,
                                                                 const ManualPullConflictSessionParams& p) {
  const std::string root = trimSpace(p.workspaceRoot);
  if (root.empty()) return std::unexpected(requiredRoot());
  log::info("zenk manual pull resolver start requested", {{"workspaceRoot", root},
                                                          {"oursBranch", p.oursBranch},
                                                          {"theirsBranch", p.theirsBranch},
                                                          {"conflictFiles", p.conflictFiles}});

  // A resumed session wins over the parameters: the branches and files named in this call are
  // ignored.
  if (auto resumed = table.resumeActive(ctx, root)) {
    log::info("zenk manual pull resolver resumed active session", sessionAttrs(*resumed));
    return *resumed;
  }

  // Conflicts already in the tree: git's unmerged files, else listed files with markers.
  auto openExisting = [&](const std::vector<std::string>& files, std::string_view failed,
                          std::string_view opened) -> Result<ManualPullConflictSession> {
    // The false says that no stash was made for this session, so finish and abort have none to
    // pop. A blank oursBranch is replaced by the current branch inside the call.
    auto session = newManualPullConflictSession(ctx, table, root, p.oursBranch, p.theirsBranch, "", false, files);
    if (!session) {
      log::warn(failed, {{"workspaceRoot", root}, {"files", files}, {"err", session.error().text()}});
      return session;
    }
    table.store(*session);
    log::warn(opened, sessionAttrs(*session));
    return session;
  };
  std::vector<std::string> unmergedNow = git::getUnmergedFilesTaskRuntime(ctx, root);
  // An empty answer from a cut listing would read as a clean tree and let the start go on to stash
  // and merge.
  REREV_RETURN_IF_ERROR(ctx.check());
  if (!unmergedNow.empty()) {
    return openExisting(unmergedNow, "zenk manual pull resolver failed to load existing conflicts",
                        "zenk manual pull resolver using existing unmerged conflicts");
  }
  if (std::vector<std::string> marked = conflictFilesWithMarkers(root, p.conflictFiles); !marked.empty()) {
    return openExisting(marked, "zenk manual pull resolver failed to load existing marker files",
                        "zenk manual pull resolver using existing textual markers");
  }

  const std::string ours = trimSpace(p.oursBranch);
  const std::string theirs = trimSpace(p.theirsBranch);
  if (ours.empty() || theirs.empty()) return fail("oursBranch and theirsBranch are required");

  auto target = git::resolveSyncTarget(ctx, root, ours, theirs, true);
  // Checked before the target is looked at, so a deadline is reported as such and not as a branch
  // that could not be resolved.
  REREV_RETURN_IF_ERROR(ctx.check());
  // A target git cannot merge would fail the merge below without unmerged files, which
  // reads as "no textual conflicts"; it is said for what it is instead.
  if (target && git::resolveGitRefOrEmpty(ctx, root, *target + "^{commit}").empty()) {
    // The "^{commit}" suffix peels an annotated tag to its commit and does not resolve for a tree
    // or a blob, so those are refused here as well. Storing the failure in `target` sends it
    // through the same log line as any other resolution error.
    target = fail(fmt::format("cannot pull {}: no such branch or commit", *target));
  }
  if (!target) {
    log::warn("zenk manual pull resolver target resolution failed", {{"workspaceRoot", root},
                                                                    {"oursBranch", ours},
                                                                    {"theirsBranch", theirs},
                                                                    {"err", target.error().text()}});
    return std::unexpected(target.error());
  }

  if (!p.conflictFiles.empty()) {
    auto pre = startPreMergeThreeWayConflictSession(ctx, table, root, ours, *target, p.conflictFiles, p.stashMessage);
    if (pre) return pre;
    // Only the no-textual-markers kind leads on to the marker merge; every other failure is the
    // final answer. The test is on the kind, so the wording of the error is free to change.
    if (!pre.error().is(ErrorKind::kManualPullNoTextualConflictMarkers)) return pre;
    log::warn("zenk manual pull resolver pre-merge three-way unavailable; falling back to marker merge",
              {{"workspaceRoot", root},
               {"oursBranch", ours},
               {"targetRef", *target},
               {"files", p.conflictFiles},
               {"err", pre.error().text()}});
  }

  // The default message contains "Zenk: Auto-stash", the text isAutoStash looks for. Changing it
  // in one place only would make finish keep stashes it now drops.
  const std::string message =
      firstNonEmptyValue({p.stashMessage, fmt::format("Zenk: Auto-stash for {} (manual conflict resolver)", ours)});
  auto made = git::createStash(ctx, root, message);
  if (!made) {
    log::warn("zenk manual pull resolver stash failed",
              {{"workspaceRoot", root}, {"oursBranch", ours}, {"targetRef", *target}, {"err", made.error().text()}});
    return std::unexpected(made.error());
  }
  // When no stash was made the commit stays empty, and the undo helpers read an empty commit as
  // nothing to give back.
  const bool stashCreated = *made;
  // Read even when the deadline has just passed: a cut start gives this stash back.
  const std::string stashCommit = stashCreated ? git::stashTipOrEmpty(git::cleanupContext(), root) : "";
  if (ctx.done()) return std::unexpected(undoCutStart(ctx, root, stashCommit));

  std::string printed;
  // With --no-commit the result stays abortable and is committed only by finish. The --no-ff is
  // needed beside it: a fast-forward creates no commit to hold back, so it would move the branch
  // at once.
  auto merge = git::withPlainTextMergeDriver(ctx, root, [&] {
    return git::gitOutputAllowFailure(ctx, root, {"merge", "--no-edit", "--no-commit", "--no-ff", *target}, printed);
  });
  // Asked before the merge result is read, because a merge killed by the deadline also looks like
  // one that failed on conflicts.
  if (ctx.done()) return std::unexpected(undoCutStart(ctx, root, stashCommit));

  if (!merge) {
    // Git fails both for conflicts and for a merge it refuses to begin; unmerged files tell the
    // two apart.
    std::vector<std::string> unmerged = git::getUnmergedFilesTaskRuntime(ctx, root);
    if (!unmerged.empty()) {
      auto session = newManualPullConflictSession(ctx, table, root, ours, *target, "", stashCreated, unmerged);
      if (session) {
        // Must be set before the store, since finish and abort take the commit from the table's
        // copy to find the stash.
        session->stashCommit = stashCommit;
        table.store(*session);
        log::warn("zenk manual pull resolver opened conflict session", sessionAttrs(*session));
        return *session;
      }
      // Reached when files are unmerged but give no usable blocks, for example a file changed on
      // one side and deleted on the other, which git leaves without markers. The user could not
      // resolve that here, so the tree and the stash are put back.
      abortMergeAndRestore(ctx, root, stashCommit);
      log::warn("zenk manual pull resolver failed to create session", {{"workspaceRoot", root},
                                                                       {"oursBranch", ours},
                                                                       {"targetRef", *target},
                                                                       {"files", unmerged},
                                                                       {"err", session.error().text()}});
      return std::unexpected(session.error());
    }
    abortMergeAndRestore(ctx, root, stashCommit);
    const std::string output = trimSpace(printed);
    log::warn("zenk manual pull resolver stopped: merge failed without unmerged files",
              {{"workspaceRoot", root}, {"oursBranch", ours}, {"targetRef", *target}, {"output", output}});
    return std::unexpected(newManualPullNoTextualConflictMarkersError(output));
  }

  // Nothing conflicted: undo the uncommitted merge and give the work back.
  ignoreFailure(git::gitOutputAllowFailure(ctx, root, {"merge", "--abort"}));
  std::string restoreMessage;
  if (stashCreated) {
    // A stash that does not come back changes only the detail of the answer, not its kind.
    git::StashRestore restore = git::restoreStashCommitWithoutAutoResolution(ctx, root, stashCommit);
    if (!restore.restored) {
      restoreMessage = "; stashed work could not be restored automatically: " + restore.output;
    }
  }
  log::warn("zenk manual pull resolver stopped: no textual conflicts", {{"workspaceRoot", root},
                                                                       {"oursBranch", ours},
                                                                       {"targetRef", *target},
                                                                       {"stashCreated", stashCreated},
                                                                       {"restoreMessage", restoreMessage}});
  // A merge without conflicts is refused too: it was given up above and no session is stored, so
  // the pull has not taken place.
  return std::unexpected(newManualPullNoTextualConflictMarkersError(restoreMessage));
}

// More than a read: it parses the files again and stores the result. When the table has no session
// for the root but git reports unmerged files, it opens one for them. If the refresh fails, the
// error is returned and the stored session stays as it was.
Result<ManualPullConflictSession> getManualPullConflictSession(const Context& ctx, ManualPullSessions& table,
                                                               const ManualPullConflictSessionParams& p) {
  const std::string root = trimSpace(p.workspaceRoot);
  if (root.empty()) return std::unexpected(requiredRoot());
  if (auto stored = table.lookup(root)) {
    REREV_RETURN_IF_ERROR(refreshManualPullConflictSession(ctx, table, *stored));
    table.store(*stored);
    return *stored;
  }
  std::vector<std::string> unmerged = git::getUnmergedFilesTaskRuntime(ctx, root);
  REREV_RETURN_IF_ERROR(ctx.check());
  if (unmerged.empty()) return fail("no active manual pull conflict session");
  // Nothing here tells where these conflicts came from, so the session has no target and no stash,
  // and finish will have none to pop.
  auto session = newManualPullConflictSession(ctx, table, root, git::currentBranchOrEmpty(ctx, root), "", "", false, unmerged);
  if (!session) return session;
  table.store(*session);
  return session;
}

Result<ManualPullConflictSession> resolveManualPullConflictChunk(const Context& ctx, ManualPullSessions& table,
                                                                 const ManualPullConflictSessionParams& p) {
  const std::string root = trimSpace(p.workspaceRoot);
  if (root.empty() || isBlank(p.chunkId)) return fail("workspaceRoot and chunkId are required");
  auto session = sessionOfRoot(ctx, table, p.workspaceRoot);
  if (!session) return session;
  REREV_ASSIGN_OR_RETURN(auto chunk,
                         findManualPullConflictChunk(session->chunks.value_or(std::vector<ManualPullConflictChunk>{}),
                                                     p.chunkId, p.markerHash));
  log::info("zenk manual pull resolver chunk resolve requested",
            {{"workspaceRoot", root},
             {"chunkId", p.chunkId},
             {"file", chunk.filePath},
             {"startLine", chunk.startLine},
             {"endLine", chunk.endLine},
             {"resolutionLineCount", static_cast<int64_t>(p.resolutionLines.size())}});
  auto written = replaceManualPullConflictChunk(root, p.resolutionLines, chunk);
  // On failure the settling and storing are skipped, and the table keeps the session as the
  // refresh above left it.
  if (!written) {
    log::warn("zenk manual pull resolver chunk resolve failed", {{"workspaceRoot", root},
                                                                 {"chunkId", p.chunkId},
                                                                 {"file", chunk.filePath},
                                                                 {"err", written.error().text()}});
    return std::unexpected(written.error());
  }
  settleAfterWrite(ctx, table, *session, chunk.filePath, std::move(*written));
  table.store(*session);
  log::info("zenk manual pull resolver chunk resolved", sessionAttrs(*session));
  return session;
}

// The order matters: no blocks left, files staged, nothing unmerged, merge committed, stash
// popped. A return with an error leaves a session in the table, so finish can be called again once
// the cause is gone.
Result<ManualPullConflictSession> finishManualPullConflictSession(const Context& ctx, ManualPullSessions& table,
                                                                  const ManualPullConflictSessionParams& p) {
  const std::string root = trimSpace(p.workspaceRoot);
  if (root.empty()) return std::unexpected(requiredRoot());
  auto got = sessionOfRoot(ctx, table, p.workspaceRoot);
  if (!got) return got;
  ManualPullConflictSession session = std::move(*got);
  // The count comes from the files as just parsed, so a block the user removed in an editor counts
  // as resolved.
  if (session.chunkCount() > 0) {
    log::warn("zenk manual pull resolver finish blocked: unresolved chunks", sessionAttrs(session));
    return fail("cannot finish manual pull conflict session with unresolved chunks");
  }

  // Read before the commit, which removes MERGE_HEAD.
  const bool mergeInProgress = git::gitStdoutAllowFailure(ctx, root, {"rev-parse", "--verify", "MERGE_HEAD"}).has_value();
  const std::vector<std::string> files = session.files.value_or(std::vector<std::string>{});
  for (const auto& file : files) {
    // Git opens the file by name, so the path is checked just before. With --literal-pathspecs a
    // name such as "a[1].txt" is not taken as a pattern, and "--" keeps a name starting with a
    // dash from being read as an option. Staging is what clears the unmerged state in the index.
    REREV_RETURN_IF_ERROR(safeWorkspaceFilePath(root, file));
    REREV_RETURN_IF_ERROR(git::gitOutput(ctx, root, {"--literal-pathspecs", "add", "--", file}));
  }
  // What is still unmerged after the staging is a file the session does not list. Git would refuse
  // to commit with it, so the error names it instead.
  if (std::vector<std::string> unmerged = git::getUnmergedFilesTaskRuntime(ctx, root); !unmerged.empty()) {
    log::warn("zenk manual pull resolver finish blocked: unmerged files remain",
              {{"workspaceRoot", root}, {"files", unmerged}});
    return fail("cannot finish manual pull conflict session with unmerged files: " + join(unmerged, ", "));
  }

  // Without a merge in progress the conflicts came from a stash pop or from the pre-merge
  // variant, and that stash's content now lives in the resolved files: it goes, when it is
  // one of the program's auto-stashes. A session that still has to pop its own stash
  // (after a blocked restore, Finish comes here again) keeps it.
  const bool popsItsStash = session.stashCreated && session.preMergeOriginalHead.empty();
  if (!mergeInProgress) {
    if (!popsItsStash && isAutoStash(ctx, root, session.stashCommit)) git::dropStashCommit(ctx, root, session.stashCommit);
  } else if (auto r = git::gitOutput(ctx, root, {"commit", "--no-edit"}); !r) {
    // The files stay staged and MERGE_HEAD stays, so the next finish tries the commit again.
    return fail(std::move(r.error()));
  }
  session.status = kSessionResolved;
  session.updatedAt = table.now();

  // The stash is popped after the commit so that the user's own changes do not become part of the
  // merge commit.
  if (popsItsStash) {
    git::StashRestore restore = git::restoreStashCommitWithoutAutoResolution(ctx, root, session.stashCommit);
    session.stashRestored = restore.restored;
    if (!restore.restored) {
      if (!restore.conflictFiles.empty()) {
        // The pop itself conflicted, so its files become a new session under the same id. It is
        // built with stashCreated false: the next finish finds no MERGE_HEAD and does not pop
        // again, but drops the stash if it is an auto-stash, as its content is then in the
        // resolved files.
        auto deferred = newManualPullConflictSession(ctx, table, root, session.branch, session.targetRef,
                                                     session.sessionId, false, restore.conflictFiles);
        if (deferred) {
          deferred->stashCommit = session.stashCommit;  // its content is what the user now resolves
          table.store(*deferred);
          log::warn("zenk manual pull resolver deferred to stashed-work conflicts", sessionAttrs(*deferred));
          return *deferred;
        }
      }
      // The session is kept with its stash fields. The next finish refreshes it, finds no blocks
      // and no MERGE_HEAD, skips the commit and tries only the pop again.
      table.store(session);
      log::warn("zenk manual pull resolver finish blocked during stash restore",
                {{"workspaceRoot", root}, {"output", restore.output}});
      return fail("merge completed, but restoring stashed work was blocked: " + restore.output);
    }
  }
  table.erase(root);
  log::info("zenk manual pull resolver finished", sessionAttrs(session));
  return session;
}

Result<ManualPullConflictSession> abortManualPullConflictSession(const Context& ctx, ManualPullSessions& table,
                                                                 const ManualPullConflictSessionParams& p) {
  const std::string root = trimSpace(p.workspaceRoot);
  if (root.empty()) return std::unexpected(requiredRoot());
  auto got = sessionOfRoot(ctx, table, p.workspaceRoot);
  // A session that cannot be loaded does not stop the abort: a blank one takes its place and merge
  // --abort is still run.
  ManualPullConflictSession session = got ? std::move(*got) : ManualPullConflictSession{};
  bool restoreStash = session.stashCreated;
  // A recorded original head marks the pre-merge variant, which is undone by going back to that
  // commit rather than by merge --abort. A failed rollback is only logged, and the abort goes on.
  if (!session.preMergeOriginalHead.empty()) {
    auto st = rollbackPreMergeThreeWayConflictSession(ctx, root, session.preMergeOriginalHead, session.stashCreated,
                                                      session.stashCommit,
                                                      session.files.value_or(std::vector<std::string>{}));
    if (!st) log::warn("zenk manual pull resolver abort could not roll back", {{"workspaceRoot", root}, {"err", st.error().text()}});
    restoreStash = false;  // the rollback popped it, or kept it because the rollback failed
  } else {
    ignoreFailure(git::gitOutputAllowFailure(ctx, root, {"merge", "--abort"}));
  }
  // Comes after the merge is undone, since the stash could not be applied over unmerged files.
  if (restoreStash) git::restoreStashCommitWithoutAutoResolution(ctx, root, session.stashCommit);
  session.status = kSessionAborted;
  session.updatedAt = table.now();
  // Erased whatever the steps above gave, so the next start does not resume an aborted session.
  table.erase(root);
  log::warn("zenk manual pull resolver aborted", sessionAttrs(session));
  return session;
}

}  // namespace rerev::merge
