// The room operation log and the context command queue.
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "common/propagate.h"
#include "db/json_value.h"
#include "stores/loose_values.h"
#include "stores/region_store.h"
#include "stores/sql_helpers.h"

namespace rerev::stores {
namespace {

constexpr int64_t kDefaultOperationLimit = 1000;
// First key of the two-key advisory locks that serialise version assignment per room
// ("rerv"); the second is the hash of the room key.
constexpr int64_t kVersionLockSpace = 0x72657276;

// MAX(version) of a query's single row as the room's latest version (NULL is 0).
Result<int64_t> readMaxVersion(const Result<db::Row>& row) {
  if (!row) return std::unexpected(row.error());
  const db::Value& v = (*row)[0];
  if (v.isNull()) return 0;
  auto n = v.toInt();
  if (!n) return std::unexpected(db::columnReadError(0, "", "the text " + quote(v.textOr()), "an integer"));
  return *n;
}

// The room's next version and its operation in one statement (the version read from
// the rows the statement sees when it starts).
constexpr const char* kInsertNextVersion =
    "INSERT INTO public.revision_log (room_key, version, client_id, file_path, operation_type, operation_data, "
    "timestamp) SELECT $1, COALESCE(MAX(version), 0) + 1, $2, $3, $4, $5, CAST($6 AS double precision) "
    "FROM public.revision_log WHERE room_key = $1 RETURNING version";
constexpr const char* kInsertNextVersionWithRepo =
    "INSERT INTO public.revision_log (room_key, version, client_id, file_path, operation_type, operation_data, "
    "timestamp, repo_id) SELECT $1, COALESCE(MAX(version), 0) + 1, $2, $3, $4, $5, CAST($6 AS double precision), "
    "CAST($7 AS uuid) FROM public.revision_log WHERE room_key = $1 RETURNING version";

}  // namespace

Result<std::optional<int64_t>> RegionStore::appendResolvingRepoId(const Context& ctx, std::string_view roomKey,
                                                                  std::string_view clientId,
                                                                  std::string_view filePath, double timestamp,
                                                                  std::string_view operationType,
                                                                  const std::string& data, std::string_view repoId,
                                                                  std::string_view taskId) const {
  using NotHere = std::optional<int64_t>;
  // Only where the memo knows the function is there and has no id for the room yet.
  if (!memo_ || !resolveRepoIdFunctionPresent()) return NotHere();
  if (memo_->repoId(roomKey, repoId, taskId)) return NotHere();
  // The room's repository and the append under it in one statement, so one wait: a
  // room without a repository appends nothing and answers a NULL id.
  db::Value repo = repoId.empty() ? db::Value() : db::Value(repoId);
  db::Value task = taskId.empty() ? db::Value() : db::Value(taskId);
  auto row = db().queryRow(
      ctx,
      "SELECT r.id, CASE WHEN r.id IS NOT NULL THEN public.zenk_append_context_room_operation(CAST(r.id AS uuid), "
      "$2, $3, $4, $5, CAST($6 AS jsonb), $7) END FROM (SELECT public.resolve_collaboration_repo_id(CAST($1 AS "
      "uuid), $2, $8) AS id OFFSET 0) r",
      {repo, roomKey, clientId, filePath, operationType, data, toMilliseconds(timestamp), task});
  // A failure is not sent again: one whose answer was lost may have been written.
  if (!row) return std::unexpected(row.error());
  std::string id = (*row)[0].textOr();
  if (id.empty()) return NotHere();  // the look-up on its own says that no id resolves
  memo_->rememberRepoId(roomKey, repoId, taskId, id);
  if (repoId.empty()) memo_->rememberRepoId(roomKey, id, taskId, id);
  auto version = (*row)[1].toInt();
  if (!version) return std::unexpected(nullScanError(1, "zenk_append_context_room_operation", "an integer"));
  return NotHere(*version);
}

Result<int64_t> RegionStore::logOperation(const Context& ctx, std::string_view roomKey, std::string_view clientId,
                                          std::string_view filePath, double timestamp,
                                          std::string_view operationType, const json::Value& operationData,
                                          std::string_view repoId) const {
  if (isBlank(roomKey) || isBlank(clientId) || isBlank(filePath) || isBlank(operationType)) {
    return fail("roomKey, clientId, filePath, and operationType are required");
  }
  REREV_ASSIGN_OR_RETURN(auto data, db::encodeJson(operationData));
  REREV_ASSIGN_OR_RETURN(auto contextPlane, useContextPlane(ctx));
  bool contextLog = false;
  if (contextPlane) {
    REREV_ASSIGN_OR_RETURN(auto probe, useContextOperationLog(ctx));
    contextLog = probe;
  }

  std::string contextRepoId;
  if (contextPlane) {
    std::string taskId = stringValue(member(operationData, "taskId"));
    if (contextLog) {
      REREV_ASSIGN_OR_RETURN(auto appended,
                             appendResolvingRepoId(ctx, roomKey, clientId, filePath, timestamp, operationType, data,
                                                   repoId, taskId));
      if (appended) return *appended;
    }
    REREV_ASSIGN_OR_RETURN(auto id, requireContextRepoId(ctx, roomKey, repoId, taskId));
    contextRepoId = std::move(id);
  }

  if (contextLog) {
    REREV_ASSIGN_OR_RETURN(
        auto row,
        db().queryRow(
            ctx,
            "SELECT public.zenk_append_context_room_operation(CAST($1 AS uuid), $2, $3, $4, $5, CAST($6 AS jsonb), $7)",
            {contextRepoId, roomKey, clientId, filePath, operationType, data, toMilliseconds(timestamp)}));
    auto version = (row)[0].toInt();
    if (!version) return std::unexpected(nullScanError(0, "zenk_append_context_room_operation", "an integer"));
    return *version;
  }

  // The version is read from the table the row goes to, and the read and the insert
  // happen in one transaction that excludes other writers of the room: on SQLite the
  // write lock of BEGIN IMMEDIATE (the one of writeAtomically when the store is in it),
  // on PostgreSQL an advisory lock on the room.
  const bool postgres = dialect() == db::Dialect::kPostgres;
  if (postgres) {
    // The lock, then the insert of the room's next version, sent together: one round
    // trip, in one transaction that holds the lock until it ends. The insert is a
    // statement of its own, so it reads the room's versions after the lock is held.
    db::Params values = {roomKey, clientId, filePath, operationType, data, timestamp};
    if (contextPlane) values.emplace_back(contextRepoId);
    std::vector<db::Statement> statements = {
        {"SELECT pg_advisory_xact_lock(CAST($1 AS integer), hashtext($2))", {kVersionLockSpace, roomKey}},
        {contextPlane ? kInsertNextVersionWithRepo : kInsertNextVersion, std::move(values)},
    };
    REREV_ASSIGN_OR_RETURN(auto answers, db().queryAll(ctx, statements));
    if (answers.size() != 2 || answers[1].empty()) return fail(db::kNoRowsText, ErrorKind::kNoRows);
    auto version = answers[1][0][0].toInt();
    if (!version) return std::unexpected(nullScanError(0, "version", "an integer"));
    return *version;
  }
  int64_t version = 0;
  auto append = [&](db::Queryer& tx) -> Status {
    REREV_ASSIGN_OR_RETURN(
        auto latest,
        readMaxVersion(tx.queryRow(ctx, "SELECT MAX(version) FROM revision_log WHERE room_key = ?", {roomKey})));
    version = latest + 1;
    REREV_RETURN_IF_ERROR(tx.exec(ctx,
                                  "INSERT INTO revision_log(room_key, version, client_id, file_path, operation_type, "
                                  "operation_data, timestamp) VALUES (?, ?, ?, ?, ?, ?, ?)",
                                  {roomKey, version, clientId, filePath, operationType, data, timestamp}));
    return ok();
  };
  Status st = tx_ != nullptr ? append(*tx_) : handle_->db().transact(ctx, [&](db::Tx& tx) { return append(tx); });
  if (!st) return std::unexpected(st.error());
  return version;
}

Result<int64_t> RegionStore::getLatestVersion(const Context& ctx, std::string_view roomKey) const {
  if (dialect() == db::Dialect::kSqlite) {
    return readMaxVersion(db().queryRow(ctx, "SELECT MAX(version) FROM revision_log WHERE room_key = ?", {roomKey}));
  }
  REREV_ASSIGN_OR_RETURN(auto contextLog, useContextOperationLog(ctx));
  const char* sql = contextLog
                        ? "SELECT MAX(latest_version) FROM public.zenk_context_room_heads WHERE room_key = $1"
                        : "SELECT MAX(version) FROM public.revision_log WHERE room_key = $1";
  return readMaxVersion(db().queryRow(ctx, sql, {roomKey}));
}

Result<int64_t> RegionStore::nextRoomVersion(const Context& ctx, std::string_view roomKey) const {
  auto latest = getLatestVersion(ctx, roomKey);
  if (!latest) return latest;
  return *latest + 1;
}

Result<std::vector<OperationRecord>> RegionStore::getOperationsSince(const Context& ctx, std::string_view roomKey,
                                                                     int64_t sinceVersion, int64_t limit) const {
  if (limit <= 0) limit = kDefaultOperationLimit;
  const char* sql =
      "SELECT version, client_id, file_path, operation_type, operation_data, timestamp FROM revision_log "
      "WHERE room_key = ? AND version > ? ORDER BY version ASC LIMIT ?";
  if (dialect() == db::Dialect::kPostgres) {
    REREV_ASSIGN_OR_RETURN(auto contextLog, useContextOperationLog(ctx));
    sql = contextLog ? "SELECT version, client_id, file_path, operation_type, operation_data, created_at "
                        "FROM public.zenk_context_room_operations WHERE room_key = $1 AND version > $2 "
                        "ORDER BY version ASC LIMIT $3"
                      : "SELECT version, client_id, file_path, operation_type, operation_data, timestamp "
                        "FROM public.revision_log WHERE room_key = $1 AND version > $2 "
                        "ORDER BY version ASC LIMIT $3";
  }
  REREV_ASSIGN_OR_RETURN(auto rows, db().query(ctx, sql, {roomKey, sinceVersion, limit}));
  static constexpr const char* kColumns[] = {"version", "client_id", "file_path", "operation_type"};
  std::vector<OperationRecord> out;
  out.reserve(rows.size());
  for (const db::Row& row : rows) {
    OperationRecord op;
    auto version = row[0].toInt();
    if (!version) return std::unexpected(nullScanError(0, kColumns[0], "an integer"));
    op.version = *version;
    for (int i = 1; i <= 3; ++i) {
      auto text = row[i].toText();
      if (!text) return std::unexpected(nullScanError(i, kColumns[i], "a text"));
      (i == 1 ? op.clientId : i == 2 ? op.filePath : op.operationType) = std::move(*text);
    }
    if (auto data = db::decodeJsonValue(row[4]); data && data->is_object()) op.operationData = std::move(*data);
    op.timestamp = secondsToMillis(row[5].doubleOr());
    out.push_back(std::move(op));
  }
  return out;
}

Result<std::optional<int64_t>> RegionStore::enqueueContextCommand(
    const Context& ctx, std::string_view commandType, std::string_view roomKey, std::string_view clientId,
    std::string_view commandKey, const json::Value& payload, std::optional<int64_t> version, std::string_view repoId,
    std::string_view taskId, std::optional<int64_t> extra) const {
  REREV_ASSIGN_OR_RETURN(auto contextPlane, useContextPlane(ctx));
  if (!contextPlane) return std::optional<int64_t>();
  REREV_ASSIGN_OR_RETURN(auto id, requireContextRepoId(ctx, roomKey, repoId, taskId));
  REREV_ASSIGN_OR_RETURN(auto text, db::encodeJson(payload));
  REREV_ASSIGN_OR_RETURN(
      auto row,
      db().queryRow(
          ctx,
          "SELECT public.zenk_enqueue_context_command(CAST($1 AS uuid), $2, $3, CAST($4 AS jsonb), $5, $6, $7, $8)",
          {id, roomKey, commandType, text, clientId, commandKey, db::Value(version), db::Value(extra)}));
  const db::Value& v = (row)[0];
  if (v.isNull()) return std::optional<int64_t>();
  auto n = v.toInt();
  if (!n) return std::unexpected(db::columnReadError(0, "", "the text " + quote(v.textOr()), "an integer"));
  return std::optional<int64_t>(*n);
}

}  // namespace rerev::stores
