// The projection reads: the room and file digests, the active entries of one file or
// of every file of a room, and the projection-first read of a room's regions. They
// only read what the updates wrote; they compute nothing from regions or claims.
#include <nlohmann/json.hpp>

#include "db/handle.h"
#include "common/propagate.h"
#include "db/json_value.h"
#include "stores/column_scan.h"
#include "stores/json_lists.h"
#include "stores/loose_values.h"
#include "stores/projection_store.h"

namespace rerev::stores {
namespace {

// A column that cannot be decoded, or that holds an array or a scalar, becomes {}. The digest is
// thus the one lenient part of a row: damage to it does not cost the reader the version and counts
// beside it.
json::Value digestObject(const db::Value& column) {
  auto v = db::decodeJsonValue(column);
  if (!v || !v->is_object()) return json::Value::object();
  return std::move(*v);
}

// A list of objects; else the objects of a list of anything; else no list.
std::optional<std::vector<json::Value>> decodeObjectList(const db::Value& column) {
  auto strict = jsonlist::decodeObjects(column);
  if (strict) return std::move(*strict);
  return jsonlist::decodeObjectsDroppingOthers(column);
}

// An unknown update time stays unknown instead of becoming 0, which would read as fresh. Updated
// at 1000 and read at 1600 gives 600; updated at 2000 and read at 1600, as when two clocks
// disagree, gives 0.
std::optional<int64_t> staleness(std::optional<int64_t> updatedAt, int64_t now) {
  if (!updatedAt) return std::nullopt;
  return std::max<int64_t>(0, now - *updatedAt);
}

// True also for an entry that is no object, so the callers' next step is to write the path of the
// row into it.
bool filePathEmpty(const json::Value& entry) {
  if (!entry.is_object()) return true;
  auto it = entry.find("filePath");
  return it == entry.end() || stringValue(&*it).empty();
}

// Gives "" when there is no client to name, and such an entry is therefore kept by any non-empty
// excludeClient.
std::string clientIdText(const json::Value& entry) {
  if (!entry.is_object()) return {};
  auto it = entry.find("clientId");
  return it == entry.end() ? std::string() : stringValue(&*it);
}

}  // namespace

// An empty optional means that no repository could be resolved or that the room has no row yet;
// other failures come back as errors. The repository is resolved first, so an unresolved room
// returns before any table is set up.
Result<std::optional<RoomDigest>> ProjectionStore::getRoomProjectionDigest(const Context& ctx,
                                                                           std::string_view roomKey,
                                                                           std::string_view repoId,
                                                                           std::string_view taskId) const {
  std::string repo = resolveRepoId(ctx, roomKey, repoId, taskId);
  if (repo.empty()) return std::optional<RoomDigest>();
  REREV_RETURN_IF_ERROR(ensureProjectionSchema(ctx));
  // The column order is a contract with the scan positions below, and both texts must keep the
  // same one: a column added in the middle of either shifts the indexes after it.
  const char* sql =
      postgres()
          ? "SELECT repo_id, room_key, projection_version, digest_json, active_claim_count, active_writer_count, "
            "active_reader_count, pending_command_count, latest_event_id, updated_at FROM "
            "public.zenk_context_room_projection WHERE repo_id = CAST($1 AS uuid) AND room_key = $2"
          : "SELECT repo_id, room_key, projection_version, digest_json, active_claim_count, active_writer_count, "
            "active_reader_count, pending_command_count, latest_event_id, updated_at FROM "
            "zenk_context_room_projection WHERE repo_id = ? AND room_key = ?";
  auto row = db().queryRow(ctx, sql, {repo, roomKey});
  if (!row) {
    // A missing row is an ordinary answer here, so this one kind of error is turned into an empty
    // optional before the rest are passed on.
    if (row.error().is(ErrorKind::kNoRows)) return std::optional<RoomDigest>();
    return std::unexpected(row.error());
  }
  const db::Row& r = *row;
  RoomDigest d;
  // These columns are strict: one that cannot be scanned fails the whole read. Column 3 is left
  // out because digestObject decodes it leniently further down.
  REREV_ASSIGN_OR_RETURN(auto repoIdText, scan::text(r, 0));
  REREV_ASSIGN_OR_RETURN(auto roomKeyText, scan::text(r, 1));
  REREV_ASSIGN_OR_RETURN(auto version, scan::integer(r, 2));
  REREV_ASSIGN_OR_RETURN(auto claims, scan::integer(r, 4));
  REREV_ASSIGN_OR_RETURN(auto writers, scan::integer(r, 5));
  REREV_ASSIGN_OR_RETURN(auto readers, scan::integer(r, 6));
  REREV_ASSIGN_OR_RETURN(auto pending, scan::integer(r, 7));
  // NULL is a valid value for this column, and it leaves latestEventId unset so that the field is
  // omitted from the JSON.
  REREV_ASSIGN_OR_RETURN(auto latestEvent, scan::optionalInteger(r, 8));
  REREV_ASSIGN_OR_RETURN(auto updatedAt, scan::optionalInteger(r, 9));
  d.repoId = std::move(repoIdText);
  d.roomKey = std::move(roomKeyText);
  d.projectionVersion = version;
  d.digestJson = digestObject(r[3]);
  d.activeClaimCount = claims;
  d.activeWriterCount = writers;
  d.activeReaderCount = readers;
  d.pendingCommandCount = pending;
  d.latestEventId = latestEvent;
  d.updatedAt = updatedAt;
  // Worked out at each read from the stored time, so the value ages with the row and is not itself
  // stored.
  d.stalenessMs = staleness(updatedAt, now());
  return std::optional<RoomDigest>(std::move(d));
}

// Works like getRoomProjectionDigest, with the path as a third key. Because file_path is selected
// as column 2, the version sits at 3, the digest at 4 and the counts at 5 to 7, one place later
// than in the room's row.
Result<std::optional<FileDigest>> ProjectionStore::getFileProjectionDigest(const Context& ctx,
                                                                           std::string_view roomKey,
                                                                           std::string_view filePath,
                                                                           std::string_view repoId,
                                                                           std::string_view taskId) const {
  std::string repo = resolveRepoId(ctx, roomKey, repoId, taskId);
  if (repo.empty()) return std::optional<FileDigest>();
  REREV_RETURN_IF_ERROR(ensureProjectionSchema(ctx));
  const char* sql =
      postgres()
          ? "SELECT repo_id, room_key, file_path, projection_version, digest_json, active_claim_count, "
            "active_writer_count, active_reader_count, active_ranges_json, vacant_ranges_json, updated_at FROM "
            "public.zenk_context_file_projection WHERE repo_id = CAST($1 AS uuid) AND room_key = $2 AND "
            "file_path = $3"
          : "SELECT repo_id, room_key, file_path, projection_version, digest_json, active_claim_count, "
            "active_writer_count, active_reader_count, active_ranges_json, vacant_ranges_json, updated_at FROM "
            "zenk_context_file_projection WHERE repo_id = ? AND room_key = ? AND file_path = ?";
  auto row = db().queryRow(ctx, sql, {repo, roomKey, filePath});
  if (!row) {
    if (row.error().is(ErrorKind::kNoRows)) return std::optional<FileDigest>();
    return std::unexpected(row.error());
  }
  const db::Row& r = *row;
  FileDigest d;
  REREV_ASSIGN_OR_RETURN(auto repoIdText, scan::text(r, 0));
  REREV_ASSIGN_OR_RETURN(auto roomKeyText, scan::text(r, 1));
  REREV_ASSIGN_OR_RETURN(auto filePathText, scan::text(r, 2));
  REREV_ASSIGN_OR_RETURN(auto version, scan::integer(r, 3));
  REREV_ASSIGN_OR_RETURN(auto claims, scan::integer(r, 5));
  REREV_ASSIGN_OR_RETURN(auto writers, scan::integer(r, 6));
  REREV_ASSIGN_OR_RETURN(auto readers, scan::integer(r, 7));
  REREV_ASSIGN_OR_RETURN(auto updatedAt, scan::optionalInteger(r, 10));
  d.repoId = std::move(repoIdText);
  d.roomKey = std::move(roomKeyText);
  d.filePath = std::move(filePathText);
  d.projectionVersion = version;
  d.digestJson = digestObject(r[4]);
  d.activeClaimCount = claims;
  d.activeWriterCount = writers;
  d.activeReaderCount = readers;
  // Decoding failures do not fail the read: a column that yields no list leaves the field unset,
  // which stays distinct from a stored empty list.
  d.activeRangesJson = decodeObjectList(r[8]);
  d.vacantRangesJson = decodeObjectList(r[9]);
  d.updatedAt = updatedAt;
  d.stalenessMs = staleness(updatedAt, now());
  return std::optional<FileDigest>(std::move(d));
}

// Rests on getFileProjectionDigest and keeps two answers apart: an empty optional when the file
// has no projection row, and an empty list when the row exists but holds no active entries.
Result<std::optional<std::vector<json::Value>>> ProjectionStore::loadFileRegionsFromProjection(
    const Context& ctx, std::string_view roomKey, std::string_view filePath, std::string_view repoId,
    std::string_view taskId) const {
  REREV_ASSIGN_OR_RETURN(auto digest, getFileProjectionDigest(ctx, roomKey, filePath, repoId, taskId));
  if (!digest) return std::optional<std::vector<json::Value>>();
  std::vector<json::Value> out;
  if ((digest)->activeRangesJson) {
    for (const json::Value& entry : *(digest)->activeRangesJson) {
      // Null elements are dropped here, whereas loadRoomRegionsFromProjection turns them into
      // objects, so the two reads can differ in length for the same row.
      if (entry.is_null()) continue;
      json::Value copy = entry;
      // An entry stored without a path gets the one asked for, so callers can rely on the member;
      // a path already present is left as it is.
      if (filePathEmpty(copy)) copy["filePath"] = std::string(filePath);
      out.push_back(std::move(copy));
    }
  }
  return std::optional<std::vector<json::Value>>(std::move(out));
}

// Gathers the entries of every file row of the room into one flat list. An unresolved repository,
// a room without rows and rows without entries all give the same empty list.
Result<std::vector<json::Value>> ProjectionStore::loadRoomRegionsFromProjection(const Context& ctx,
                                                                                std::string_view roomKey,
                                                                                std::string_view repoId,
                                                                                std::string_view taskId,
                                                                                std::string_view excludeClient) const {
  std::string repo = resolveRepoId(ctx, roomKey, repoId, taskId);
  if (repo.empty()) return std::vector<json::Value>();
  REREV_RETURN_IF_ERROR(ensureProjectionSchema(ctx));
  const char* sql = postgres() ? "SELECT file_path, active_ranges_json FROM public.zenk_context_file_projection "
                                 "WHERE repo_id = CAST($1 AS uuid) AND room_key = $2"
                               : "SELECT file_path, active_ranges_json FROM zenk_context_file_projection "
                                 "WHERE repo_id = ? AND room_key = ?";
  // The query asks for no order, so entries of one row stay together but the order of the files is
  // not fixed.
  REREV_ASSIGN_OR_RETURN(auto rows, db().query(ctx, sql, {repo, roomKey}));
  std::vector<json::Value> out;
  for (const db::Row& row : rows) {
    // A path that cannot be read fails the whole call, while a range column without a usable list
    // only skips its own row.
    REREV_ASSIGN_OR_RETURN(auto rowPath, scan::text(row, 0));
    auto entries = decodeObjectList(row[1]);
    if (!entries) continue;
    for (const json::Value& entry : *entries) {
      // The first test is needed because an entry without a client yields "", which would equal an
      // empty excludeClient and be dropped although no exclusion was asked for.
      if (!excludeClient.empty() && clientIdText(entry) == excludeClient) continue;
      // A null element becomes an object holding only the row's file path.
      json::Value copy = entry.is_object() ? entry : json::Value::object();
      // Uses the path of the row the entry came from, since entries of different files are mixed
      // in the result and could not be told apart without it.
      if (filePathEmpty(copy)) copy["filePath"] = rowPath;
      out.push_back(std::move(copy));
    }
  }
  return out;
}

// Wraps loadRoomRegionsFromProjection. Errors pass through, and an empty list is turned into unset
// regions, so the JSON shows null rather than []. The source still names the file projection in
// that case, because it comes from the field's default.
Result<ProjectionReadResult> ProjectionStore::loadRoomRegionsProjectionFirst(const Context& ctx,
                                                                             std::string_view roomKey,
                                                                             std::string_view repoId,
                                                                             std::string_view taskId,
                                                                             std::string_view excludeClient,
                                                                             std::optional<double>) const {
  REREV_ASSIGN_OR_RETURN(auto entries, loadRoomRegionsFromProjection(ctx, roomKey, repoId, taskId, excludeClient));
  ProjectionReadResult result;
  if (!entries.empty()) result.regions = std::move(entries);
  return result;
}

}  // namespace rerev::stores
