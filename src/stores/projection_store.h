#pragma once
// The projection store: for every room, and every file of a room, a small summary row
// of the room's present activity (a version that only grows, a digest of the last
// change, counts of claims, writers, readers and pending commands, and for a file its
// active entries), so that readers fetch it in one query instead of recomputing it.
//
// Tables `zenk_context_room_projection` and `zenk_context_file_projection`: created
// here on SQLite, lazily at the start of every operation; on PostgreSQL they belong to
// the collaboration service (schema `public`), as do the claim, presence and command
// tables the activity collection reads. Legacy `region_claims`, `soft_claims` and
// `agent_sessions` are read wherever they exist.
//
// Every update rewrites the whole row from freshly collected activity. Writes keep the
// larger of the stored and the new version, so a stored version never decreases; the
// other columns always take the new values. The store takes no lock and opens no
// transaction: concurrent updates of one projection can both pass a version check or
// lose a raise, and the last write sets digest, counts and entries, unless they run in
// the transaction of a region store's writeAtomically (as the room runtime's do on
// SQLite).
//
// A ProjectionStore borrows the shared handle and holds nothing else (but the memo of
// the region store it is built on, when that has one, and the wall clock that stamps its
// rows and ages them, which tests replace).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "db/handle.h"
#include "stores/projection_records.h"
#include "stores/region_store.h"

namespace rerev::stores {

// Where a region update's payload comes from. A host request's payload is free JSON:
// when the file has no active entry, a non-empty `ranges` list of it is kept as one
// fallback entry. The room runtime's own payload carries typed ranges and never makes one.
enum class PayloadOrigin { kRequest, kRoomRuntime };

class ProjectionStore {
 public:
  // Opens the handle and a region store on it (on SQLite this creates the region
  // store's tables); the projection tables are created by the operations themselves.
  static Result<ProjectionStore> open(const Context& ctx, std::string_view databaseUrl,
                                      MillisClock clock = systemMillisClock());
  explicit ProjectionStore(RegionStore regions, MillisClock clock = systemMillisClock())
      : regions_(regions), clock_(std::move(clock)) {}

  // This store (its clock) on another region store of the same handle: one in a
  // transaction (RegionStore::writeAtomically), say.
  ProjectionStore onRegions(const RegionStore& regions) const { return ProjectionStore(regions, clock_); }

  db::Handle& handle() const { return regions_.handle(); }
  // What the statements run on: the region store's database or transaction.
  db::Queryer& db() const { return regions_.db(); }
  const RegionStore& regions() const { return regions_; }
  // Unix milliseconds of the store's clock.
  int64_t now() const { return clock_(); }

  // ---- updates ----
  // The three updates answer {ok false, missing_projection_scope} without touching the
  // database when the room key (and for a region update the file path) is blank or no
  // repository id resolves. An error always stands for {ok false,
  // projection_update_failed}; projection rows already written stay.

  // Recomputes a file's and its room's projection at `expectedVersion` (when given; a
  // value below the file's current version is {ok false, version_conflict} and writes
  // nothing), else at the file's current version + 1. The payload (null or an object)
  // lends `taskId`, `symbol`, `baselineCommit`, `regionUpdateId` and `ranges`.
  Result<ApplyResult> applyRegionProjectionUpdate(const Context& ctx, std::string_view repoId,
                                                  std::string_view roomKey, std::string_view filePath,
                                                  std::optional<int64_t> expectedVersion,
                                                  const json::Value& payload, PayloadOrigin origin) const;
  // Records a claim event: the room's version + 1, and the file's (the trimmed file
  // path, else the payload's trimmed `filePath`) when there is a file.
  Result<ApplyResult> upsertClaimProjectionActivity(const Context& ctx, std::string_view repoId,
                                                    std::string_view roomKey, std::string_view filePath,
                                                    std::string_view commandEventType,
                                                    const json::Value& payload) const;
  // Records a coordination event: as a claim, the file always from the payload.
  Result<ApplyResult> upsertCoordinationProjectionActivity(const Context& ctx, std::string_view repoId,
                                                           std::string_view roomKey,
                                                           std::string_view commandEventType,
                                                           const json::Value& payload) const;
  // Makes sure the room has a row (version 0, counts 0 when new) and sets only its
  // `updated_at`. No repository id: nothing happens, no error.
  Status heartbeatContextProjection(const Context& ctx, std::string_view roomKey, std::string_view repoId,
                                    std::string_view taskId) const;

  // ---- reads ----
  // nullopt stands for "nothing" (no row, or no repository id), answered as null.

  Result<std::optional<RoomDigest>> getRoomProjectionDigest(const Context& ctx, std::string_view roomKey,
                                                            std::string_view repoId,
                                                            std::string_view taskId) const;
  Result<std::optional<FileDigest>> getFileProjectionDigest(const Context& ctx, std::string_view roomKey,
                                                            std::string_view filePath, std::string_view repoId,
                                                            std::string_view taskId) const;
  // The file's active entries (null elements skipped, a missing `filePath` filled in);
  // an empty list for a row without entries, nullopt without a row.
  Result<std::optional<std::vector<json::Value>>> loadFileRegionsFromProjection(const Context& ctx,
                                                                                std::string_view roomKey,
                                                                                std::string_view filePath,
                                                                                std::string_view repoId,
                                                                                std::string_view taskId) const;
  // Every file's active entries, minus those of `excludeClient` (when not empty), each
  // with its row's file path when it has none; an empty answer is no list.
  Result<std::vector<json::Value>> loadRoomRegionsFromProjection(const Context& ctx, std::string_view roomKey,
                                                                 std::string_view repoId, std::string_view taskId,
                                                                 std::string_view excludeClient) const;
  // loadRoomRegionsFromProjection as a result with its source. `minUpdatedAt` is
  // accepted and not applied: the projection keeps only present entries.
  Result<ProjectionReadResult> loadRoomRegionsProjectionFirst(const Context& ctx, std::string_view roomKey,
                                                              std::string_view repoId, std::string_view taskId,
                                                              std::string_view excludeClient,
                                                              std::optional<double> minUpdatedAt) const;

  // ---- building blocks ----

  // SQLite: creates the two tables when missing. PostgreSQL: nothing.
  Status ensureProjectionSchema(const Context& ctx) const;
  // A non-empty `repoId` as it is; else the region store's resolution ("" = no scope).
  std::string resolveRepoId(const Context& ctx, std::string_view roomKey, std::string_view repoId,
                            std::string_view taskId) const;
  // The stored versions; no row, NULL and any failure read as 0.
  int64_t currentFileProjectionVersion(const Context& ctx, std::string_view repoId, std::string_view roomKey,
                                       std::string_view filePath) const;
  int64_t currentRoomProjectionVersion(const Context& ctx, std::string_view repoId,
                                       std::string_view roomKey) const;
  Result<ProjectionActivity> collectProjectionActivity(const Context& ctx, std::string_view repoId,
                                                       std::string_view roomKey, std::string_view filePath) const;
  // collectProjectionActivity's reads in one round trip, when each of them is a single
  // statement (the context plane with its claim, presence and command tables), else
  // nullopt and nothing read. With `fileVersion`, the file's stored version is read in
  // the same trip: unlike currentFileProjectionVersion's, its failure fails them all.
  Result<std::optional<ProjectionActivity>> readActivityTogether(const Context& ctx, std::string_view repoId,
                                                                 std::string_view roomKey,
                                                                 std::string_view filePath,
                                                                 int64_t* fileVersion) const;
  // The room's claims from `public.zenk_context_claims` (PostgreSQL, active and not
  // expired) or else from the legacy table `table` ("region_claims" or "soft_claims").
  Result<std::vector<json::Value>> loadClaimEntries(const Context& ctx, std::string_view repoId,
                                                    std::string_view table, std::string_view roomKey,
                                                    std::string_view entryType) const;
  Result<int64_t> activeSessionCount(const Context& ctx, std::string_view repoId, std::string_view roomKey) const;
  Result<int64_t> pendingCommandCount(const Context& ctx, std::string_view repoId,
                                      std::string_view roomKey) const;
  // Upserts a file row: the version rises to the larger of stored and `version`.
  Status upsertFileProjection(const Context& ctx, std::string_view repoId, std::string_view roomKey,
                              std::string_view filePath, int64_t version, const json::Value& digest, int64_t claimCount,
                              int64_t writerCount, int64_t readerCount, const ActiveEntries& entries,
                              int64_t now) const;
  // Upserts a room row likewise.
  Status upsertRoomProjection(const Context& ctx, std::string_view repoId, std::string_view roomKey,
                              int64_t version, const json::Value& digest, int64_t claimCount, int64_t writerCount,
                              int64_t readerCount, int64_t pendingCommands, int64_t now) const;

 private:
  bool postgres() const { return regions_.dialect() == db::Dialect::kPostgres; }
  // The statements of the two upserts above.
  Result<db::Statement> fileProjectionStatement(std::string_view repoId, std::string_view roomKey,
                                                std::string_view filePath, int64_t version, const json::Value& digest,
                                                int64_t claimCount, int64_t writerCount, int64_t readerCount,
                                                const ActiveEntries& entries, int64_t now) const;
  Result<db::Statement> roomProjectionStatement(std::string_view repoId, std::string_view roomKey, int64_t version,
                                                const json::Value& digest, int64_t claimCount, int64_t writerCount,
                                                int64_t readerCount, int64_t pendingCommands, int64_t now) const;

  // The activity made of its reads.
  static ProjectionActivity activityOf(RoomEntriesOfFile regions, const std::vector<json::Value>& regionClaims,
                                       const std::vector<json::Value>& softClaims, int64_t sessions,
                                       int64_t pending, std::string_view filePath);

  RegionStore regions_;
  MillisClock clock_;
};

}  // namespace rerev::stores
