/*
 * Keeps one row of marker ranges per user, repo and file, and lists, replaces, deletes or prunes
 * those rows. Each operation makes sure the schema is there and then runs a single statement,
 * chosen between a PostgreSQL and a SQLite form. PostgreSQL stores the time as a timestamp and
 * SQLite as integer milliseconds, but callers see unix milliseconds either way. Lists are stored
 * as JSON text, encoded on the way in and decoded by readRow on the way out.
 */
#include "stores/user_marker_store.h"

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/propagate.h"
#include "common/text.h"
#include "stores/column_scan.h"
#include "stores/json_lists.h"
#include "stores/loose_values.h"
#include "stores/sql_helpers.h"

namespace rerev::stores {
namespace {

// The primary key is also the conflict target of the upsert, so the two must name the same
// columns. ranges_json is NOT NULL because an unset list arrives as the JSON text null, not as SQL
// NULL. A column added here does not reach a database where the table already exists.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS user_marker_ranges ("
    "user_id TEXT NOT NULL, "
    "repo_id TEXT NOT NULL, "
    "file_path TEXT NOT NULL, "
    "baseline_commit TEXT, "
    "source_branch TEXT, "
    "ranges_json TEXT NOT NULL, "
    "ranges_with_types_json TEXT, "
    "content_hash TEXT, "
    "updated_at_ms INTEGER NOT NULL, "
    "PRIMARY KEY (user_id, repo_id, file_path))";

constexpr const char* kCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_user_marker_ranges_user_repo ON user_marker_ranges (user_id, repo_id)";

// Reads by position, so both SELECT forms in listUserMarkers must keep this column order. A path
// or time that cannot be read fails the row; the other columns fall back to empty or unset values.
Result<UserMarkerRow> readRow(const db::Row& row) {
  UserMarkerRow out;
  REREV_ASSIGN_OR_RETURN(auto path, scan::text(row, 0));
  out.filePath = std::move(path);
  out.baselineCommit = scan::textOrEmpty(row, 1);
  out.sourceBranch = scan::textOrEmpty(row, 2);
  out.contentHash = scan::textOrEmpty(row, 5);
  REREV_ASSIGN_OR_RETURN(auto ms, scan::integer(row, 6));
  out.updatedAtMs = ms;
  if (auto ranges = jsonlist::decodeObjects(row[3])) out.ranges = std::move(*ranges);
  // The first test asks whether the text decoded, the second whether it held a list at all. If
  // either fails, the typed ranges stay empty and the row is still returned.
  if (auto typed = jsonlist::decodeObjects(row[4]); typed && *typed) {
    out.rangesWithTypes = std::move(**typed);
    sortRangeTypes(out.rangesWithTypes);
  }
  return out;
}

}  // namespace

// On PostgreSQL nothing is created, so the table has to exist already. Elsewhere the table must
// come before its index, and a failure in either is returned to the operation that called this.
Status UserMarkerStore::ensureUserMarkerSchema(const Context& ctx) const {
  if (postgres()) return ok();
  return handle_->setUpOnce("user marker store", [&]() -> Status {
    REREV_RETURN_IF_ERROR(handle_->db().exec(ctx, kCreateTable));
    REREV_RETURN_IF_ERROR(handle_->db().exec(ctx, kCreateIndex));
    return ok();
  });
}

Status UserMarkerStore::upsertUserMarker(const Context& ctx, const UserMarkerRecord& record) const {
  if (isBlank(record.userId)) return fail("userId is required");
  if (isBlank(record.repoId)) return fail("repoId is required");
  if (isBlank(record.filePath)) return fail("filePath is required");
  // Both lists are encoded before any database work, so one that cannot be encoded leaves the
  // stored row unchanged.
  REREV_ASSIGN_OR_RETURN(auto rangesText, jsonlist::encode(record.ranges));
  REREV_ASSIGN_OR_RETURN(auto typedText, jsonlist::encode(record.rangesWithTypes));
  REREV_RETURN_IF_ERROR(ensureUserMarkerSchema(ctx));

  // The typed column may be NULL, so a blank or null text is stored that way; rangesText is bound
  // as it is because its column may not.
  db::Value typed = (isBlank(typedText) || typedText == "null") ? db::Value() : db::Value(typedText);
  // These eight values are shared by both statements and must stay in the order of $1 to $8 and of
  // the first eight question marks.
  db::Params params{record.userId,
                    record.repoId,
                    record.filePath,
                    nullableText(record.baselineCommit),
                    nullableText(record.sourceBranch),
                    rangesText,
                    typed,
                    nullableText(record.contentHash)};
  const char* sql;
  if (postgres()) {
    // The time comes from the database server through now(), so this form takes no ninth
    // parameter.
    sql =
        "INSERT INTO public.user_marker_ranges (user_id, repo_id, file_path, baseline_commit, source_branch, "
        "ranges_json, ranges_with_types_json, content_hash, updated_at) "
        "VALUES ($1, CAST($2 AS uuid), $3, $4, $5, $6, $7, $8, now()) "
        "ON CONFLICT (user_id, repo_id, file_path) DO UPDATE SET "
        "baseline_commit = EXCLUDED.baseline_commit, source_branch = EXCLUDED.source_branch, "
        "ranges_json = EXCLUDED.ranges_json, ranges_with_types_json = EXCLUDED.ranges_with_types_json, "
        "content_hash = EXCLUDED.content_hash, updated_at = EXCLUDED.updated_at";
  } else {
    sql =
        "INSERT INTO user_marker_ranges (user_id, repo_id, file_path, baseline_commit, source_branch, "
        "ranges_json, ranges_with_types_json, content_hash, updated_at_ms) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(user_id, repo_id, file_path) DO UPDATE SET "
        "baseline_commit = excluded.baseline_commit, source_branch = excluded.source_branch, "
        "ranges_json = excluded.ranges_json, ranges_with_types_json = excluded.ranges_with_types_json, "
        "content_hash = excluded.content_hash, updated_at_ms = excluded.updated_at_ms";
    // SQLite gets the time from this process as the ninth value, which must be appended last to
    // match updated_at_ms.
    params.emplace_back(unixMillis());
  }
  REREV_RETURN_IF_ERROR(handle_->db().exec(ctx, sql, params));
  return ok();
}

// On PostgreSQL the listed time is the stored timestamp floored to the millisecond (not
// rounded), so that pruning with a listed time as the cutoff keeps that row.
Result<std::vector<UserMarkerRow>> UserMarkerStore::listUserMarkers(const Context& ctx, std::string_view userId,
                                                                    std::string_view repoId) const {
  if (isBlank(userId) || isBlank(repoId)) return fail("userId and repoId are required");
  REREV_RETURN_IF_ERROR(ensureUserMarkerSchema(ctx));
  // Both forms return the same seven columns in the order readRow expects, with the time already
  // in milliseconds.
  const char* sql =
      postgres()
          ? "SELECT file_path, baseline_commit, source_branch, ranges_json, ranges_with_types_json, content_hash, "
            "FLOOR(EXTRACT(EPOCH FROM updated_at) * 1000)::BIGINT AS updated_at_ms "
            "FROM public.user_marker_ranges WHERE user_id = $1 AND repo_id = CAST($2 AS uuid) "
            "ORDER BY file_path ASC"
          : "SELECT file_path, baseline_commit, source_branch, ranges_json, ranges_with_types_json, content_hash, "
            "updated_at_ms FROM user_marker_ranges WHERE user_id = ? AND repo_id = ? ORDER BY file_path ASC";
  REREV_ASSIGN_OR_RETURN(auto rows, handle_->db().query(ctx, sql, {userId, repoId}));
  std::vector<UserMarkerRow> out;
  out.reserve(rows.size());
  for (const db::Row& row : rows) {
    // A row that fails to read ends the listing with its error, and no partial list is returned.
    REREV_ASSIGN_OR_RETURN(auto r, readRow(row));
    out.push_back(std::move(r));
  }
  return out;
}

// Deleting a marker that does not exist succeeds, since the row count is not looked at.
Status UserMarkerStore::deleteUserMarker(const Context& ctx, std::string_view userId, std::string_view repoId,
                                         std::string_view filePath) const {
  if (isBlank(userId) || isBlank(repoId) || isBlank(filePath)) {
    return fail("userId, repoId, and filePath are required");
  }
  REREV_RETURN_IF_ERROR(ensureUserMarkerSchema(ctx));
  const char* sql = postgres() ? "DELETE FROM public.user_marker_ranges WHERE user_id = $1 AND "
                                 "repo_id = CAST($2 AS uuid) AND file_path = $3"
                               : "DELETE FROM user_marker_ranges WHERE user_id = ? AND repo_id = ? AND file_path = ?";
  REREV_RETURN_IF_ERROR(handle_->db().exec(ctx, sql, {userId, repoId, filePath}));
  return ok();
}

// Gives the number of rows removed, which is 0 when the user has no markers in the repo.
Result<int64_t> UserMarkerStore::deleteUserMarkersForRepo(const Context& ctx, std::string_view userId,
                                                          std::string_view repoId) const {
  if (isBlank(userId) || isBlank(repoId)) return fail("userId and repoId are required");
  REREV_RETURN_IF_ERROR(ensureUserMarkerSchema(ctx));
  const char* sql = postgres()
                        ? "DELETE FROM public.user_marker_ranges WHERE user_id = $1 AND repo_id = CAST($2 AS uuid)"
                        : "DELETE FROM user_marker_ranges WHERE user_id = ? AND repo_id = ?";
  REREV_ASSIGN_OR_RETURN(auto r, handle_->db().exec(ctx, sql, {userId, repoId}));
  return r.rowsAffected;
}

// Applies to every user and repo. Both forms compare with a strict less-than, so a row stamped
// exactly at the cutoff is kept.
Result<int64_t> UserMarkerStore::pruneUserMarkers(const Context& ctx, int64_t cutoffMs) const {
  REREV_RETURN_IF_ERROR(ensureUserMarkerSchema(ctx));
  // Dividing by 1000.0 keeps the milliseconds: 1700000000123 becomes 1700000000.123, where an
  // integer division would cut it to 1700000000 and leave rows from that last part of a second
  // behind.
  const char* sql = postgres()
                        ? "DELETE FROM public.user_marker_ranges WHERE updated_at < to_timestamp($1::bigint / 1000.0)"
                        : "DELETE FROM user_marker_ranges WHERE updated_at_ms < ?";
  REREV_ASSIGN_OR_RETURN(auto r, handle_->db().exec(ctx, sql, {cutoffMs}));
  return r.rowsAffected;
}

}  // namespace rerev::stores
