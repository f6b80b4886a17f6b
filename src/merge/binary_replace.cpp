/*
 * Keeps one replace decision per workspace root and file in the structured sync database. Claiming
 * and resolving follow the same path: open the handle, read the stored decision, change it in
 * memory and write the whole row back. Both return the in-memory copy, whose update time is the
 * one read before the write. Reads try two forms of the root key, while writes use only the real
 * one.
 */
#include "merge/binary_replace.h"

#include "common/clock.h"
#include "common/propagate.h"
#include "common/random_id.h"
#include "common/text.h"
#include "merge/structured_sync_db.h"

namespace rerev::merge {
namespace {

// `readUnder` takes the columns by position, so their order here and the indexes there must change
// together.
constexpr std::string_view kSelectDecision =
    "SELECT file_path, decision_id, status, winner, holder_client_id, updated_at FROM zenk_replace_decisions "
    "WHERE workspace_root = ? AND file_path = ?";

// The conflict clause relies on workspace root and path being unique together; a second write for
// a file then replaces its row instead of adding one. The placeholders are filled in this order by
// `writeDecision`.
constexpr std::string_view kUpsertDecision =
    "INSERT INTO zenk_replace_decisions (workspace_root, file_path, decision_id, status, winner, holder_client_id, "
    "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (workspace_root, file_path) DO UPDATE SET "
    "decision_id = excluded.decision_id, status = excluded.status, winner = excluded.winner, "
    "holder_client_id = excluded.holder_client_id, updated_at = excluded.updated_at";

// No row is not an error: the answer is a default decision, and its empty `filePath` is how the
// callers tell that nothing was stored.
Result<BinaryReplaceDecision> readUnder(const Context& ctx, db::Handle& h, const std::string& rootKey,
                                        const std::string& filePath) {
  REREV_ASSIGN_OR_RETURN(auto rows,
                         h.db().query(ctx, bindStructuredQuery(h.dialect(), kSelectDecision), {rootKey, filePath}));
  BinaryReplaceDecision d;
  if (rows.empty()) return d;
  const db::Row& r = (rows)[0];
  d.filePath = r[0].textOr();
  d.decisionId = r[1].textOr();
  d.status = r[2].textOr();
  d.winner = r[3].textOr();
  d.holderClientId = r[4].textOr();
  d.updatedAt = r[5].intOr();
  return d;
}

// The cleaned key is tried only when the real key has no row and the two differ; an error on the
// first read is returned without a second try. Once a decision found under the cleaned key is
// written back, its copy under the real key is found first.
Result<BinaryReplaceDecision> readDecision(const Context& ctx, db::Handle& h, const WorkspaceRootKeys& keys,
                                           const std::string& filePath) {
  auto d = readUnder(ctx, h, keys.real, filePath);
  if (!d || !d->filePath.empty() || keys.real == keys.cleaned) return d;
  return readUnder(ctx, h, keys.cleaned, filePath);
}

Status writeDecision(const Context& ctx, db::Handle& h, const WorkspaceRootKeys& keys, const std::string& filePath,
                     const BinaryReplaceDecision& d) {
  // `d` is const, so an id made here does not reach the caller. Claim and resolve therefore fill
  // an empty id themselves before writing, so that their answer carries the stored one.
  std::string id = isBlank(d.decisionId) ? newUuid() : d.decisionId;
  // The time is taken at the write and is not copied into `d`.
  REREV_RETURN_IF_ERROR(h.db().exec(
      ctx, bindStructuredQuery(h.dialect(), kUpsertDecision),
      {keys.real, filePath, id, d.status, nullableString(d.winner), nullableString(d.holderClientId), unixMillis()}));
  return ok();
}

}  // namespace

Result<BinaryReplaceDecision> getBinaryReplaceDecision(const Context& ctx, std::string_view workspaceRoot,
                                                       std::string_view filePath) {
  REREV_ASSIGN_OR_RETURN(auto h, openStructuredSyncHandle(ctx, workspaceRoot));
  // The path goes through the same normalization as in claim and resolve; without it a stored row
  // would not be found.
  return readDecision(ctx, *h, workspaceRootKeys(workspaceRoot), normalizeZenkPath(filePath));
}

Result<BinaryReplaceDecision> claimBinaryReplace(const Context& ctx, std::string_view workspaceRoot,
                                                 std::string_view filePath, std::string_view holderClientId) {
  REREV_ASSIGN_OR_RETURN(auto h, openStructuredSyncHandle(ctx, workspaceRoot));
  auto keys = workspaceRootKeys(workspaceRoot);
  std::string path = normalizeZenkPath(filePath);
  auto d = readDecision(ctx, *h, keys, path);
  if (!d) return d;
  // Set in any case, since a decision that was not stored comes back with an empty path.
  d->filePath = path;
  // A resolved decision is reopened as well: one closed with winner "ours" becomes pending, loses
  // that winner, gets the new holder and keeps its id.
  d->status = "pending";
  d->winner.clear();
  d->holderClientId = trimSpace(holderClientId);
  if (d->decisionId.empty()) d->decisionId = newUuid();
  REREV_RETURN_IF_ERROR(writeDecision(ctx, *h, keys, path, *d));
  return d;
}

Result<BinaryReplaceDecision> resolveBinaryReplaceDecision(const Context& ctx, std::string_view workspaceRoot,
                                                           std::string_view filePath, std::string_view decisionId,
                                                           std::string_view winner, std::string_view holderClientId) {
  REREV_ASSIGN_OR_RETURN(auto h, openStructuredSyncHandle(ctx, workspaceRoot));
  auto keys = workspaceRootKeys(workspaceRoot);
  std::string path = normalizeZenkPath(filePath);
  auto d = readDecision(ctx, *h, keys, path);
  if (!d) return d;
  // No earlier claim is needed: without a stored decision this call creates one that is resolved
  // from the start.
  if (d->filePath.empty()) d->filePath = path;
  // An id of blanks only counts as not given, so it does not overwrite the stored one.
  std::string given = trimSpace(decisionId);
  if (!given.empty()) {
    d->decisionId = given;
  } else if (d->decisionId.empty()) {
    d->decisionId = newUuid();
  }
  d->status = "resolved";
  // Trimming matters because `oursWins` compares exactly: " ours " has to be stored as "ours" to
  // choose the local side. Other text is stored without a check and counts as the incoming side.
  d->winner = trimSpace(winner);
  d->holderClientId = trimSpace(holderClientId);
  REREV_RETURN_IF_ERROR(writeDecision(ctx, *h, keys, path, *d));
  return d;
}

}  // namespace rerev::merge
