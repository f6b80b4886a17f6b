#pragma once
// The region store: the regions of rooms, the room operation log and the context
// command queue, in the collaboration database.
//
// Two storage forms, chosen by probing on every call (once per operation for a store
// made by withProbeMemo):
//  - the legacy tables `regions` and `revision_log` (created here on SQLite; expected
//    on a PostgreSQL database that lacks the context plane);
//  - the context plane of the collaboration service on PostgreSQL, present when
//    `public.zenk_context_ranges` exists; regions are its rows of range_kind 'region'.
// The operation log has a third home, `public.zenk_context_room_operations`, used when
// the context plane and that table both exist; the service's function assigns
// versions there. On the two log tables this store assigns versions itself, reading the
// room's highest version and inserting the next in one transaction (SQLite) or under a
// transaction-scoped advisory lock per room (PostgreSQL), so concurrent writers never
// share a version.
//
// A RegionStore is a borrowed handle (and, from withProbeMemo, the memo of one
// operation): cheap to build per request, safe to use from several threads. List results that are empty stand for "no
// list", which JSON answers write as null (getOperationsSince excepted: it answers []).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "db/handle.h"
#include "db/room_key.h"
#include "stores/active_entries.h"
#include "stores/probe_memo.h"
#include "stores/region_records.h"
#include "stores/sql_helpers.h"

namespace rerev::stores {

// What became of one change of RegionStore::writeChange.
class [[nodiscard]] ChangeResult {
 public:
  enum class Outcome {
    kWritten,          // its rows are written (in the transaction, when there is one)
    kUndoneAlone,      // it failed and left nothing; the changes before it can be committed
    kTransactionLost,  // it failed and could not be undone alone: the whole transaction must go
  };
  static ChangeResult written() { return ChangeResult(Outcome::kWritten, ok()); }
  static ChangeResult undoneAlone(Error error) {
    return ChangeResult(Outcome::kUndoneAlone, std::unexpected(std::move(error)));
  }
  static ChangeResult transactionLost(Error error) {
    return ChangeResult(Outcome::kTransactionLost, std::unexpected(std::move(error)));
  }

  Outcome outcome() const { return outcome_; }
  bool isWritten() const { return outcome_ == Outcome::kWritten; }
  // Ok when written, else why not.
  const Status& status() const { return status_; }

 private:
  ChangeResult(Outcome outcome, Status status) : outcome_(outcome), status_(std::move(status)) {}

  Outcome outcome_;
  Status status_;
};

class RegionStore {
 public:
  // Opens (or reuses) the handle of `databaseUrl`; on SQLite creates `regions` and then
  // `revision_log` when missing, outside the request's deadline. `ctx` bounds the first
  // connection to the database.
  static Result<RegionStore> open(const Context& ctx, std::string_view databaseUrl);
  // A store on an already opened handle; creates nothing.
  explicit RegionStore(db::HandleRef handle) : handle_(std::move(handle)) {}

  // A copy for one operation of many statements (a persistence run, say): its table
  // probes and repository ids are looked up once and remembered by it and by the
  // stores built from it, instead of before every statement. Drop it with the operation.
  RegionStore withProbeMemo() const;
  // A copy whose room reads for a file's activity take the entries of the region rows
  // they meet again unchanged from `memo` (which outlives operations: it holds only
  // what a row's columns make, never what the database holds).
  RegionStore withEntryMemo(std::shared_ptr<ActiveEntryMemo> memo) const;

  db::Handle& handle() const { return *handle_; }
  // The handle, shared, for another store on the same database.
  const db::HandleRef& sharedHandle() const { return handle_; }
  db::Dialect dialect() const { return handle_->dialect(); }
  // What the store's statements run on: the handle's database, or inside writeAtomically
  // the transaction.
  db::Queryer& db() const;

  // Runs `fn` with a copy of this store whose statements, and those of the stores built
  // on the copy, share one transaction on SQLite: BEGIN IMMEDIATE, then COMMIT when `fn`
  // succeeds and ROLLBACK when it fails, so the rows of one change (its logged
  // operation, its region, its projections) are written together or not at all, and
  // its reads see no other writer half-way. Inside, the operation log appends in that
  // transaction instead of one of its own. On PostgreSQL (where a failed statement would
  // end the whole transaction) and inside a transaction already, `fn` gets this store.
  // `fn` must not set up tables (db::Handle::setUpOnce): a set-up rolled back with the
  // transaction would still count as done.
  Status writeAtomically(const Context& ctx, const std::function<Status(const RegionStore&)>& fn) const;
  // One change among several in writeAtomically's transaction: `fn` runs between a
  // savepoint and its release. When it fails it is rolled back to the savepoint alone
  // (undone alone), so that the changes before it can still be committed; when that
  // roll-back or the release fails, only the whole transaction can be let go
  // (transaction lost). Outside a transaction, writeAtomically: a failure there takes
  // nothing else with it and counts as undone alone.
  ChangeResult writeChange(const Context& ctx, const std::function<Status(const RegionStore&)>& fn) const;
  // Leaves the shared handle open; always ok.
  Status close() { return ok(); }

  // ---- probes ----

  // PostgreSQL with `public.zenk_context_ranges`; false on SQLite without a query.
  Result<bool> useContextPlane(const Context& ctx) const;
  // PostgreSQL with `public.zenk_context_room_operations`; false on SQLite.
  Result<bool> useContextOperationLog(const Context& ctx) const;
  // db::tableExists, through the memo when the store has one.
  Result<bool> tableExists(const Context& ctx, std::string_view table) const;

  // ---- repository ids ----

  // SQLite: `repoId` when not empty, else repoKeyFromRoom(roomKey). PostgreSQL:
  // public.resolve_collaboration_repo_id(repoId or NULL, roomKey, taskId or NULL);
  // anything that goes wrong there gives "" (never an error). A store with a memo
  // remembers the ids it found (not the empty answers).
  std::string resolveRepoId(const Context& ctx, std::string_view roomKey, std::string_view repoId,
                            std::string_view taskId) const;
  // resolveRepoId, failing with "unable to resolve repo_id for room %q" when the
  // database answers no id, and with "resolve repo_id for room %q: <cause>" when the
  // look-up itself fails (the server down, the call's end).
  Result<std::string> requireContextRepoId(const Context& ctx, std::string_view roomKey, std::string_view repoId,
                                           std::string_view taskId) const;

  // ---- regions ----

  // Inserts or replaces the client's row of the file and revives a soft-deleted row.
  // Blank roomKey/clientId/filePath fail with "roomKey, clientId, and filePath are
  // required" and write nothing.
  Status upsertRegion(const Context& ctx, const RegionRecord& record) const;
  // Hard delete of one row; a missing row is no error.
  Status deleteRegion(const Context& ctx, std::string_view roomKey, std::string_view clientId,
                      std::string_view filePath, std::string_view repoId) const;
  // Hard delete of a client's rows in a room; answers the paths listed before the
  // delete, soft-deleted rows included.
  Result<std::vector<std::string>> deleteClientRegions(const Context& ctx, std::string_view roomKey,
                                                       std::string_view clientId, std::string_view repoId) const;
  // Soft delete of one row (legacy: is_deleted 1 and deleted_at now in seconds; context
  // plane: is_deleted TRUE and updated_at now in ms); a missing row is no error.
  Status markRegionDeleted(const Context& ctx, std::string_view roomKey, std::string_view clientId,
                           std::string_view filePath, std::string_view repoId) const;
  // Soft delete of a client's live rows in a room; answers the paths that were live.
  Result<std::vector<std::string>> markClientRegionsDeleted(const Context& ctx, std::string_view roomKey,
                                                            std::string_view clientId, std::string_view repoId) const;
  // Hard delete of rows soft-deleted before `cutoff` (unix seconds), in every room.
  Status pruneOld(const Context& ctx, double cutoff) const;

  // A client's live regions in a room, in database order; rows whose ranges do not
  // decode are left out.
  Result<std::vector<ClientRegion>> loadClientRegions(const Context& ctx, const RegionQuery& query) const;
  // Every live region of a room (minus `excludeClient`, from `minUpdatedAt` on), in
  // database order; legacy rows are completed from their latest "region_update"
  // operation.
  Result<std::vector<RegionBroadcast>> loadRoomRegions(const Context& ctx, const RegionQuery& query) const;
  // The same rows, for the activity of one file, where the room's other
  // regions count only as writers: those on `filePath` (same bytes) come complete, the
  // others with their client id, file path and ranges alone, without the decoding of
  // their JSON columns and the operation-log read that completing them would cost.
  Result<std::vector<RegionBroadcast>> loadRoomRegionsForFile(const Context& ctx, const RegionQuery& query,
                                                              std::string_view filePath) const;
  // The same read with the rows of other files reduced to their client ids, all the
  // activity of a file counts of them.
  Result<RoomRegionsOfFile> loadRoomRegionsOfFile(const Context& ctx, const RegionQuery& query,
                                                  std::string_view filePath) const;
  // loadRoomRegionsOfFile with the file's regions as their active entries, taken from
  // the entry memo (withEntryMemo) for rows already met in the same state.
  Result<RoomEntriesOfFile> loadRoomEntriesOfFile(const Context& ctx, const RegionQuery& query,
                                                  std::string_view filePath) const;
  // loadRoomEntriesOfFile in two halves, for a caller that sends its one read beside
  // others that need no answer of it: the statement (nullopt when the room's regions
  // are not on the context plane, where the read is not one statement), then the
  // answer made of its rows.
  Result<std::optional<OwnedStatement>> roomEntriesOfFileStatement(const Context& ctx, const RegionQuery& query,
                                                                   std::string_view filePath) const;
  RoomEntriesOfFile roomEntriesOfFileFromRows(const RegionQuery& query, std::string_view filePath,
                                              const db::Rows& rows) const;
  // Room key to its live region and client counts, over every room.
  Result<std::map<std::string, RoomSummary>> persistedRoomSummary(const Context& ctx) const;

  // ---- room operation log ----

  // Appends an operation and answers the room's version assigned to it. Blank roomKey,
  // clientId, filePath or operationType fail with "roomKey, clientId, filePath, and
  // operationType are required" (version 0). `timestamp` is unix seconds; a null
  // `operationData` is stored as JSON null.
  Result<int64_t> logOperation(const Context& ctx, std::string_view roomKey, std::string_view clientId,
                               std::string_view filePath, double timestamp, std::string_view operationType,
                               const json::Value& operationData, std::string_view repoId) const;
  // The room's highest version; 0 when it has none.
  Result<int64_t> getLatestVersion(const Context& ctx, std::string_view roomKey) const;
  // getLatestVersion + 1.
  Result<int64_t> nextRoomVersion(const Context& ctx, std::string_view roomKey) const;
  // Operations with a version above `sinceVersion`, ascending, at most `limit` (1000 when
  // limit <= 0). Undecodable operation data reads as an empty object.
  Result<std::vector<OperationRecord>> getOperationsSince(const Context& ctx, std::string_view roomKey,
                                                          int64_t sinceVersion, int64_t limit) const;

  // ---- context command queue ----

  // Queues a command for the collaboration service (context plane only; elsewhere
  // nothing is written and the answer is no id and no error). Answers the command id
  // the service's function returns, or nullopt when it returns NULL.
  Result<std::optional<int64_t>> enqueueContextCommand(const Context& ctx, std::string_view commandType,
                                                       std::string_view roomKey, std::string_view clientId,
                                                       std::string_view commandKey, const json::Value& payload,
                                                       std::optional<int64_t> version, std::string_view repoId,
                                                       std::string_view taskId,
                                                       std::optional<int64_t> extra = std::nullopt) const;

 private:
  // Fills the memo with the answers of every probe an operation's stores may ask on
  // PostgreSQL, in one statement.
  Status prefetchProbes(const Context& ctx) const;
  // logOperation's append to the service's log with the room's repository looked up in
  // the same statement, when the memo knows the function and not yet the id; nullopt
  // when it does not apply or leaves the work to the look-up and the append alone.
  Result<std::optional<int64_t>> appendResolvingRepoId(const Context& ctx, std::string_view roomKey,
                                                       std::string_view clientId, std::string_view filePath,
                                                       double timestamp, std::string_view operationType,
                                                       const std::string& data, std::string_view repoId,
                                                       std::string_view taskId) const;
  // Whether the memo knows that the database has the repository id function.
  bool resolveRepoIdFunctionPresent() const;
  // Whether the memo knows that the database lacks the repository id function.
  bool resolveRepoIdFunctionMissing() const;
  // resolveRepoId with the failure of its look-up kept (a database that answers no id
  // gives "").
  Result<std::string> lookUpRepoId(const Context& ctx, std::string_view roomKey, std::string_view repoId,
                                   std::string_view taskId) const;
  // loadRoomRegions, completing only the rows on `*onlyFile` when it is given, and
  // leaving the other rows out, their client ids in `*otherClients`, when that is given.
  // With `entries`, the rows kept whole go there as their entries instead.
  Result<std::vector<RegionBroadcast>> readRoomRegions(const Context& ctx, const RegionQuery& query,
                                                       const std::string_view* onlyFile,
                                                       std::vector<std::string>* otherClients = nullptr,
                                                       std::vector<FileRegionEntry>* entries = nullptr) const;
  // The context plane's read of a room's live regions (with `onlyFile`, the columns
  // beyond client, file and ranges of only that file's rows), and its rows made into
  // the answer of readRoomRegions.
  static OwnedStatement contextRoomRegionsStatement(const std::string& repoId, const RegionQuery& query,
                                                    const std::string_view* onlyFile);
  std::vector<RegionBroadcast> readContextRoomRows(const RegionQuery& query, const db::Rows& rows,
                                                   const std::string_view* onlyFile,
                                                   std::vector<std::string>* otherClients,
                                                   std::vector<FileRegionEntry>* entries) const;
  // The entry of a row read with the rule `form` (the broadcast it makes, encoded),
  // through the entry memo when the store has one.
  SharedEntry entryOfRow(char form, const std::string& roomKey, const db::Row& row,
                         const std::function<RegionBroadcast()>& broadcast) const;

  db::HandleRef handle_;
  std::shared_ptr<ProbeMemo> memo_;             // null: every probe asks the database
  std::shared_ptr<ActiveEntryMemo> entryMemo_;  // null: every entry is made anew
  db::Tx* tx_ = nullptr;                        // set inside writeAtomically only
};

}  // namespace rerev::stores
