// The projection store's foundations: its tables, repository ids, the version reads
// and the collection of a room's and a file's activity on which every update rests.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "common/record_value.h"
#include "common/text.h"
#include "common/propagate.h"
#include "stores/column_scan.h"
#include "stores/loose_values.h"
#include "stores/projection_store.h"

namespace rerev::stores {
namespace {

// Created by ensureProjectionSchema only when the database is not PostgreSQL. The primary key
// allows one row per repository and room. digest_json and latest_event_id may be NULL, so readers
// must accept a row without them, while the counts are NOT NULL and fall back to 0 when an insert
// omits them.
constexpr const char* kCreateRoomTable =
    "CREATE TABLE IF NOT EXISTS zenk_context_room_projection ("
    "repo_id TEXT NOT NULL, "
    "room_key TEXT NOT NULL, "
    "projection_version INTEGER NOT NULL, "
    "digest_json TEXT, "
    "active_claim_count INTEGER NOT NULL DEFAULT 0, "
    "active_writer_count INTEGER NOT NULL DEFAULT 0, "
    "active_reader_count INTEGER NOT NULL DEFAULT 0, "
    "pending_command_count INTEGER NOT NULL DEFAULT 0, "
    "latest_event_id INTEGER, "
    "updated_at INTEGER NOT NULL, "
    "PRIMARY KEY (repo_id, room_key))";

// The key adds file_path to the room table's key, so one room holds one row per file. Both range
// columns may be NULL, which getFileProjectionDigest passes on as an unset list rather than as an
// error.
constexpr const char* kCreateFileTable =
    "CREATE TABLE IF NOT EXISTS zenk_context_file_projection ("
    "repo_id TEXT NOT NULL, "
    "room_key TEXT NOT NULL, "
    "file_path TEXT NOT NULL, "
    "projection_version INTEGER NOT NULL, "
    "digest_json TEXT, "
    "active_claim_count INTEGER NOT NULL DEFAULT 0, "
    "active_writer_count INTEGER NOT NULL DEFAULT 0, "
    "active_reader_count INTEGER NOT NULL DEFAULT 0, "
    "active_ranges_json TEXT, "
    "vacant_ranges_json TEXT, "
    "updated_at INTEGER NOT NULL, "
    "PRIMARY KEY (repo_id, room_key, file_path))";

// Gives "" for a non-object, an absent key and a member that stringValue renders as "", so
// activityOf can compare paths without checking the entry's shape first.
std::string memberText(const json::Value& entry, const char* key) {
  if (!entry.is_object()) return {};
  auto it = entry.find(key);
  return it == entry.end() ? std::string() : stringValue(&*it);
}

// The first value of a single-value version query; 0 for no row, NULL or any failure.
int64_t readVersion(const Context& ctx, db::Queryer& q, std::string_view sql, const db::Params& params) {
  auto row = q.queryRow(ctx, sql, params);
  if (!row || row->size() == 0) return 0;
  return (*row)[0].intOr(0);
}

Result<json::Value> claimEntry(const db::Row& row, std::string_view entryType) {
  REREV_ASSIGN_OR_RETURN(auto client, scan::text(row, 0));
  REREV_ASSIGN_OR_RETURN(auto file, scan::text(row, 1));
  REREV_ASSIGN_OR_RETURN(auto start, scan::integer(row, 2));
  REREV_ASSIGN_OR_RETURN(auto end, scan::integer(row, 3));
  // The task is read leniently, unlike the four columns before it: a blank one becomes JSON null
  // instead of failing the row.
  std::string task = scan::textOrEmpty(row, 4);
  json::Value entry = json::Value::object();
  entry["type"] = std::string(entryType);
  entry["clientId"] = std::move(client);
  entry["filePath"] = std::move(file);
  entry["ranges"] = json::Value::array({json::Value{{"start", start}, {"end", end}}});
  entry["taskId"] = isBlank(task) ? json::Value(nullptr) : json::Value(task);
  // Marks the entry as coming from a claim, since claim entries end up in the same list as region
  // entries in activityOf.
  entry["isClaimOnly"] = true;
  return entry;
}

// Unlike readVersion, this passes a failed query on to the caller, because a count wrongly taken
// as 0 would be indistinguishable from a room with no activity.
Result<int64_t> countOf(const Context& ctx, db::Queryer& q, std::string_view sql, const db::Params& params) {
  REREV_ASSIGN_OR_RETURN(auto row, q.queryRow(ctx, sql, params));
  return scan::integer(row, 0);
}

// One unreadable row fails the whole list, so a caller gets the complete set of claims or an
// error, and roomClaimCount is not silently too low.
Result<std::vector<json::Value>> claimEntries(const db::Rows& rows, std::string_view entryType) {
  std::vector<json::Value> entries;
  entries.reserve(rows.size());
  for (const db::Row& row : rows) {
    REREV_ASSIGN_OR_RETURN(auto entry, claimEntry(row, entryType));
    entries.push_back(std::move(entry));
  }
  return entries;
}

// A COUNT(*) read with others.
Result<int64_t> countIn(const db::Rows& rows) {
  // A batched read hands back a plain row list, so the missing row has to be turned into the
  // kNoRows error here.
  if (rows.empty()) return fail(db::kNoRowsText, ErrorKind::kNoRows);
  return scan::integer(rows[0], 0);
}

// The PostgreSQL reads of a room's activity on the context plane.
constexpr const char* kContextClaims =
    "SELECT claimant_id, file_path, start_line, end_line, task_id "
    "FROM public.zenk_context_claims WHERE repo_id = CAST($1 AS uuid) AND "
    "room_key = $2 AND claim_kind = $3 AND status = 'active' AND "
    "(expires_at IS NULL OR expires_at > $4)";
// Idle clients count as present too; activityOf later subtracts the writers from this number to
// get the readers.
constexpr const char* kPresenceCount =
    "SELECT COUNT(*) FROM public.zenk_context_presence WHERE repo_id = CAST($1 AS uuid) AND "
    "room_key = $2 AND status IN ('active', 'idle')";
// A command counts as pending from ready through processing and drops out once its status is
// anything else.
constexpr const char* kPendingCommandCount =
    "SELECT COUNT(*) FROM public.zenk_context_commands WHERE repo_id = CAST($1 AS uuid) AND "
    "room_key = $2 AND status IN ('ready', 'processing')";
// Shared by currentFileProjectionVersion and the optional last read of readActivityTogether, so
// both ask for the version in the same way.
constexpr const char* kFileProjectionVersion =
    "SELECT projection_version FROM public.zenk_context_file_projection WHERE "
    "repo_id = CAST($1 AS uuid) AND room_key = $2 AND file_path = $3";

}  // namespace

// The region store is opened first because the projection store is built around it and uses it for
// table checks, repository ids and region reads. If it cannot be opened, its error is returned and
// no projection store exists.
Result<ProjectionStore> ProjectionStore::open(const Context& ctx, std::string_view databaseUrl, MillisClock clock) {
  REREV_ASSIGN_OR_RETURN(auto regions, RegionStore::open(ctx, databaseUrl));
  return ProjectionStore(regions, std::move(clock));
}

// On PostgreSQL this does nothing, so the tables must already be there. Elsewhere both are created
// under one setUpOnce label, and a failure of the first stops before the second. The digest reads
// call this before their query, so a new database answers with no row instead of a missing-table
// error.
Status ProjectionStore::ensureProjectionSchema(const Context& ctx) const {
  if (postgres()) return ok();
  return handle().setUpOnce("projection store", [&]() -> Status {
    REREV_RETURN_IF_ERROR(db().exec(ctx, kCreateRoomTable));
    REREV_RETURN_IF_ERROR(db().exec(ctx, kCreateFileTable));
    return ok();
  });
}

// An id given by the caller wins and is returned unchanged, without a lookup. Otherwise the region
// store looks it up from the room and the task. The result can be empty, and the reads in this
// class then answer as if nothing were projected.
std::string ProjectionStore::resolveRepoId(const Context& ctx, std::string_view roomKey, std::string_view repoId,
                                           std::string_view taskId) const {
  if (!repoId.empty()) return std::string(repoId);
  return regions_.resolveRepoId(ctx, roomKey, "", taskId);
}

// The answer is 0 both for a file that has no row and for a read that failed, so an error does not
// surface here.
int64_t ProjectionStore::currentFileProjectionVersion(const Context& ctx, std::string_view repoId,
                                                      std::string_view roomKey, std::string_view filePath) const {
  // Both texts take repository, room and path in the same order, which lets one parameter list
  // serve either database. The PostgreSQL text casts the id because it is bound as text and
  // compared with a uuid.
  const char* sql = postgres() ? kFileProjectionVersion
                               : "SELECT projection_version FROM zenk_context_file_projection WHERE "
                                 "repo_id = ? AND room_key = ? AND file_path = ?";
  return readVersion(ctx, db(), sql, {repoId, roomKey, filePath});
}

int64_t ProjectionStore::currentRoomProjectionVersion(const Context& ctx, std::string_view repoId,
                                                      std::string_view roomKey) const {
  const char* sql = postgres() ? "SELECT projection_version FROM public.zenk_context_room_projection WHERE "
                                 "repo_id = CAST($1 AS uuid) AND room_key = $2"
                               : "SELECT projection_version FROM zenk_context_room_projection WHERE "
                                 "repo_id = ? AND room_key = ?";
  return readVersion(ctx, db(), sql, {repoId, roomKey});
}

// Tries the single batch first and falls back to separate reads when the batch is not possible. An
// error from the batch is returned and does not trigger the fallback. Both ways end in activityOf,
// so the counting rules are the same whichever was taken.
Result<ProjectionActivity> ProjectionStore::collectProjectionActivity(const Context& ctx, std::string_view repoId,
                                                                      std::string_view roomKey,
                                                                      std::string_view filePath) const {
  REREV_ASSIGN_OR_RETURN(auto together, readActivityTogether(ctx, repoId, roomKey, filePath, nullptr));
  if (together) return std::move(*together);
  RegionQuery query;
  query.repoId = std::string(repoId);
  query.roomKey = std::string(roomKey);
  // Of the room's other files only the writers count, so only the file's regions are
  // read whole and become entries; an entry's clientId and filePath are its record's.
  REREV_ASSIGN_OR_RETURN(auto regions, regions_.loadRoomEntriesOfFile(ctx, query, filePath));
  REREV_ASSIGN_OR_RETURN(auto regionClaims, loadClaimEntries(ctx, repoId, "region_claims", roomKey, "agent:claim_acquired"));
  REREV_ASSIGN_OR_RETURN(auto softClaims, loadClaimEntries(ctx, repoId, "soft_claims", roomKey, "agent:soft_claim"));
  REREV_ASSIGN_OR_RETURN(auto sessions, activeSessionCount(ctx, repoId, roomKey));
  REREV_ASSIGN_OR_RETURN(auto pending, pendingCommandCount(ctx, repoId, roomKey));
  return activityOf(std::move(regions), regionClaims, softClaims, sessions, pending, filePath);
}

// Has three outcomes: an activity, an error, or an empty optional meaning that the batch cannot be
// used here and the caller should read piece by piece. fileVersion may be null when the version is
// not wanted.
Result<std::optional<ProjectionActivity>> ProjectionStore::readActivityTogether(const Context& ctx,
                                                                               std::string_view repoId,
                                                                               std::string_view roomKey,
                                                                               std::string_view filePath,
                                                                               int64_t* fileVersion) const {
  using Nothing = std::optional<ProjectionActivity>;
  // The statements cast the id to uuid, and PostgreSQL rejects an empty string there, so an
  // unresolved repository has to leave before the batch.
  if (!postgres() || repoId.empty()) return Nothing();
  RegionQuery query;
  query.repoId = std::string(repoId);
  query.roomKey = std::string(roomKey);
  // Checked before anything is sent, because a statement that names an absent table fails and
  // would turn a case the separate reads can handle into an error.
  for (const char* table : {"public.zenk_context_claims", "public.zenk_context_presence",
                            "public.zenk_context_commands"}) {
    REREV_ASSIGN_OR_RETURN(auto exists, regions_.tableExists(ctx, table));
    if (!exists) return Nothing();
  }
  REREV_ASSIGN_OR_RETURN(auto regionsRead, regions_.roomEntriesOfFileStatement(ctx, query, filePath));
  if (!regionsRead) return Nothing();

  // Reads of one moment that need no answer of each other: sent together, they wait on
  // the server once instead of once each, and see the same snapshot.
  const int64_t now = this->now();
  // The results are picked out below by position: 0 regions, 1 region claims, 2 soft claims, 3
  // presence, 4 pending commands. A read inserted between them shifts every later index. Both
  // claim reads use the same now, so they judge expiry against one moment.
  std::vector<db::Statement> reads = {
      regionsRead->view(),
      db::Statement{kContextClaims, {query.repoId, query.roomKey, "region", now}},
      db::Statement{kContextClaims, {query.repoId, query.roomKey, "soft", now}},
      db::Statement{kPresenceCount, {query.repoId, query.roomKey}},
      db::Statement{kPendingCommandCount, {query.repoId, query.roomKey}},
  };
  // Appended last so that asking for the version leaves positions 0 to 4 unchanged; rows[5] exists
  // only in this case.
  if (fileVersion != nullptr) {
    reads.push_back(db::Statement{kFileProjectionVersion, {query.repoId, query.roomKey, filePath}});
  }
  REREV_ASSIGN_OR_RETURN(auto rows, db().queryAll(ctx, reads));
  RoomEntriesOfFile regions = regions_.roomEntriesOfFileFromRows(query, filePath, rows[0]);
  REREV_ASSIGN_OR_RETURN(auto regionClaims, claimEntries(rows[1], "agent:claim_acquired"));
  REREV_ASSIGN_OR_RETURN(auto softClaims, claimEntries(rows[2], "agent:soft_claim"));
  REREV_ASSIGN_OR_RETURN(auto sessions, countIn(rows[3]));
  REREV_ASSIGN_OR_RETURN(auto pending, countIn(rows[4]));
  // Written only after the other results were read successfully, so on an error or an empty
  // optional the caller's variable keeps its old value. A file without a row gives 0, a stored 7
  // gives 7.
  if (fileVersion != nullptr) *fileVersion = rows[5].empty() || rows[5][0].size() == 0 ? 0 : rows[5][0][0].intOr(0);
  return Nothing(activityOf(std::move(regions), regionClaims, softClaims, sessions, pending, filePath));
}

// Takes the regions by value because their entries and client ids are moved out. For example, with
// 5 sessions, file regions by "a", "a" and "", and another file's writer "b", the room's writers
// are {a, b} and the file's are {a, ""}: 2 writers and 3 readers on each side.
ProjectionActivity ProjectionStore::activityOf(RoomEntriesOfFile regions, const std::vector<json::Value>& regionClaims,
                                               const std::vector<json::Value>& softClaims, int64_t sessions,
                                               int64_t pending, std::string_view filePath) {
  ProjectionActivity activity;
  std::set<std::string> roomWriters;
  std::set<std::string> fileWriters;
  for (FileRegionEntry& region : regions.onFile) {
    activity.fileEntries.push_back(std::move(region.entry));
    // The file's set must copy the id before the next line moves it away; swapping the two would
    // insert an emptied string here.
    fileWriters.insert(region.clientId);
    if (!region.clientId.empty()) roomWriters.insert(std::move(region.clientId));
  }
  for (std::string& client : regions.otherClients) {
    if (!client.empty()) roomWriters.insert(std::move(client));
  }

  // Counts the claims of the whole room, whichever file they name. Claimants are not added to the
  // writer sets, so a client that only holds a claim is still counted among the readers if it has
  // a session.
  activity.roomClaimCount = static_cast<int64_t>(regionClaims.size() + softClaims.size());
  for (const auto* claims : {&regionClaims, &softClaims}) {
    for (const json::Value& claim : *claims) {
      // An exact string comparison, so two spellings of the same path are different files here.
      if (memberText(claim, "filePath") == filePath) {
        activity.fileEntries.push_back(claim);
        ++activity.fileClaimCount;
      }
    }
  }

  activity.roomWriterCount = static_cast<int64_t>(roomWriters.size());
  activity.fileWriterCount = static_cast<int64_t>(fileWriters.size());
  // Regions and sessions come from different tables, so writers can outnumber sessions. With 1
  // session and 3 writers the difference is -2, which is stored as 0.
  activity.roomReaderCount = std::max<int64_t>(0, sessions - activity.roomWriterCount);
  activity.fileReaderCount = std::max<int64_t>(0, sessions - activity.fileWriterCount);
  activity.pendingCommandCount = pending;
  return activity;
}

// The table name has two uses: it selects the claim kind in the shared PostgreSQL claims table,
// and it is the table to read when that one does not apply. If neither exists, the room simply has
// no claims.
Result<std::vector<json::Value>> ProjectionStore::loadClaimEntries(const Context& ctx, std::string_view repoId,
                                                                   std::string_view table, std::string_view roomKey,
                                                                   std::string_view entryType) const {
  Result<db::Rows> rows;
  bool fromContextClaims = false;
  if (postgres() && !repoId.empty()) {
    REREV_ASSIGN_OR_RETURN(auto exists, regions_.tableExists(ctx, "public.zenk_context_claims"));
    // A name that is neither of the two has no kind in the shared table, so it stays nullptr and
    // the read goes to the named table itself.
    const char* kind = table == "region_claims" ? "region" : table == "soft_claims" ? "soft" : nullptr;
    if (exists && kind != nullptr) {
      // Set before the query runs, so a failed query ends in the error return below and is not
      // retried against the other table.
      fromContextClaims = true;
      rows = db().query(ctx, kContextClaims, {repoId, roomKey, kind, now()});
    }
  }
  if (!fromContextClaims) {
    REREV_ASSIGN_OR_RETURN(auto exists, regions_.tableExists(ctx, table));
    if (!exists) return std::vector<json::Value>();
    // A table name cannot be a bound parameter, so it is formatted into the text and must be a
    // fixed name from the code, as in collectProjectionActivity. This read selects by room alone:
    // the repository, status and expiry conditions of kContextClaims do not apply.
    std::string sql = fmt::format("SELECT client_id, file_path, start_line, end_line, task_id FROM {} WHERE "
                                  "room_key = {}",
                                  table, postgres() ? "$1" : "?");
    rows = db().query(ctx, sql, {roomKey});
  }
  if (!rows) return std::unexpected(rows.error());
  return claimEntries(*rows, entryType);
}

// Prefers the presence table, which needs PostgreSQL and a repository id, and otherwise counts
// agent_sessions by room alone. With neither table the count is 0, which makes the reader counts 0
// as well.
Result<int64_t> ProjectionStore::activeSessionCount(const Context& ctx, std::string_view repoId,
                                                    std::string_view roomKey) const {
  if (postgres() && !repoId.empty()) {
    REREV_ASSIGN_OR_RETURN(auto exists, regions_.tableExists(ctx, "public.zenk_context_presence"));
    if (exists) {
      return countOf(ctx, db(), kPresenceCount, {repoId, roomKey});
    }
  }
  REREV_ASSIGN_OR_RETURN(auto exists, regions_.tableExists(ctx, "agent_sessions"));
  if (!exists) return int64_t{0};
  // The status test is an exclusion: any status but "inactive" counts, except NULL, for which the
  // SQL comparison is not true.
  return countOf(ctx, db(),
                 postgres() ? "SELECT COUNT(*) FROM agent_sessions WHERE room_key = $1 AND status != $2"
                            : "SELECT COUNT(*) FROM agent_sessions WHERE room_key = ? AND status != ?",
                 {roomKey, "inactive"});
}

// Commands are counted only on PostgreSQL; other databases, and a PostgreSQL database without the
// commands table, report 0 rather than an error.
Result<int64_t> ProjectionStore::pendingCommandCount(const Context& ctx, std::string_view repoId,
                                                     std::string_view roomKey) const {
  if (!postgres()) return int64_t{0};
  REREV_ASSIGN_OR_RETURN(auto exists, regions_.tableExists(ctx, "public.zenk_context_commands"));
  if (!exists) return int64_t{0};
  // FIXME(62): counts by scanning every queued command of the room; no index or kept count serves it.
  return countOf(ctx, db(), kPendingCommandCount, {repoId, roomKey});
}

}  // namespace rerev::stores
