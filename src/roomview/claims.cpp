/*
 * Reads a room's unexpired claims, oldest first, from one of two tables and returns them as one
 * list. The room key is parsed and its repo looked up first, because that id decides whether
 * public.zenk_context_claims can be queried; otherwise region_claims is tried. The tables keep
 * time in different units, so the choice of table also fixes the expiry bound and the conversion
 * of the rows.
 */
#include "common/propagate.h"
#include "roomview/room_reads.h"
#include "roomview/source_rooms.h"

namespace rerev::roomview {

rerev::Result<RoomClaims> loadRoomClaims(const Context& ctx, const db::Handle& handle, const std::string& roomKey,
                                         const std::string& excludeClient, int64_t nowMs) {
  const bool pg = handle.dialect() == db::Dialect::kPostgres;
  auto parsed = parseRoomKey(roomKey);
  // A lookup that fails (the server is gone, the call's deadline passed) is no "this
  // database keeps no claims": the view fails rather than answer none.
  REREV_ASSIGN_OR_RETURN(const std::string repoId, lookupRepoId(ctx, handle, parsed.author, parsed.repo));
  // Expiry in region_claims is compared in whole seconds: 1700000000999 ms gives 1700000000, so a
  // claim expiring at 1700000001 is still returned.
  const int64_t nowSeconds = nowMs / 1000;

  std::string sql;
  db::Params params;
  bool storedInMillis = false;
  bool contextTable = false;
  if (!repoId.empty()) {
    REREV_ASSIGN_OR_RETURN(contextTable, db::tableExists(ctx, handle, "public.zenk_context_claims"));
  }
  // Once this table exists it settles the choice, even when it holds no row for the room; the two
  // tables are not merged.
  if (contextTable) {
    storedInMillis = true;
    sql =
        "SELECT id, claimant_id, file_path, start_line, end_line, task_id, expires_at, created_at"
        " FROM public.zenk_context_claims WHERE repo_id = CAST($1 AS uuid) AND room_key = $2"
        " AND claim_kind = 'region' AND status = 'active' AND (expires_at IS NULL OR expires_at > $3)"
        " ORDER BY created_at ASC";
    params = {repoId, roomKey, nowMs};
  } else {
    REREV_ASSIGN_OR_RETURN(const bool legacy, db::tableExists(ctx, handle, "region_claims"));
    // With neither table usable the result goes back without supported being set, unlike that of a
    // room that merely has no claims.
    if (!legacy) return RoomClaims{};
    sql = std::string(
              "SELECT id, client_id, file_path, start_line, end_line, task_id, expires_at, created_at"
              " FROM region_claims WHERE room_key = ") +
          (pg ? "$1 AND expires_at > $2" : "? AND expires_at > ?") + " ORDER BY created_at ASC";
    params = {roomKey, nowSeconds};
  }

  REREV_ASSIGN_OR_RETURN(auto rows, handle.db().query(ctx, sql, params));
  RoomClaims out;
  out.supported = true;
  for (const auto& row : rows) {
    Claim c;
    c.clientId = row[1].textOr();
    if (!excludeClient.empty() && c.clientId == excludeClient) continue;
    c.id = row[0].intOr();
    c.filePath = row[2].textOr();
    c.startLine = row[3].intOr();
    c.endLine = row[4].intOr();
    c.taskId = row[5].textOr();
    if (storedInMillis) {
      // Milliseconds become fractional seconds: 1500 gives 1.5.
      c.expiresAt = row[6].doubleOr() / 1000.0;
      c.createdAt = row[7].doubleOr() / 1000.0;
    } else {
      c.expiresAt = row[6].doubleOr();
      c.createdAt = row[7].doubleOr();
    }
    out.claims.push_back(std::move(c));
  }
  return out;
}

}  // namespace rerev::roomview
