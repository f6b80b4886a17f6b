/*
 * Saves reports of two clients clashing on a file, lists them and marks them resolved, with
 * separate SQL and a separate row reader for PostgreSQL and SQLite. `open` must come first: it
 * gets the region store whose handle and dialect the other methods use, and on SQLite makes the
 * table they need. A report is flattened to columns, plus a JSON `details` object on PostgreSQL,
 * and the matching reader rebuilds the record from column positions. The id handed out when a
 * conflict is tracked is the one that resolving it later looks for. Times are held in milliseconds
 * on PostgreSQL and in seconds on SQLite, and callers get seconds from both.
 */
#include "stores/realtime_conflict_store.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/propagate.h"
#include "common/text.h"
#include "db/identity.h"
#include "db/json_column.h"
#include "db/json_value.h"
#include "stores/column_scan.h"
#include "stores/loose_values.h"
#include "stores/sql_helpers.h"

namespace rerev::stores {
namespace {

// Nothing else in the system creates this table, and a fresh database file must work,
// so the store makes it itself. `resolved` reads as an integer (0 unless set) on every row.
constexpr const char* kCreateSqliteTable =
    "CREATE TABLE IF NOT EXISTS realtime_conflicts ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "room_key TEXT NOT NULL, "
    "file_path TEXT NOT NULL, "
    "client_id_1 TEXT NOT NULL, "
    "client_id_2 TEXT NOT NULL, "
    "github_username_1 TEXT, "
    "github_username_2 TEXT, "
    "identity_key_1 TEXT, "
    "identity_key_2 TEXT, "
    "github_authenticated_1 INTEGER NOT NULL DEFAULT 0, "
    "github_authenticated_2 INTEGER NOT NULL DEFAULT 0, "
    "auth_provider_1 TEXT, "
    "auth_provider_2 TEXT, "
    "auth_state_1 TEXT, "
    "auth_state_2 TEXT, "
    "symbol TEXT, "
    "line_range_1_json TEXT, "
    "line_range_2_json TEXT, "
    "timestamp REAL NOT NULL, "
    "resolved INTEGER NOT NULL DEFAULT 0, "
    "resolved_at REAL)";

json::Value jsonTextOrNull(std::string_view s) {
  if (isBlank(s)) return nullptr;
  return json::Value(std::string(s));
}

// No list becomes JSON null and an empty list becomes [], but `lineRangesMember` turns both into
// an empty vector, so the difference does not survive a read. A single range 3 to 7 is written as
// [{"start":3,"end":7}].
json::Value lineRangesJson(const std::optional<std::vector<LineRange>>& ranges) {
  if (!ranges) return nullptr;
  json::Value out = json::Value::array();
  for (const LineRange& r : *ranges) out.push_back(json::Value{{"start", r.start}, {"end", r.end}});
  return out;
}

// ---- reading `details` members (PostgreSQL) ----

bool boolMember(const json::Value& obj, const char* key) {
  // Flags are read loosely: true, 1, 0.5, "1" and "true" count as set, while a missing member,
  // null, 0, "yes", an array or an object counts as not set.
  const json::Value* v = member(obj, key);
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  // `is_number_integer` also holds for unsigned values, so the unsigned test goes first to read
  // those in their own type.
  if (v->is_number_unsigned()) return v->get<uint64_t>() != 0;
  if (v->is_number_integer()) return v->get<int64_t>() != 0;
  if (v->is_number_float()) return v->get<double>() != 0;
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    return equalFold(s, "true") || s == "1";
  }
  return false;
}

// All or nothing: one unusable element gives an empty list rather than a shortened one, so a
// caller never sees part of the stored ranges.
std::vector<LineRange> lineRangesMember(const json::Value& obj, const char* key) {
  const json::Value* v = member(obj, key);
  if (v == nullptr || !v->is_array()) return {};
  std::vector<LineRange> out;
  for (const json::Value& item : *v) {
    if (!item.is_object() && !item.is_null()) return {};
  }
  // A failed conversion may already have filled part of `out`, so a fresh empty list is returned
  // instead.
  if (!json::fromValue(*v, out)) return {};
  return out;
}

// Positions 0 to 10 follow the PostgreSQL SELECT in `getRealtimeConflicts`; moving a column there
// means renumbering here. The fields read with REREV_ASSIGN_OR_RETURN can fail the row, whereas
// problems inside `details` only leave its members at their fallback values.
Result<RealtimeConflict> readPostgresRow(const db::Row& row) {
  RealtimeConflict c;
  REREV_ASSIGN_OR_RETURN(auto room, scan::text(row, 0));
  REREV_ASSIGN_OR_RETURN(auto file, scan::text(row, 1));
  REREV_ASSIGN_OR_RETURN(auto client1, scan::text(row, 2));
  REREV_ASSIGN_OR_RETURN(auto client2, scan::text(row, 3));
  REREV_ASSIGN_OR_RETURN(auto created, scan::optionalNumber(row, 8));
  REREV_ASSIGN_OR_RETURN(auto resolvedAt, scan::optionalNumber(row, 10));

  // Starting from an empty object means that unparsable or non-object `details` behaves as if
  // every member were absent, and the conflict is still listed.
  json::Value details = json::Value::object();
  if (auto parsed = db::parseJsonColumn(row[7]); parsed && parsed->is_object()) details = std::move(*parsed);

  // The id comes from `details`, not from a column, and it is the same member that
  // `resolveRealtimeConflict` compares with.
  c.id = intValue(member(details, "legacyId"));
  c.roomKey = std::move(room);
  c.filePath = std::move(file);
  c.clientId1 = std::move(client1);
  c.clientId2 = std::move(client2);
  c.githubUsername1 = scan::textOrEmpty(row, 4);
  c.githubUsername2 = scan::textOrEmpty(row, 5);
  c.symbol = scan::textOrEmpty(row, 6);
  c.identityKey1 = stringValue(member(details, "identityKey1"));
  c.identityKey2 = stringValue(member(details, "identityKey2"));
  c.authProvider1 = stringValue(member(details, "authProvider1"));
  c.authProvider2 = stringValue(member(details, "authProvider2"));
  c.authState1 = stringValue(member(details, "authState1"));
  c.authState2 = stringValue(member(details, "authState2"));
  c.githubAuthenticated1 = boolMember(details, "githubAuthenticated1");
  c.githubAuthenticated2 = boolMember(details, "githubAuthenticated2");
  c.lineRange1 = lineRangesMember(details, "lineRange1");
  c.lineRange2 = lineRangesMember(details, "lineRange2");
  // Milliseconds to seconds with the fraction kept: 1700000000500 becomes 1700000000.5. A NULL
  // created_at gives 0.
  c.timestamp = created.value_or(0) / 1000.0;
  // Any status other than "resolved" reads as unresolved, a NULL one included.
  c.resolved = scan::textOrEmpty(row, 9) == "resolved";
  if (resolvedAt) c.resolvedAt = *resolvedAt / 1000.0;
  return c;
}

// NULL and undecodable text both give an empty list, so a damaged range column does not stop the
// conflict from being read.
std::vector<LineRange> sqliteLineRanges(const db::Value& column) {
  std::optional<std::vector<LineRange>> out;
  if (!db::decodeJsonColumn(column, out) || !out) return {};
  return std::move(*out);
}

// Positions 0 to 20 follow the SQLite SELECT in `getRealtimeConflicts` and must change together
// with it. No time is divided here, because this table already holds seconds.
Result<RealtimeConflict> readSqliteRow(const db::Row& row) {
  RealtimeConflict c;
  REREV_ASSIGN_OR_RETURN(auto id, scan::integer(row, 0));
  REREV_ASSIGN_OR_RETURN(auto room, scan::text(row, 1));
  REREV_ASSIGN_OR_RETURN(auto file, scan::text(row, 2));
  REREV_ASSIGN_OR_RETURN(auto client1, scan::text(row, 3));
  REREV_ASSIGN_OR_RETURN(auto client2, scan::text(row, 4));
  REREV_ASSIGN_OR_RETURN(auto auth1, scan::integer(row, 9));
  REREV_ASSIGN_OR_RETURN(auto auth2, scan::integer(row, 10));
  REREV_ASSIGN_OR_RETURN(auto timestamp, scan::number(row, 18));
  REREV_ASSIGN_OR_RETURN(auto resolved, scan::integer(row, 19));
  REREV_ASSIGN_OR_RETURN(auto resolvedAt, scan::optionalNumber(row, 20));

  c.id = id;
  c.roomKey = std::move(room);
  c.filePath = std::move(file);
  c.clientId1 = std::move(client1);
  c.clientId2 = std::move(client2);
  c.githubUsername1 = scan::textOrEmpty(row, 5);
  c.githubUsername2 = scan::textOrEmpty(row, 6);
  c.identityKey1 = scan::textOrEmpty(row, 7);
  c.identityKey2 = scan::textOrEmpty(row, 8);
  c.githubAuthenticated1 = auth1 != 0;
  c.githubAuthenticated2 = auth2 != 0;
  c.authProvider1 = scan::textOrEmpty(row, 11);
  c.authProvider2 = scan::textOrEmpty(row, 12);
  c.authState1 = scan::textOrEmpty(row, 13);
  c.authState2 = scan::textOrEmpty(row, 14);
  c.symbol = scan::textOrEmpty(row, 15);
  c.lineRange1 = sqliteLineRanges(row[16]);
  c.lineRange2 = sqliteLineRanges(row[17]);
  c.timestamp = timestamp;
  c.resolved = resolved != 0;
  c.resolvedAt = resolvedAt;
  return c;
}

// A line list's column value on SQLite: NULL for blank, "null" and "[]". Encoded as
// records, so each range keeps its members in declared order ({"start","end"}).
Result<db::Value> sqliteLineRangeText(const std::optional<std::vector<LineRange>>& ranges) {
  REREV_ASSIGN_OR_RETURN(auto text, json::toText(ranges));
  if (isBlank(text) || text == "null" || text == "[]") return db::Value();
  return db::Value(std::move(text));
}

}  // namespace

Result<RealtimeConflictStore> RealtimeConflictStore::open(const Context& ctx, std::string_view databaseUrl) {
  REREV_ASSIGN_OR_RETURN(auto regions, RegionStore::open(ctx, databaseUrl));
  RealtimeConflictStore store(regions);
  // On PostgreSQL nothing is created for conflicts, so `public.zenk_context_conflicts` has to
  // exist before the other methods are called.
  if (!store.postgres()) {
    // Like the region tables: created outside the request's deadline.
    REREV_RETURN_IF_ERROR(store.handle().setUpOnce("realtime conflict store", [&]() -> Status {
      REREV_RETURN_IF_ERROR(
          store.handle().db().exec(Context::background(), kCreateSqliteTable));  // set up once for every later call
      return ok();
    }));
  }
  return store;
}

// On PostgreSQL the id is computed from the report before the write; on SQLite it is known only
// after the insert. Both branches store the server's clock reading, not a time from the caller.
Result<int64_t> RealtimeConflictStore::trackRealtimeConflict(const Context& ctx,
                                                             const RealtimeConflictRecord& c) const {
  const int64_t now = unixMillis();
  if (postgres()) {
    // `getRealtimeConflicts` resolves the repository with the same call, which is what lets a
    // filtered read find the rows written here.
    std::string repoId = regions_.resolveRepoId(ctx, c.roomKey, c.repoId, "");
    std::string conflictKey = db::identityKey({c.filePath, c.clientId1, c.clientId2, c.symbol});
    // The repository is not among the inputs, so rows of two repositories with equal room and
    // conflict keys share an id, and resolving that id updates both.
    int64_t id = db::legacyId({"realtime", c.roomKey, conflictKey});
    // These member names are a stored format: `readPostgresRow` looks them up by the same
    // spelling, and `resolveRealtimeConflict` names legacyId inside its SQL. Renaming one makes
    // existing rows read as if it were absent.
    json::Value details = {
        {"legacyId", id},
        {"lineRange1", lineRangesJson(c.lineRange1)},
        {"lineRange2", lineRangesJson(c.lineRange2)},
        {"identityKey1", jsonTextOrNull(c.identityKey1)},
        {"identityKey2", jsonTextOrNull(c.identityKey2)},
        {"authProvider1", jsonTextOrNull(c.authProvider1)},
        {"authProvider2", jsonTextOrNull(c.authProvider2)},
        {"authState1", jsonTextOrNull(c.authState1)},
        {"authState2", jsonTextOrNull(c.authState2)},
        {"githubAuthenticated1", c.githubAuthenticated1},
        {"githubAuthenticated2", c.githubAuthenticated2},
    };
    REREV_ASSIGN_OR_RETURN(auto detailsText, db::encodeJson(details));
    // The update leaves created_at and conflict_count alone. A conflict reported at 1000, resolved
    // at 2000 and reported again at 3000 ends with created_at 1000, updated_at 3000, status open
    // and no resolved_at, so it keeps its old place in the newest-first list.
    REREV_RETURN_IF_ERROR(handle().db().exec(
        ctx,
        "INSERT INTO public.zenk_context_conflicts (repo_id, room_key, conflict_kind, conflict_key, file_path, "
        "conflict_count, symbol, primary_client_id, secondary_client_id, primary_actor, secondary_actor, "
        "resolution_method, resolved_by_driver, status, details, created_at, updated_at) "
        "VALUES (CAST($1 AS uuid), $2, 'realtime', $3, $4, 1, $5, $6, $7, $8, $9, NULL, FALSE, 'open', "
        "CAST($10 AS jsonb), $11, $12) "
        "ON CONFLICT (repo_id, room_key, conflict_kind, conflict_key) DO UPDATE SET "
        "symbol = EXCLUDED.symbol, primary_client_id = EXCLUDED.primary_client_id, "
        "secondary_client_id = EXCLUDED.secondary_client_id, primary_actor = EXCLUDED.primary_actor, "
        "secondary_actor = EXCLUDED.secondary_actor, details = EXCLUDED.details, "
        "updated_at = EXCLUDED.updated_at, status = 'open', resolved_at = NULL",
        {repoId, c.roomKey, conflictKey, c.filePath, nullableText(c.symbol), c.clientId1, c.clientId2,
         nullableText(c.githubUsername1), nullableText(c.githubUsername2), detailsText, now, now}));
    return id;
  }

  // Both range texts are made before the insert, so an encoding failure writes no row.
  REREV_ASSIGN_OR_RETURN(auto range1, sqliteLineRangeText(c.lineRange1));
  REREV_ASSIGN_OR_RETURN(auto range2, sqliteLineRangeText(c.lineRange2));
  // `resolved` and `resolved_at` are left out, so a new row starts with 0 and NULL. The values are
  // bound by position and must stay in the order of the column list.
  REREV_ASSIGN_OR_RETURN(
      auto r,
      handle().db().exec(
          ctx,
          "INSERT INTO realtime_conflicts (room_key, file_path, client_id_1, client_id_2, github_username_1, "
          "github_username_2, identity_key_1, identity_key_2, github_authenticated_1, github_authenticated_2, "
          "auth_provider_1, auth_provider_2, auth_state_1, auth_state_2, symbol, line_range_1_json, "
          "line_range_2_json, timestamp) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {c.roomKey, c.filePath, c.clientId1, c.clientId2, nullableText(c.githubUsername1),
           nullableText(c.githubUsername2), nullableText(c.identityKey1), nullableText(c.identityKey2),
           int64_t{c.githubAuthenticated1 ? 1 : 0}, int64_t{c.githubAuthenticated2 ? 1 : 0},
           nullableText(c.authProvider1), nullableText(c.authProvider2), nullableText(c.authState1),
           nullableText(c.authState2), nullableText(c.symbol), range1, range2, static_cast<double>(now) / 1000.0}));
  return r.lastInsertId;
}

Result<std::vector<RealtimeConflict>> RealtimeConflictStore::getRealtimeConflicts(
    const Context& ctx, std::string_view repoId, std::string_view roomKey, std::string_view filePath,
    std::optional<bool> resolved, int64_t limit) const {
  // A negative LIMIT means no limit to SQLite and is an error in PostgreSQL, so such values are
  // replaced before either query is built.
  if (limit < 1) limit = 100;
  std::vector<std::string> clauses;
  db::Params params;
  std::string sql;
  if (postgres()) {
    // Appends a value and returns the new count, which is exactly its 1-based $n number. With
    // room, file and `resolved` all given, the repository is $1, the room $2, the file $3, the
    // status $4 and the limit $5; with `resolved` alone, the status is $1 and the limit $2.
    auto next = [&](db::Value v) {
      params.push_back(std::move(v));
      return params.size();
    };
    // Always present, so the WHERE below is never left without a condition.
    clauses.push_back("conflict_kind = 'realtime'");
    // `repoId` is used only together with a room key; without one, conflicts of all repositories
    // are searched.
    if (!isBlank(roomKey)) {
      std::string resolvedRepo = regions_.resolveRepoId(ctx, roomKey, repoId, "");
      clauses.push_back(fmt::format("repo_id = CAST(${} AS uuid)", next(resolvedRepo)));
      clauses.push_back(fmt::format("room_key = ${}", next(roomKey)));
    }
    if (!isBlank(filePath)) clauses.push_back(fmt::format("file_path = ${}", next(filePath)));
    // A row with some third status matches neither filter value; it appears only when `resolved`
    // is unset, and then reads as unresolved.
    if (resolved) clauses.push_back(fmt::format("status = ${}", next(*resolved ? "resolved" : "open")));
    size_t limitIndex = next(limit);
    sql = fmt::format(
        "SELECT room_key, file_path, primary_client_id, secondary_client_id, primary_actor, secondary_actor, "
        "symbol, details, created_at, status, resolved_at FROM public.zenk_context_conflicts WHERE {} "
        "ORDER BY created_at DESC LIMIT ${}",
        join(clauses, " AND "), limitIndex);
  } else {
    // Only an empty key drops the filter here; a key made of spaces is compared as it stands,
    // whereas the PostgreSQL branch ignores it. The same goes for the file path.
    if (!roomKey.empty()) {
      clauses.push_back("room_key = ?");
      params.emplace_back(roomKey);
    }
    if (!filePath.empty()) {
      clauses.push_back("file_path = ?");
      params.emplace_back(filePath);
    }
    if (resolved) {
      clauses.push_back("resolved = ?");
      params.emplace_back(int64_t{*resolved ? 1 : 0});
    }
    sql =
        "SELECT id, room_key, file_path, client_id_1, client_id_2, github_username_1, github_username_2, "
        "identity_key_1, identity_key_2, github_authenticated_1, github_authenticated_2, auth_provider_1, "
        "auth_provider_2, auth_state_1, auth_state_2, symbol, line_range_1_json, line_range_2_json, timestamp, "
        "resolved, resolved_at FROM realtime_conflicts";
    if (!clauses.empty()) sql += " WHERE " + join(clauses, " AND ");
    sql += " ORDER BY timestamp DESC LIMIT ?";
    // The placeholders carry no numbers, so the limit must be added last, after the filter values,
    // to meet the final "?".
    params.emplace_back(limit);
  }

  REREV_ASSIGN_OR_RETURN(auto rows, handle().db().query(ctx, sql, params));
  std::vector<RealtimeConflict> out;
  out.reserve(rows.size());
  for (const db::Row& row : rows) {
    // One unreadable row fails the whole call; no partial list is returned.
    REREV_ASSIGN_OR_RETURN(auto c, postgres() ? readPostgresRow(row) : readSqliteRow(row));
    out.push_back(std::move(c));
  }
  return out;
}

// Neither statement checks the current state, so resolving a conflict a second time moves its
// resolved_at to the later moment.
Status RealtimeConflictStore::resolveRealtimeConflict(const Context& ctx, int64_t conflictId) const {
  const int64_t now = unixMillis();
  Result<db::ExecResult> r;
  if (postgres()) {
    // Only a stored id equal to the asked one matches: a row without a legacyId (or
    // with one that is not this number) is never resolved by accident, whatever id is
    // asked, 0 included. The text comparison cannot fail on rows of other formats.
    r = handle().db().exec(ctx,
                           "UPDATE public.zenk_context_conflicts SET status = 'resolved', resolved_at = $1, "
                           "updated_at = $1 WHERE conflict_kind = 'realtime' AND "
                           "(details ->> 'legacyId') = CAST($2 AS text)",
                           {now, std::to_string(conflictId)});
  } else {
    // Stored in seconds, as `readSqliteRow` passes the value on without converting it.
    r = handle().db().exec(ctx, "UPDATE realtime_conflicts SET resolved = 1, resolved_at = ? WHERE id = ?",
                           {static_cast<double>(now) / 1000.0, conflictId});
  }
  if (!r) return std::unexpected(r.error());
  return ok();
}

}  // namespace rerev::stores
