// The four operations that write projections, and the two row writes under them.
#include <functional>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "common/propagate.h"
#include "db/handle.h"
#include "db/json_value.h"
#include "stores/loose_values.h"
#include "stores/projection_store.h"

namespace rerev::stores {
namespace {

// Both helpers build an ordinary value: a refused update is a successful Result whose ApplyResult
// carries false and a reason. Failures of the database or of encoding travel as the Result's error
// instead, so callers have two things to test.
ApplyResult applied() { return ApplyResult{true, ""}; }
ApplyResult notApplied(const char* reason) { return ApplyResult{false, reason}; }

// A payload member as it is, or null when absent: every digest carries all its members.
json::Value payloadMember(const json::Value& payload, const char* key) {
  // A null payload or any other non-object counts as one without members. The key therefore still
  // appears in the digest, with the value null, and readers see the same set of members whatever
  // the request left out.
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? json::Value(nullptr) : *it;
}

// Points into `payload`, so the result must not outlive it. Unlike payloadMember it tells an
// absent member (nullptr) from one that is present with the value null (a pointer to that null).
const json::Value* payloadMemberPtr(const json::Value& payload, const char* key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

// What the three updates do after their scope check: resolve the repository (the
// payload's `taskId` helps) and make sure the tables exist. When the update cannot go
// on, its answer is in `early`.
struct Beginning {
  // Holds a whole Result, because the early answer may be a refusal or an error. Callers must test
  // this member before going on and must not judge by `repoId`: when creating the tables fails,
  // `repoId` is already filled in.
  std::optional<Result<ApplyResult>> early;
  std::string repoId;
};

// Runs after the caller's blank checks, since this is where the database may first be used. The
// repository is resolved before the schema is ensured, so a call without scope creates no
// projection tables.
Beginning begin(const ProjectionStore& store, const Context& ctx, std::string_view repoId, std::string_view roomKey,
                const json::Value& payload) {
  Beginning b;
  std::string taskId = stringValue(payloadMemberPtr(payload, "taskId"));
  b.repoId = store.resolveRepoId(ctx, roomKey, repoId, taskId);
  if (b.repoId.empty()) {
    // A look-up cut short by the call's end fails the update; it does not make the
    // room one without scope, which callers pass over as if nothing were due.
    if (auto ended = ctx.err()) {
      // The context's own error is passed on, so the caller gets a failed Result here and not an
      // ApplyResult with a reason.
      b.early = std::unexpected(*ended);
    } else {
      b.early = notApplied(kMissingProjectionScope);
    }
    return b;
  }
  // `early` stays unset when the tables are in place, and that is the signal to continue with
  // `repoId`.
  if (auto st = store.ensureProjectionSchema(ctx); !st) b.early = std::unexpected(st.error());
  return b;
}

// Claim and coordination updates share their shape; they differ in the file they name
// and the digests they write.
struct ActivityDigests {
  // Both digests are built on every call. The file's one is dropped when the event names no file.
  json::Value room;
  json::Value file;
};

// Collects the activity, then raises the room's and the file's versions independently, each from
// its own stored value: a room at 7 and a file at 3 become 8 and 4. The region update differs, as
// it offers one version to both rows. `file` must already be trimmed, and an empty one means that
// the event concerns the room alone.
Result<ApplyResult> writeActivity(const ProjectionStore& store, const Context& ctx, std::string_view repoId,
                                  std::string_view roomKey, const std::string& file,
                                  const std::function<ActivityDigests(int64_t now)>& digests) {
  // Collected before any write, so a failure here leaves both rows as they were. The file's counts
  // and entries in the result are used only when `file` is not empty.
  REREV_ASSIGN_OR_RETURN(auto activity, store.collectProjectionActivity(ctx, repoId, roomKey, file));
  // The clock is read once, so that `updatedAt` in the digests and `updated_at` in both rows carry
  // the same moment.
  const int64_t now = store.now();
  ActivityDigests d = digests(now);
  // A failed read counts as 0, which the upsert makes up for: with 7 stored and a read of 0,
  // version 1 is offered and the larger value, 7, stays. The digest and the counts are replaced
  // all the same.
  int64_t roomVersion = store.currentRoomProjectionVersion(ctx, repoId, roomKey);
  // The room row goes first. If it fails, the file row is not attempted; if the file row fails
  // later, the room row is already written, unless the store runs in a transaction.
  if (auto st = store.upsertRoomProjection(ctx, repoId, roomKey, roomVersion + 1, d.room, activity.roomClaimCount,
                                           activity.roomWriterCount, activity.roomReaderCount,
                                           activity.pendingCommandCount, now);
      !st) {
    return std::unexpected(st.error());
  }
  if (!file.empty()) {
    int64_t fileVersion = store.currentFileProjectionVersion(ctx, repoId, roomKey, file);
    if (auto st = store.upsertFileProjection(ctx, repoId, roomKey, file, fileVersion + 1, d.file,
                                             activity.fileClaimCount, activity.fileWriterCount,
                                             activity.fileReaderCount, activity.fileEntries, now);
        !st) {
      return std::unexpected(st.error());
    }
  }
  return applied();
}

}  // namespace

// The file's version drives both rows. With the file at 4 and no expected version, 5 is offered to
// the file and to the room; a room already at 9 keeps 9 in its column, because the upsert takes
// the larger value.
Result<ApplyResult> ProjectionStore::applyRegionProjectionUpdate(const Context& ctx, std::string_view repoId,
                                                                 std::string_view roomKey, std::string_view filePath,
                                                                 std::optional<int64_t> expectedVersion,
                                                                 const json::Value& payload,
                                                                 PayloadOrigin origin) const {
  // Tested before begin, which may query the database or create tables.
  if (isBlank(roomKey) || isBlank(filePath)) return notApplied(kMissingProjectionScope);
  Beginning b = begin(*this, ctx, repoId, roomKey, payload);
  if (b.early) return std::move(*b.early);

  // Where it can, the file's version is read with the activity, in one round trip.
  int64_t current = 0;
  // `current` is filled here only when the joint read takes place. A nullopt means that nothing
  // was read, and the two separate reads below take over.
  REREV_ASSIGN_OR_RETURN(auto together, readActivityTogether(ctx, b.repoId, roomKey, filePath, &current));
  // This read turns a failure into 0, so the version check below then compares with 0. In the
  // joint read the same failure ends the update with an error.
  if (!together) current = currentFileProjectionVersion(ctx, b.repoId, roomKey, filePath);
  // An equal version passes. With the file at 5, an expected 4 is a conflict, 5 rewrites the row
  // without raising its version, and 9 jumps straight to 9.
  if (expectedVersion && *expectedVersion < current) return notApplied(kVersionConflict);
  const int64_t version = expectedVersion ? *expectedVersion : current + 1;

  ProjectionActivity activity;
  if (together) {
    activity = std::move(*together);
  } else {
    // Collected only after the version check, so that on this path a conflict costs no activity
    // queries.
    REREV_ASSIGN_OR_RETURN(activity, collectProjectionActivity(ctx, b.repoId, roomKey, filePath));
  }
  const int64_t now = this->now();

  // Moves the entries out, so `activity.fileEntries` must not be read after this; the counts in
  // `activity` stay usable. They are written as collected: the fallback entry below does not raise
  // any of them.
  ActiveEntries entries = std::move(activity.fileEntries);
  if (entries.empty() && origin == PayloadOrigin::kRequest) {
    const json::Value* ranges = payloadMemberPtr(payload, "ranges");
    if (ranges != nullptr && ranges->is_array() && !ranges->empty()) {
      // The whole list becomes a single entry: three ranges in the request give one entry holding
      // all three. A missing, empty or non-array `ranges` leaves the entries empty.
      entries.push_back(json::Value{{"type", kRegionBroadcastType}, {"filePath", std::string(filePath)},
                                    {"ranges", *ranges}});
    }
  }

  // Built after the fallback, so `rangeCount` includes it. The number counts entries and not the
  // line ranges inside them: a fallback entry with three ranges counts as 1.
  json::Value fileDigest = {
      {"lastCommandType", "region_update_applied"},
      {"filePath", std::string(filePath)},
      {"rangeCount", static_cast<int64_t>(entries.size())},
      {"symbol", payloadMember(payload, "symbol")},
      {"taskId", payloadMember(payload, "taskId")},
      {"baselineCommit", payloadMember(payload, "baselineCommit")},
      {"regionUpdateId", payloadMember(payload, "regionUpdateId")},
      {"projectionVersion", version},
      {"updatedAt", now},
  };
  // `projectionVersion` is the version offered by this update, taken from the file. The room row's
  // own column may hold a larger number.
  json::Value roomDigest = {
      {"lastCommandType", "region_update_applied"},
      {"lastFilePath", std::string(filePath)},
      {"projectionVersion", version},
      {"updatedAt", now},
  };
  // Both statements are made before either is run, so a digest or an entry list that cannot be
  // encoded leaves both rows untouched.
  REREV_ASSIGN_OR_RETURN(
      auto fileRow, fileProjectionStatement(b.repoId, roomKey, filePath, version, fileDigest, activity.fileClaimCount,
                                            activity.fileWriterCount, activity.fileReaderCount, entries, now));
  REREV_ASSIGN_OR_RETURN(
      auto roomRow,
      roomProjectionStatement(b.repoId, roomKey, version, roomDigest, activity.roomClaimCount, activity.roomWriterCount,
                              activity.roomReaderCount, activity.pendingCommandCount, now));
  if (postgres()) {
    // Both rows in one round trip, written together or not at all.
    REREV_RETURN_IF_ERROR(db().queryAll(ctx, {std::move(fileRow), std::move(roomRow)}));
    return applied();
  }
  // The file row is written first, and the two statements are separate: when the second fails, the
  // first stands unless the store runs in a transaction.
  REREV_RETURN_IF_ERROR(db().exec(ctx, fileRow.sql, fileRow.params));
  REREV_RETURN_IF_ERROR(db().exec(ctx, roomRow.sql, roomRow.params));
  return applied();
}

Result<ApplyResult> ProjectionStore::upsertClaimProjectionActivity(const Context& ctx, std::string_view repoId,
                                                                   std::string_view roomKey,
                                                                   std::string_view filePath,
                                                                   std::string_view commandEventType,
                                                                   const json::Value& payload) const {
  // Only the room key is required. Without a file the update still goes ahead and writes the room
  // row alone.
  if (isBlank(roomKey)) return notApplied(kMissingProjectionScope);
  Beginning b = begin(*this, ctx, repoId, roomKey, payload);
  if (b.early) return std::move(*b.early);

  // The argument wins when something is left after trimming. An argument of blanks only counts as
  // none, and the payload's `filePath` is used.
  std::string file = trimSpace(filePath);
  if (file.empty()) file = trimSpace(stringValue(payloadMemberPtr(payload, "filePath")));
  const std::string event(commandEventType);
  // The lambda captures `event` and `payload` by reference, which holds because writeActivity
  // calls it before returning and does not keep it. `lastClaimFilePath` repeats the payload's
  // member untouched: it is null when the path came only as the argument, though the file row is
  // written.
  return writeActivity(*this, ctx, b.repoId, roomKey, file, [&](int64_t now) {
    return ActivityDigests{
        json::Value{{"lastClaimEvent", event},
                    {"lastClaimId", payloadMember(payload, "claimId")},
                    {"lastClaimFilePath", payloadMember(payload, "filePath")},
                    {"updatedAt", now}},
        json::Value{{"lastClaimEvent", event},
                    {"lastClaimId", payloadMember(payload, "claimId")},
                    {"lastClaimClientId", payloadMember(payload, "clientId")},
                    {"lastClaimReason", payloadMember(payload, "reason")},
                    {"updatedAt", now}},
    };
  });
}

Result<ApplyResult> ProjectionStore::upsertCoordinationProjectionActivity(const Context& ctx,
                                                                          std::string_view repoId,
                                                                          std::string_view roomKey,
                                                                          std::string_view commandEventType,
                                                                          const json::Value& payload) const {
  if (isBlank(roomKey)) return notApplied(kMissingProjectionScope);
  Beginning b = begin(*this, ctx, repoId, roomKey, payload);
  if (b.early) return std::move(*b.early);

  // There is no path argument here, so a payload without a usable `filePath` updates the room row
  // only.
  std::string file = trimSpace(stringValue(payloadMemberPtr(payload, "filePath")));
  const std::string event(commandEventType);
  // The file's digest leaves out the path, which is already part of that row's key.
  return writeActivity(*this, ctx, b.repoId, roomKey, file, [&](int64_t now) {
    return ActivityDigests{
        json::Value{{"lastCoordinationEvent", event},
                    {"lastClientId", payloadMember(payload, "clientId")},
                    {"lastFilePath", payloadMember(payload, "filePath")},
                    {"lastTaskId", payloadMember(payload, "taskId")},
                    {"updatedAt", now}},
        json::Value{{"lastCoordinationEvent", event},
                    {"lastClientId", payloadMember(payload, "clientId")},
                    {"lastTaskId", payloadMember(payload, "taskId")},
                    {"updatedAt", now}},
    };
  });
}

// The room key is not tested for blanks here, unlike in the three updates; only an empty
// repository id ends the call early.
Status ProjectionStore::heartbeatContextProjection(const Context& ctx, std::string_view roomKey,
                                                   std::string_view repoId, std::string_view taskId) const {
  std::string repo = resolveRepoId(ctx, roomKey, repoId, taskId);
  if (repo.empty()) return ok();
  REREV_RETURN_IF_ERROR(ensureProjectionSchema(ctx));
  // A new row starts at version 0, so the first claim or coordination event brings it to 1. On an
  // existing row the conflict branch leaves version, digest and counts alone: a room at 6 stays at
  // 6.
  const char* sql = postgres()
                        ? "INSERT INTO public.zenk_context_room_projection (repo_id, room_key, projection_version, "
                          "updated_at) VALUES (CAST($1 AS uuid), $2, 0, $3) ON CONFLICT (repo_id, room_key) DO "
                          "UPDATE SET updated_at = EXCLUDED.updated_at"
                        : "INSERT INTO zenk_context_room_projection (repo_id, room_key, projection_version, "
                          "updated_at) VALUES (?, ?, 0, ?) ON CONFLICT(repo_id, room_key) DO UPDATE SET "
                          "updated_at = excluded.updated_at";
  REREV_RETURN_IF_ERROR(db().exec(ctx, sql, {repo, roomKey, now()}));
  return ok();
}

// Only builds the statement, so that the region update can prepare two and send them together.
// Encoding errors come out here, before the database is touched.
Result<db::Statement> ProjectionStore::fileProjectionStatement(std::string_view repoId, std::string_view roomKey,
                                                               std::string_view filePath, int64_t version,
                                                               const json::Value& digest, int64_t claimCount,
                                                               int64_t writerCount, int64_t readerCount,
                                                               const ActiveEntries& entries,
                                                               int64_t now) const {
  REREV_ASSIGN_OR_RETURN(auto digestText, db::encodeJson(digest));
  REREV_ASSIGN_OR_RETURN(auto entriesText, entries.text());
  // The dialects differ in placeholders, casts and the function for the larger value; SQLite's MAX
  // with two arguments is a scalar function, not the aggregate. The table name stands for the
  // stored row and `excluded` for the offered one. The conflict target needs a unique key on
  // exactly these three columns.
  const char* sql =
      postgres()
          ? "INSERT INTO public.zenk_context_file_projection (repo_id, room_key, file_path, projection_version, "
            "digest_json, active_claim_count, active_writer_count, active_reader_count, active_ranges_json, "
            "updated_at) VALUES (CAST($1 AS uuid), $2, $3, $4, CAST($5 AS jsonb), $6, $7, $8, CAST($9 AS jsonb), "
            "$10) ON CONFLICT (repo_id, room_key, file_path) DO UPDATE SET projection_version = "
            "GREATEST(zenk_context_file_projection.projection_version, EXCLUDED.projection_version), "
            "digest_json = EXCLUDED.digest_json, active_claim_count = EXCLUDED.active_claim_count, "
            "active_writer_count = EXCLUDED.active_writer_count, active_reader_count = "
            "EXCLUDED.active_reader_count, active_ranges_json = EXCLUDED.active_ranges_json, updated_at = "
            "EXCLUDED.updated_at"
          : "INSERT INTO zenk_context_file_projection (repo_id, room_key, file_path, projection_version, "
            "digest_json, active_claim_count, active_writer_count, active_reader_count, active_ranges_json, "
            "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(repo_id, room_key, file_path) DO UPDATE "
            "SET projection_version = MAX(zenk_context_file_projection.projection_version, "
            "excluded.projection_version), digest_json = excluded.digest_json, active_claim_count = "
            "excluded.active_claim_count, active_writer_count = excluded.active_writer_count, "
            "active_reader_count = excluded.active_reader_count, active_ranges_json = excluded.active_ranges_json, "
            "updated_at = excluded.updated_at";
  // One parameter list serves both dialects, so a new column must take the same position in both
  // texts and here.
  return db::Statement{
      sql, {repoId, roomKey, filePath, version, digestText, claimCount, writerCount, readerCount, entriesText, now}};
}

// Runs the statement alone, for writeActivity; the region update takes the statement itself in
// order to pair it with the room's.
Status ProjectionStore::upsertFileProjection(const Context& ctx, std::string_view repoId, std::string_view roomKey,
                                             std::string_view filePath, int64_t version, const json::Value& digest,
                                             int64_t claimCount, int64_t writerCount, int64_t readerCount,
                                             const ActiveEntries& entries, int64_t now) const {
  REREV_ASSIGN_OR_RETURN(auto st, fileProjectionStatement(repoId, roomKey, filePath, version, digest, claimCount,
                                                          writerCount, readerCount, entries, now));
  REREV_RETURN_IF_ERROR(db().exec(ctx, st.sql, st.params));
  return ok();
}

Result<db::Statement> ProjectionStore::roomProjectionStatement(std::string_view repoId, std::string_view roomKey,
                                                               int64_t version, const json::Value& digest,
                                                               int64_t claimCount, int64_t writerCount,
                                                               int64_t readerCount, int64_t pendingCommands,
                                                               int64_t now) const {
  REREV_ASSIGN_OR_RETURN(auto digestText, db::encodeJson(digest));
  // Same rule as for the file row, with the key reduced to repository and room.
  // `pending_command_count` exists only here, as commands are counted for the room and not for a
  // file.
  const char* sql =
      postgres()
          ? "INSERT INTO public.zenk_context_room_projection (repo_id, room_key, projection_version, digest_json, "
            "active_claim_count, active_writer_count, active_reader_count, pending_command_count, updated_at) "
            "VALUES (CAST($1 AS uuid), $2, $3, CAST($4 AS jsonb), $5, $6, $7, $8, $9) ON CONFLICT (repo_id, "
            "room_key) DO UPDATE SET projection_version = GREATEST(zenk_context_room_projection.projection_version, "
            "EXCLUDED.projection_version), digest_json = EXCLUDED.digest_json, active_claim_count = "
            "EXCLUDED.active_claim_count, active_writer_count = EXCLUDED.active_writer_count, active_reader_count = "
            "EXCLUDED.active_reader_count, pending_command_count = EXCLUDED.pending_command_count, updated_at = "
            "EXCLUDED.updated_at"
          : "INSERT INTO zenk_context_room_projection (repo_id, room_key, projection_version, digest_json, "
            "active_claim_count, active_writer_count, active_reader_count, pending_command_count, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(repo_id, room_key) DO UPDATE SET projection_version = "
            "MAX(zenk_context_room_projection.projection_version, excluded.projection_version), digest_json = "
            "excluded.digest_json, active_claim_count = excluded.active_claim_count, active_writer_count = "
            "excluded.active_writer_count, active_reader_count = excluded.active_reader_count, "
            "pending_command_count = excluded.pending_command_count, updated_at = excluded.updated_at";
  // Nine values in column order, for both dialects alike; the digest is bound as text, which
  // PostgreSQL casts to jsonb.
  return db::Statement{
      sql, {repoId, roomKey, version, digestText, claimCount, writerCount, readerCount, pendingCommands, now}};
}

Status ProjectionStore::upsertRoomProjection(const Context& ctx, std::string_view repoId, std::string_view roomKey,
                                             int64_t version, const json::Value& digest, int64_t claimCount,
                                             int64_t writerCount, int64_t readerCount, int64_t pendingCommands,
                                             int64_t now) const {
  // An encoding error returns before anything is executed, so the stored row keeps its former
  // content.
  REREV_ASSIGN_OR_RETURN(auto st, roomProjectionStatement(repoId, roomKey, version, digest, claimCount, writerCount,
                                                          readerCount, pendingCommands, now));
  REREV_RETURN_IF_ERROR(db().exec(ctx, st.sql, st.params));
  return ok();
}

}  // namespace rerev::stores
