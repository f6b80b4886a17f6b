#pragma once
// The manual pull conflict session: a pull whose textual conflicts the user resolves
// chunk by chunk, then finishes (commit, stashed work back) or aborts (state before the
// pull back). One session per workspace root, kept in memory by ManualPullSessions.
//
// Stashes: a session pops and drops only the stash it made itself, found by its commit
// id, never whichever stash happens to be the newest.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/logger.h"
#include "common/mutex.h"
#include "common/record.h"
#include "merge/manual_pull_chunks.h"

namespace rerev::merge {

struct ManualPullConflictSessionParams {
  std::string workspaceRoot;
  std::string oursBranch;
  std::string theirsBranch;
  std::string stashMessage;
  std::vector<std::string> conflictFiles;
  std::string sessionId;  // read by no operation
  std::string chunkId;
  std::string markerHash;
  std::vector<std::string> resolutionLines;

  static constexpr auto fields() {
    using R = ManualPullConflictSessionParams;
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("workspaceRoot", &R::workspaceRoot),
                        field("oursBranch", &R::oursBranch, kOmitEmpty),
                        field("theirsBranch", &R::theirsBranch, kOmitEmpty),
                        field("stashMessage", &R::stashMessage, kOmitEmpty),
                        field("conflictFiles", &R::conflictFiles, kOmitEmpty),
                        field("sessionId", &R::sessionId, kOmitEmpty),
                        field("chunkId", &R::chunkId, kOmitEmpty),
                        field("markerHash", &R::markerHash, kOmitEmpty),
                        field("resolutionLines", &R::resolutionLines, kOmitEmpty)};
  }
};

inline constexpr std::string_view kSessionActive = "active";
inline constexpr std::string_view kSessionReadyToFinish = "ready_to_finish";
inline constexpr std::string_view kSessionResolved = "resolved";
inline constexpr std::string_view kSessionAborted = "aborted";

struct ManualPullConflictSession {
  std::string sessionId;  // "pull-conflict-<uuid>"
  std::string workspaceRoot;
  std::string branch;
  std::string targetRef;
  std::optional<std::vector<std::string>> files;
  std::optional<std::vector<ManualPullConflictChunk>> chunks;
  int64_t currentIndex = 0;
  std::string status;
  bool stashCreated = false;
  bool stashRestored = false;
  std::string preMergeOriginalHead;
  int64_t startedAt = 0;
  int64_t updatedAt = 0;
  // Not on the wire: the commit of the stash this session is responsible for (the one it
  // made, or the one whose failed pop it resolves); empty when it has none.
  std::string stashCommit;

  size_t chunkCount() const { return chunks ? chunks->size() : 0; }

  static constexpr auto fields() {
    using R = ManualPullConflictSession;
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("sessionId", &R::sessionId),
                        field("workspaceRoot", &R::workspaceRoot),
                        field("branch", &R::branch),
                        field("targetRef", &R::targetRef),
                        field("files", &R::files),
                        field("chunks", &R::chunks),
                        field("currentIndex", &R::currentIndex),
                        field("status", &R::status),
                        field("stashCreated", &R::stashCreated, kOmitEmpty),
                        field("stashRestored", &R::stashRestored, kOmitEmpty),
                        field("preMergeOriginalHead", &R::preMergeOriginalHead, kOmitEmpty),
                        field("startedAt", &R::startedAt, kOmitEmpty),
                        field("updatedAt", &R::updatedAt, kOmitEmpty)};
  }
};

// The process-wide session table: one session per workspace root. The lock guards the
// map only; git and file work happens outside it (Start holds it while it refreshes a
// stored active session).
class ManualPullSessions {
 public:
  explicit ManualPullSessions(MillisClock clock = {});

  int64_t now() const { return clock_(); }

  std::optional<ManualPullConflictSession> lookup(const std::string& workspaceRoot) const;
  // Replaces the whole entry; missing file and chunk lists become empty lists (also in
  // `session`, which the caller answers with).
  void store(ManualPullConflictSession& session);
  void erase(const std::string& workspaceRoot);

  // Start's resume step: the stored session of the root, when it is active and refreshes
  // without error, refreshed and stored again under the lock.
  std::optional<ManualPullConflictSession> resumeActive(const Context& ctx, const std::string& workspaceRoot);

 private:
  MillisClock clock_;
  mutable Mutex mu_;
  std::map<std::string, ManualPullConflictSession> sessions_ GUARDED_BY(mu_);
};

// The log attributes of a session, in the order every session log line uses.
std::vector<log::Attr> manualPullSessionLogAttrs(const ManualPullConflictSession& session);

// A new active session over the chunks of `files`; the no-markers error when they hold
// no block at all.
Result<ManualPullConflictSession> newManualPullConflictSession(const Context& ctx, const ManualPullSessions& table,
                                                               const std::string& workspaceRoot,
                                                               const std::string& branch, const std::string& targetRef,
                                                               const std::string& sessionId, bool stashCreated,
                                                               const std::vector<std::string>& files);
// Re-reads the session's files (the unmerged files when it lists none); on error the
// session stays as it was.
Status refreshManualPullConflictSession(const Context& ctx, const ManualPullSessions& table, ManualPullConflictSession& session);
// The listed files (trimmed, deduplicated) whose working-tree file holds all three
// markers; a file outside the workspace (by its path or through a link) is left out
// unread.
std::vector<std::string> conflictFilesWithMarkers(const std::string& workspaceRoot,
                                                  const std::vector<std::string>& files);

Result<ManualPullConflictSession> startManualPullConflictSession(const Context& ctx, ManualPullSessions& table,
                                                                 const ManualPullConflictSessionParams& p);
Result<ManualPullConflictSession> getManualPullConflictSession(const Context& ctx, ManualPullSessions& table,
                                                               const ManualPullConflictSessionParams& p);
Result<ManualPullConflictSession> resolveManualPullConflictChunk(const Context& ctx, ManualPullSessions& table,
                                                                 const ManualPullConflictSessionParams& p);
Result<ManualPullConflictSession> finishManualPullConflictSession(const Context& ctx, ManualPullSessions& table,
                                                                  const ManualPullConflictSessionParams& p);
Result<ManualPullConflictSession> abortManualPullConflictSession(const Context& ctx, ManualPullSessions& table,
                                                                 const ManualPullConflictSessionParams& p);

// The pre-merge three-way variant: stash the overlap files, let the merge commit, then
// write upstream-against-stashed blocks into those files. Every way out that is not a
// stored session leaves the repository as it was; when that undo fails, the error names
// the files left as they are.
Result<ManualPullConflictSession> startPreMergeThreeWayConflictSession(const Context& ctx, ManualPullSessions& table,
                                                                       const std::string& workspaceRoot,
                                                                       const std::string& oursBranch,
                                                                       const std::string& targetRef,
                                                                       const std::vector<std::string>& overlapFiles,
                                                                       const std::string& stashMessage);
// Back to `preMergeHead` (or merge --abort when it is empty), then the stash `stashCommit`
// popped back when `restoreStash` is set. The written `overlapFiles` are checked out from
// HEAD and the branch moved back with `reset --keep`, so uncommitted work in other files
// survives. Fails, naming the files left as they are and popping nothing, when it could
// not move the branch back.
Status rollbackPreMergeThreeWayConflictSession(const Context& ctx, const std::string& workspaceRoot, const std::string& preMergeHead,
                                               bool restoreStash, const std::string& stashCommit,
                                               const std::vector<std::string>& overlapFiles);

}  // namespace rerev::merge
