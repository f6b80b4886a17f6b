// Region rows: upserts, hard and soft deletes, pruning.
#include "common/clock.h"
#include "common/propagate.h"
#include "common/text.h"
#include "db/json_value.h"
#include "stores/region_store.h"
#include "stores/sql_helpers.h"

namespace rerev::stores {
namespace {

// Each public method first asks useContextPlane where the rows live, then writes either to
// public.zenk_context_ranges or to the regions table. The context table is keyed by a repo id from
// requireContextRepoId and keeps its times in milliseconds; regions has no repo id and keeps unix
// seconds, and its SQL goes through forDialect. Soft deletes leave a row in place until pruneOld
// removes it or an upsert of the same key makes it live again. The two methods that act on a whole
// client read its file paths first and return them after the write.
constexpr const char* kUpsertContextRegion =
    "INSERT INTO public.zenk_context_ranges (repo_id, room_key, file_path, owner_key, range_kind, task_id, "
    "task_name, subtask_id, subtask_name, source_branch, author_display_name, implementation_id, ranges_json, "
    "content_json, ranges_with_types_json, metadata, is_deleted, updated_at) "
    "VALUES (CAST($1 AS uuid), $2, $3, $4, 'region', $5, $6, $7, $8, $9, $10, $11, CAST($12 AS jsonb), "
    "CAST($13 AS jsonb), CAST($14 AS jsonb), '{}'::jsonb, FALSE, $15) "
    "ON CONFLICT (repo_id, room_key, file_path, owner_key, range_kind) DO UPDATE SET "
    "task_id = EXCLUDED.task_id, task_name = EXCLUDED.task_name, subtask_id = EXCLUDED.subtask_id, "
    "subtask_name = EXCLUDED.subtask_name, source_branch = EXCLUDED.source_branch, "
    "author_display_name = EXCLUDED.author_display_name, implementation_id = EXCLUDED.implementation_id, "
    "ranges_json = EXCLUDED.ranges_json, content_json = EXCLUDED.content_json, "
    "ranges_with_types_json = EXCLUDED.ranges_with_types_json, is_deleted = FALSE, updated_at = EXCLUDED.updated_at";

// The conflict target is the row's key, so writing a soft-deleted file again clears both
// is_deleted and deleted_at. The 14 placeholders are bound by position in upsertRegion:
// ranges_json comes fourth and updated_at fifth, while the context statement takes the time last
// and the file path before the client. A change to the column list here needs the same change in
// that parameter list.
constexpr const char* kUpsertLegacyRegion =
    "INSERT INTO regions (room_key, client_id, file_path, ranges_json, updated_at, source_branch, task_id, "
    "task_name, subtask_id, subtask_name, author_display_name, implementation_id, content_json, "
    "ranges_with_types_json, is_deleted, deleted_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, NULL) "
    "ON CONFLICT(room_key, client_id, file_path) DO UPDATE SET "
    "ranges_json=excluded.ranges_json, updated_at=excluded.updated_at, source_branch=excluded.source_branch, "
    "task_id=excluded.task_id, task_name=excluded.task_name, subtask_id=excluded.subtask_id, "
    "subtask_name=excluded.subtask_name, author_display_name=excluded.author_display_name, "
    "implementation_id=excluded.implementation_id, content_json=excluded.content_json, "
    "ranges_with_types_json=excluded.ranges_with_types_json, is_deleted=0, deleted_at=NULL";

// The affected row count is dropped here, so a delete or update that matches no row still reports
// success.
Status asStatus(const Result<db::ExecResult>& r) {
  if (!r) return std::unexpected(r.error());
  return ok();
}

// The file paths of a client's rows in a room (live rows only when `liveOnly`).
Result<std::vector<std::string>> listClientFiles(const RegionStore& store, const Context& ctx, bool contextPlane,
                                                 std::string_view roomKey, std::string_view clientId,
                                                 std::string_view repoId, bool liveOnly) {
  Result<db::Rows> rows;
  if (contextPlane) {
    // With only a client to go on there is no task id, so the last argument is empty; upsertRegion
    // passes the record's own.
    REREV_ASSIGN_OR_RETURN(auto id, store.requireContextRepoId(ctx, roomKey, repoId, ""));
    // range_kind is part of the table's conflict key, so one owner and file can have rows of other
    // kinds; each statement here must filter on 'region' to leave those alone.
    std::string sql =
        "SELECT file_path FROM public.zenk_context_ranges WHERE repo_id = CAST($1 AS uuid) AND room_key = $2 "
        "AND owner_key = $3 AND range_kind = 'region'";
    if (liveOnly) sql += " AND is_deleted = FALSE";
    rows = store.db().query(ctx, sql, {id, roomKey, clientId});
  } else {
    std::string sql = "SELECT file_path FROM regions WHERE room_key = ? AND client_id = ?";
    // A NULL is_deleted counts as live.
    if (liveOnly) sql += " AND COALESCE(is_deleted, 0) = 0";
    rows = store.db().query(ctx, forDialect(store.dialect(), sql), {roomKey, clientId});
  }
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> paths;
  for (const db::Row& row : *rows) {
    auto path = row[0].toText();
    // One NULL path fails the whole listing, and since both callers list before they write,
    // nothing is deleted or marked in that case.
    if (!path) return std::unexpected(nullScanError(0, "file_path", "a text"));
    paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace

// Checks and JSON encoding all come before the database is touched, so a bad record fails with no
// row written. An existing row with the same key is overwritten in full, apart from metadata in
// the context table, which is set to an empty object on insert and kept on conflict.
Status RegionStore::upsertRegion(const Context& ctx, const RegionRecord& r) const {
  if (isBlank(r.roomKey) || isBlank(r.clientId) || isBlank(r.filePath)) {
    return fail("roomKey, clientId, and filePath are required");
  }
  REREV_ASSIGN_OR_RETURN(auto ranges, json::toText(r.ranges));
  REREV_ASSIGN_OR_RETURN(auto content, db::encodeJson(r.content));
  // The depth check applies only to a list that is set, and must pass before the value is turned
  // into text for storage.
  if (r.rangesWithTypes) REREV_RETURN_IF_ERROR(json::checkStoredDepth(*r.rangesWithTypes));
  REREV_ASSIGN_OR_RETURN(auto typed, json::toText(r.rangesWithTypes));

  REREV_ASSIGN_OR_RETURN(auto contextPlane, useContextPlane(ctx));
  if (contextPlane) {
    REREV_ASSIGN_OR_RETURN(auto id, requireContextRepoId(ctx, r.roomKey, r.repoId, r.taskId));
    // Blank optional texts become NULL, while the three JSON texts are passed as they are because
    // the statement casts them to jsonb. The time changes unit: an updatedAt of 1700000000.5 is
    // stored as 1700000000500.
    return asStatus(db().exec(ctx, kUpsertContextRegion,
                              {id, r.roomKey, r.filePath, r.clientId, nullableText(r.taskId), nullableText(r.taskName),
                               nullableText(r.subtaskId), nullableText(r.subtaskName), nullableText(r.sourceBranch),
                               nullableText(r.authorDisplayName), nullableText(r.implementationId), ranges, content,
                               typed, secondsToMillis(r.updatedAt)}));
  }
  // Here updatedAt stays in seconds. Content and typed ranges that are blank or the JSON text null
  // become SQL NULL, but ranges is bound unchanged.
  return asStatus(db().exec(ctx, forDialect(dialect(), kUpsertLegacyRegion),
                            {r.roomKey, r.clientId, r.filePath, ranges, r.updatedAt, nullableText(r.sourceBranch),
                             nullableText(r.taskId), nullableText(r.taskName), nullableText(r.subtaskId),
                             nullableText(r.subtaskName), nullableText(r.authorDisplayName),
                             nullableText(r.implementationId), nullableJsonText(content), nullableJsonText(typed)}));
}

// Removes the row outright whether it is live or soft-deleted, since neither statement looks at
// is_deleted.
Status RegionStore::deleteRegion(const Context& ctx, std::string_view roomKey, std::string_view clientId,
                                 std::string_view filePath, std::string_view repoId) const {
  REREV_ASSIGN_OR_RETURN(auto contextPlane, useContextPlane(ctx));
  if (contextPlane) {
    REREV_ASSIGN_OR_RETURN(auto id, requireContextRepoId(ctx, roomKey, repoId, ""));
    return asStatus(db().exec(ctx,
                              "DELETE FROM public.zenk_context_ranges WHERE repo_id = CAST($1 AS uuid) "
                              "AND room_key = $2 AND file_path = $3 AND owner_key = $4 "
                              "AND range_kind = 'region'",
                              {id, roomKey, filePath, clientId}));
  }
  return asStatus(db().exec(
      ctx, forDialect(dialect(), "DELETE FROM regions WHERE room_key = ? AND client_id = ? AND file_path = ?"),
      {roomKey, clientId, filePath}));
}

Result<std::vector<std::string>> RegionStore::deleteClientRegions(const Context& ctx, std::string_view roomKey,
                                                                  std::string_view clientId,
                                                                  std::string_view repoId) const {
  REREV_ASSIGN_OR_RETURN(auto contextPlane, useContextPlane(ctx));
  // The paths have to be read before the delete, as the rows are gone afterwards. liveOnly is
  // false because the delete also removes soft-deleted rows, and their paths belong in the result.
  auto paths = listClientFiles(*this, ctx, contextPlane, roomKey, clientId, repoId, false);
  if (!paths) return paths;
  Result<db::ExecResult> r;
  if (contextPlane) {
    REREV_ASSIGN_OR_RETURN(auto id, requireContextRepoId(ctx, roomKey, repoId, ""));
    r = db().exec(ctx,
                  "DELETE FROM public.zenk_context_ranges WHERE repo_id = CAST($1 AS uuid) "
                  "AND room_key = $2 AND owner_key = $3 AND range_kind = 'region'",
                  {id, roomKey, clientId});
  } else {
    r = db().exec(ctx, forDialect(dialect(), "DELETE FROM regions WHERE room_key = ? AND client_id = ?"),
                  {roomKey, clientId});
  }
  if (!r) return std::unexpected(r.error());
  return paths;
}

// The time of deletion is what pruneOld later compares with its cutoff. The context table records
// it in updated_at, replacing the last write time, while regions has a deleted_at column for it
// and keeps updated_at as it was.
Status RegionStore::markRegionDeleted(const Context& ctx, std::string_view roomKey, std::string_view clientId,
                                      std::string_view filePath, std::string_view repoId) const {
  REREV_ASSIGN_OR_RETURN(auto contextPlane, useContextPlane(ctx));
  if (contextPlane) {
    REREV_ASSIGN_OR_RETURN(auto id, requireContextRepoId(ctx, roomKey, repoId, ""));
    // The time is bound first here, so the key parameters start at $2, unlike in the delete
    // statements.
    return asStatus(db().exec(ctx,
                              "UPDATE public.zenk_context_ranges SET is_deleted = TRUE, updated_at = $1 "
                              "WHERE repo_id = CAST($2 AS uuid) AND room_key = $3 AND file_path = $4 "
                              "AND owner_key = $5 AND range_kind = 'region'",
                              {unixMillis(), id, roomKey, filePath, clientId}));
  }
  return asStatus(
      db().exec(ctx,
                forDialect(dialect(),
                           "UPDATE regions SET is_deleted = 1, deleted_at = ? WHERE room_key = ? AND client_id = ? "
                           "AND file_path = ?"),
                {nowSeconds(), roomKey, clientId, filePath}));
}

Result<std::vector<std::string>> RegionStore::markClientRegionsDeleted(const Context& ctx, std::string_view roomKey,
                                                                       std::string_view clientId,
                                                                       std::string_view repoId) const {
  REREV_ASSIGN_OR_RETURN(auto contextPlane, useContextPlane(ctx));
  // Only files that are live before the update are returned, so repeating the call with no upsert
  // in between gives an empty list.
  auto paths = listClientFiles(*this, ctx, contextPlane, roomKey, clientId, repoId, true);
  if (!paths) return paths;
  Result<db::ExecResult> r;
  if (contextPlane) {
    REREV_ASSIGN_OR_RETURN(auto id, requireContextRepoId(ctx, roomKey, repoId, ""));
    r = db().exec(ctx,
                  "UPDATE public.zenk_context_ranges SET is_deleted = TRUE, updated_at = $1 "
                  "WHERE repo_id = CAST($2 AS uuid) AND room_key = $3 AND owner_key = $4 "
                  "AND range_kind = 'region'",
                  {unixMillis(), id, roomKey, clientId});
  } else {
    r = db().exec(
        ctx,
        forDialect(dialect(), "UPDATE regions SET is_deleted = 1, deleted_at = ? WHERE room_key = ? AND client_id = ?"),
        {nowSeconds(), roomKey, clientId});
  }
  if (!r) return std::unexpected(r.error());
  return paths;
}

// Works across all rooms, repos and clients, and touches soft-deleted rows only. The cutoff is in
// unix seconds, and a row deleted exactly at the cutoff stays.
Status RegionStore::pruneOld(const Context& ctx, double cutoff) const {
  REREV_ASSIGN_OR_RETURN(auto contextPlane, useContextPlane(ctx));
  if (contextPlane) {
    // The stored times are milliseconds, so the cutoff is converted first: 1700000000.25 becomes
    // 1700000000250. updated_at serves as the deletion time because the soft deletes set it.
    return asStatus(db().exec(ctx,
                              "DELETE FROM public.zenk_context_ranges WHERE range_kind = 'region' "
                              "AND is_deleted = TRUE AND updated_at < $1",
                              {secondsToMillis(cutoff)}));
  }
  // The cutoff is compared in seconds, as deleted_at is stored. A row marked deleted without a
  // deleted_at is kept.
  return asStatus(db().exec(
      ctx,
      forDialect(dialect(),
                 "DELETE FROM regions WHERE COALESCE(is_deleted, 0) = 1 AND deleted_at IS NOT NULL AND deleted_at < ?"),
      {cutoff}));
}

}  // namespace rerev::stores
