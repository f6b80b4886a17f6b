/*
 * Keeps one fencing row per whole-file structured file (revision, token, content hash, pause flag)
 * and decides from it whether a merge's content is turned away. A row is seeded the first time a
 * path is met with content, then changed by loading it, editing it in memory and writing it back
 * whole. The stored row and its log entry are written together, and a changed state takes the next
 * revision and a fresh token. Paths are normalized before they are used as keys, so callers may
 * pass them as they have them.
 */
#include "merge/structured_sync_state.h"

#include <optional>

#include "common/clock.h"
#include "common/digest.h"
#include "common/propagate.h"
#include "common/workspace_file.h"
#include "common/path.h"
#include "common/random_id.h"
#include "common/text.h"
#include "merge/structured_sync_db.h"

namespace rerev::merge {
namespace {

// The column order is a contract with readStateUnder, which picks the values out by position.
constexpr std::string_view kSelectState =
    "SELECT file_path, resolver, paused, revision, fence_token, canonical_hash, holder_client_id, pending_decision "
    "FROM zenk_structured_sync_files WHERE workspace_root = ? AND file_path = ?";

// A conflict replaces each column outside the key, so the caller has to pass a complete state: a
// field left at its default overwrites what was stored.
constexpr std::string_view kUpsertState =
    "INSERT INTO zenk_structured_sync_files (workspace_root, file_path, resolver, paused, revision, fence_token, "
    "canonical_hash, holder_client_id, pending_decision, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (workspace_root, file_path) DO UPDATE SET resolver = excluded.resolver, paused = excluded.paused, "
    "revision = excluded.revision, fence_token = excluded.fence_token, canonical_hash = excluded.canonical_hash, "
    "holder_client_id = excluded.holder_client_id, pending_decision = excluded.pending_decision, "
    "updated_at = excluded.updated_at";

constexpr std::string_view kInsertOp =
    "INSERT INTO zenk_structured_sync_ops (workspace_root, file_path, revision, fence_token, canonical_hash, "
    "op_kind, payload_json, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

// No row is a success, not an error: the state comes back with an empty filePath, which is what
// callers test to tell "not stored" from "stored".
Result<StructuredSyncState> readStateUnder(const Context& ctx, db::Handle& h, const std::string& rootKey,
                                           const std::string& filePath) {
  REREV_ASSIGN_OR_RETURN(auto rows,
                         h.db().query(ctx, bindStructuredQuery(h.dialect(), kSelectState), {rootKey, filePath}));
  StructuredSyncState s;
  if (rows.empty()) return s;
  const db::Row& r = (rows)[0];
  s.filePath = r[0].textOr();
  s.resolver = r[1].textOr();
  s.paused = r[2].intOr() != 0;
  s.revision = r[3].intOr();
  s.fenceToken = r[4].textOr();
  s.canonicalHash = r[5].textOr();
  s.holderClientId = r[6].textOr();
  s.pendingDecision = r[7].textOr();
  return s;
}

// The row under the real-path key, else the one stored under the lexical key before.
Result<StructuredSyncState> readState(const Context& ctx, db::Handle& h, const WorkspaceRootKeys& keys,
                                      const std::string& filePath) {
  auto s = readStateUnder(ctx, h, keys.real, filePath);
  // The second look-up runs only when the first succeeded without a row and the two keys differ.
  // With /link pointing to /data/ws, /data/ws is asked first, then /link.
  if (!s || !s->filePath.empty() || keys.real == keys.cleaned) return s;
  return readStateUnder(ctx, h, keys.cleaned, filePath);
}

// Writes go under the real-path key only. A row found under the lexical key is thus carried over
// by its next write, and from then on the real-path row is the one readState finds.
Status writeState(const Context& ctx, db::Handle& h, const WorkspaceRootKeys& keys, std::string_view opKind,
                  const StructuredSyncState& s) {
  int64_t now = unixMillis();
  // The callers here set a token before writing, so the state they return holds the stored one. A
  // token made at this point would reach the database but not the caller's state.
  std::string token = isBlank(s.fenceToken) ? newUuid() : s.fenceToken;
  // One transaction for both statements, so that the log holds no revision the state row never
  // reached, and the row no revision the log lacks.
  return h.db().transact(ctx, [&](db::Tx& tx) -> Status {
    REREV_RETURN_IF_ERROR(
        tx.exec(ctx, bindStructuredQuery(h.dialect(), kUpsertState),
                {keys.real, s.filePath, s.resolver, int64_t{s.paused ? 1 : 0}, s.revision, token, s.canonicalHash,
                 nullableString(s.holderClientId), nullableString(s.pendingDecision), now}));
    REREV_RETURN_IF_ERROR(
        tx.exec(ctx, bindStructuredQuery(h.dialect(), kInsertOp),
                {keys.real, s.filePath, s.revision, token, s.canonicalHash, std::string(opKind), "{}", now}));
    return ok();
  });
}

Result<StructuredSyncState> getOrCreate(const Context& ctx, db::Handle& h, const WorkspaceRootKeys& keys,
                                        std::string_view filePath, std::string_view content,
                                        const ResolvedZenkPathPolicy& policy) {
  std::string path = normalizeZenkPath(filePath);
  if (path.empty()) return fail("file path is required");
  auto stored = readState(ctx, h, keys, path);
  if (!stored) return std::unexpected(stored.error());
  // An existing row wins as it stands: neither the content nor the policy passed in is compared
  // with it or stored.
  if (!stored->filePath.empty()) return stored;
  StructuredSyncState s;
  s.filePath = path;
  s.resolver = policy.resolver;
  s.revision = 1;
  s.fenceToken = newUuid();
  s.canonicalHash = contentHash(content);
  REREV_RETURN_IF_ERROR(writeState(ctx, h, keys, "seed", s));
  return s;
}

}  // namespace

// The hash covers the raw bytes, so a changed line ending or trailing space already counts as
// different content.
std::string contentHash(std::string_view content) { return sha256Hex(content); }

Result<StructuredSyncState> getStructuredSyncState(const Context& ctx, PathPolicies& policies,
                                                   std::string_view workspaceRoot, std::string_view filePath) {
  auto policy = policies.getPathPolicyForFile(workspaceRoot, filePath);
  std::string path = normalizeZenkPath(filePath);
  // Other files get a state that is not stored, and the database is not opened for them.
  if (!policy.wholeFileStructured()) {
    StructuredSyncState s;
    s.filePath = path;
    s.resolver = policy.resolver;
    return s;
  }
  REREV_ASSIGN_OR_RETURN(auto h, openStructuredSyncHandle(ctx, workspaceRoot));
  auto keys = workspaceRootKeys(workspaceRoot);
  // A path that climbs out of the workspace, by ".." or through a link, is not read: it
  // counts as a file that cannot be read, as does a FIFO or a device, so no file outside
  // the workspace has its hash taken and nothing blocks or reads without end.
  std::string content;
  std::string full = path::join({keys.cleaned, path});
  if (auto read = fs::readWorkspaceFile(keys.cleaned, full, fs::kWorkspaceStateReadLimit)) content = std::move(*read);
  return getOrCreate(ctx, *h, keys, filePath, content, policy);
}

// Also lifts a pause, logged under the same "pause" kind. The canonical hash stays as it was,
// while the holder is replaced, a blank one being stored as NULL.
Result<StructuredSyncState> setStructuredSyncPause(const Context& ctx, PathPolicies& policies,
                                                   std::string_view workspaceRoot, std::string_view filePath,
                                                   bool paused, std::string_view holderClientId) {
  auto s = getStructuredSyncState(ctx, policies, workspaceRoot, filePath);
  if (!s) return s;
  s->paused = paused;
  s->holderClientId = trimSpace(holderClientId);
  s->revision += 1;
  s->fenceToken = newUuid();
  REREV_ASSIGN_OR_RETURN(auto h, openStructuredSyncHandle(ctx, workspaceRoot));
  REREV_RETURN_IF_ERROR(writeState(ctx, *h, workspaceRootKeys(workspaceRoot), "pause", *s));
  return s;
}

// Makes the given content the one later fence checks compare with. A pause and a pending decision
// are left in place, so a paused file stays fenced after the update.
Result<StructuredSyncState> updateStructuredSyncCanonical(const Context& ctx, std::string_view workspaceRoot,
                                                          std::string_view filePath, std::string_view content,
                                                          std::string_view holderClientId,
                                                          const ResolvedZenkPathPolicy& policy) {
  REREV_ASSIGN_OR_RETURN(auto h, openStructuredSyncHandle(ctx, workspaceRoot));
  auto keys = workspaceRootKeys(workspaceRoot);
  // For a path without a row this logs two operations: "seed" at revision 1, then
  // "canonical_update" at revision 2 with the same hash.
  auto s = getOrCreate(ctx, *h, keys, filePath, content, policy);
  if (!s) return s;
  s->resolver = policy.resolver;
  s->canonicalHash = contentHash(content);
  s->holderClientId = trimSpace(holderClientId);
  s->revision += 1;
  s->fenceToken = newUuid();
  REREV_RETURN_IF_ERROR(writeState(ctx, *h, keys, "canonical_update", *s));
  return s;
}

// The first check of a path seeds the row from its own content and so passes. If A was seeded, a
// check with B is rejected until updateStructuredSyncCanonical stores B.
Result<FenceCheck> structuredSyncFenceRejected(const Context& ctx, std::string_view workspaceRoot,
                                               std::string_view filePath, std::string_view content,
                                               const ResolvedZenkPathPolicy& policy) {
  REREV_ASSIGN_OR_RETURN(auto h, openStructuredSyncHandle(ctx, workspaceRoot));
  REREV_ASSIGN_OR_RETURN(auto s, getOrCreate(ctx, *h, workspaceRootKeys(workspaceRoot), filePath, content, policy));
  FenceCheck check;
  check.state = std::move(s);
  // A pause rejects even content that matches the hash.
  if (check.state.paused) {
    check.rejected = true;
  } else if (!check.state.canonicalHash.empty()) {
    check.rejected = contentHash(content) != check.state.canonicalHash;
  }
  return check;
}

// For callers with no content to hash: a row with a canonical hash is rejected, since a match
// cannot be shown. It reads without seeding, because there is nothing to take a first hash from.
Result<FenceCheck> structuredSyncFenceRejectedWithoutContent(const Context& ctx, std::string_view workspaceRoot,
                                                             std::string_view filePath) {
  std::string path = normalizeZenkPath(filePath);
  if (path.empty()) return fail("file path is required");
  REREV_ASSIGN_OR_RETURN(auto h, openStructuredSyncHandle(ctx, workspaceRoot));
  REREV_ASSIGN_OR_RETURN(auto stored, readState(ctx, *h, workspaceRootKeys(workspaceRoot), path));
  FenceCheck check;
  check.state = std::move(stored);
  check.rejected = check.state.paused || !check.state.canonicalHash.empty();
  return check;
}

}  // namespace rerev::merge
