// Region claims, the search for a conflicting one, and their release.
#include "agent/zenk_claims.h"

#include <nlohmann/json.hpp>

#include "agent/zenk_runtime.h"
#include "common/path.h"
#include "common/propagate.h"
#include "common/text.h"
#include "db/handle.h"
#include "db/identity.h"

namespace rerev::agent {

using dif::chooseNonEmpty;
using dif::nestedMap;
using dif::stringMap;

// Puts line ranges in order, looks for another client's live claim on them, and inserts or deletes
// claim rows. claimRegion orders the lines, then searches, and inserts only when the search comes
// back null. The ownership token it returns is, with the room key, what releaseRegion needs to
// delete the row. A refused claim is a successful result with ok false, while a database failure
// is an error. The start is raised before the end because a low end copies it: 0..0 becomes 1..1,
// and 12..5 becomes 5..12.
void orderClaimLines(int64_t& start, int64_t& end) {
  if (start < 1) start = 1;
  if (end < 1) end = start;
  if (start > end) std::swap(start, end);
}

Result<json::Value> findActiveClaimConflict(const Context& ctx, db::Queryer& q, std::string_view roomKey,
                                            std::string_view filePath, int64_t startLine, int64_t endLine,
                                            std::string_view clientId, int64_t nowMs) {
  // The overlap test negates "ends before us or starts after us", so the order of the last two
  // parameters matters. A claim on 10..20 conflicts with a request for 20..30, since 20 < 20 and
  // 10 > 30 are both false, but not with 21..30. The lines must already be in order, and the
  // client's own claims never match.
  auto row = q.queryRow(ctx,
                        "SELECT ownership_token, client_id, file_path, start_line, end_line, task_id, feature_id"
                        " FROM zenk_region_claims"
                        " WHERE room_key = ? AND file_path = ? AND client_id <> ? AND expires_at >= ?"
                        " AND NOT (end_line < ? OR start_line > ?)"
                        " ORDER BY created_at DESC LIMIT 1",
                        {std::string(roomKey), std::string(filePath), std::string(clientId), nowMs, startLine,
                         endLine});
  if (!row) {
    // Finding no row is the normal free case, so it becomes null; any other error goes to the
    // caller.
    if (row.error().is(ErrorKind::kNoRows)) return json::Value();
    return std::unexpected(row.error());
  }
  json::Value v = json::Value::object();
  v["ownership_token"] = (*row)[0].textOr();
  v["client_id"] = (*row)[1].textOr();
  v["file_path"] = (*row)[2].textOr();
  v["start_line"] = (*row)[3].intOr();
  v["end_line"] = (*row)[4].intOr();
  v["task_id"] = (*row)[5].textOr();
  v["feature_id"] = (*row)[6].textOr();
  return v;
}

Result<json::Value> ZenkRuntime::claimRegion(const Context& ctx, const Object& params) {
  Object room = nestedMap(params, "room");
  std::string filePath = stringMap(params, "filePath");
  std::string implementationSessionId = stringMap(params, "implementationSessionId");
  // Null is neither a claim nor a conflict: it carries no token, and the database has not been
  // opened yet.
  if (room.empty() || filePath.empty() || implementationSessionId.empty()) return json::Value();
  REREV_ASSIGN_OR_RETURN(auto handle, dif_.openZenkDb(ctx, stringMap(params, "repoRoot")));
  db::Database& database = (handle)->db();
  Object session = nestedMap(params, "agentSession");
  int64_t start = dif::intMap(params, "startLine");
  int64_t end = dif::intMap(params, "endLine");
  orderClaimLines(start, end);
  std::string clientId = dif::safeClientId(session, room);
  std::string roomKey = stringMap(room, "roomKey");

  REREV_ASSIGN_OR_RETURN(auto conflict,
                         findActiveClaimConflict(ctx, database, roomKey, filePath, start, end, clientId, nowUnixMs()));
  if (!conflict.is_null()) {
    // The message names the holder and the lines that were asked for, not the lines the holder
    // has. The holder's token stays out of the answer.
    std::string holder = dif::stringOr((conflict)["client_id"], "another_agent");
    json::Value v = json::Value::object();
    v["ok"] = false;
    v["degraded"] = false;
    v["blocker"] = {{"code", "claim_conflict"},
                    {"message", "Region already claimed by " + holder + " for " + filePath + ":" +
                                    std::to_string(start) + "-" + std::to_string(end) + "."}};
    return v;
  }

  // Read again after the search, so the claim's lifetime counts from the insert: with now at
  // 1000000 the claim expires at 1300000, and a search at 1300001 no longer sees it.
  int64_t now = nowUnixMs();
  std::string token = db::identityKey({roomKey, clientId, filePath, start, end, implementationSessionId, now});
  int64_t expires = now + kClaimLifetimeMs;
  // The values follow the column list one by one, so a new column needs its place in both. The
  // branch falls back to the room's when the request names none.
  REREV_RETURN_IF_ERROR(database.exec(
      ctx,
      "INSERT INTO zenk_region_claims(ownership_token, room_key, client_id, agent_id, file_path,"
      " start_line, end_line, task_id, feature_id, feature_branch, implementation_session_id,"
      " created_at, updated_at, expires_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {token, roomKey, clientId, stringMap(session, "agentId"), filePath, start, end, stringMap(params, "taskId"),
       stringMap(params, "featureId"), chooseNonEmpty({stringMap(params, "featureBranch"), stringMap(room, "branch")}),
       implementationSessionId, now, now, expires}));
  json::Value v = json::Value::object();
  v["ok"] = true;
  v["degraded"] = false;
  v["ownershipToken"] = token;
  v["claim"] = {{"source", "local-daemon"}, {"ownershipToken", token}, {"filePath", filePath},
                {"startLine", start},       {"endLine", end},        {"expiresAt", expires}};
  return v;
}

Result<json::Value> ZenkRuntime::releaseRegion(const Context& ctx, const Object& params) {
  Object room = nestedMap(params, "room");
  std::string token = stringMap(params, "ownershipToken");
  if (room.empty() || token.empty()) return json::Value();
  REREV_ASSIGN_OR_RETURN(auto handle, dif_.openZenkDb(ctx, stringMap(params, "repoRoot")));
  REREV_ASSIGN_OR_RETURN(
      auto r, (handle)->db().exec(ctx, "DELETE FROM zenk_region_claims WHERE ownership_token = ? AND room_key = ?",
                                  {token, stringMap(room, "roomKey")}));
  json::Value v = json::Value::object();
  // False when no row had both this token and this room key, for example on a second release; that
  // is not an error.
  v["released"] = r.rowsAffected > 0;
  v["release"] = {{"source", "local-daemon"}, {"ownershipToken", token}};
  return v;
}

}  // namespace rerev::agent
