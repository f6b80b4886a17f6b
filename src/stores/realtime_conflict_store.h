#pragma once
// The realtime conflict store.
//
// PostgreSQL: rows of kind 'realtime' in the collaboration service's
// `public.zenk_context_conflicts`. A conflict is keyed inside its repository and room
// by identityKey(file path, client 1, client 2, symbol), exactly as given; its numeric
// id is legacyId("realtime", room key, conflict key), kept in the row's `details`.
// Reporting the same conflict again updates the one row and reopens it.
// SQLite: the table `realtime_conflicts` (created here when missing), one row per
// report, its row id the conflict id.
//
// The store keeps no state and never closes the shared handle.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "db/handle.h"
#include "db/identity.h"
#include "stores/realtime_conflict_records.h"
#include "stores/region_store.h"

namespace rerev::stores {

class RealtimeConflictStore {
 public:
  // Opens the handle and a region store on it (which creates the region tables on
  // SQLite), then on SQLite creates `realtime_conflicts` when it is missing.
  static Result<RealtimeConflictStore> open(const Context& ctx, std::string_view databaseUrl);

  // Records a conflict and answers its id (0 with any failure).
  Result<int64_t> trackRealtimeConflict(const Context& ctx, const RealtimeConflictRecord& record) const;

  // Conflicts newest first, at most `limit` (100 when limit < 1). An empty answer is no
  // list. On PostgreSQL a non-blank room key narrows to that room of its resolved
  // repository; on SQLite the repository id plays no part.
  Result<std::vector<RealtimeConflict>> getRealtimeConflicts(const Context& ctx, std::string_view repoId,
                                                             std::string_view roomKey, std::string_view filePath,
                                                             std::optional<bool> resolved, int64_t limit) const;

  // Marks resolved the conflicts whose id is exactly `conflictId`; an id that matches
  // nothing changes nothing and is no error.
  Status resolveRealtimeConflict(const Context& ctx, int64_t conflictId) const;

 private:
  explicit RealtimeConflictStore(RegionStore regions) : regions_(regions) {}
  db::Handle& handle() const { return regions_.handle(); }
  bool postgres() const { return regions_.dialect() == db::Dialect::kPostgres; }

  RegionStore regions_;
};

}  // namespace rerev::stores
