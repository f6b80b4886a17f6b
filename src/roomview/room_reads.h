#pragma once
// The room view's own reads of the collaboration database: the repository id, the
// active task branches of a repository, and the room's marker offsets and claims.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "db/handle.h"
#include "roomview/view.h"

namespace rerev::roomview {

// The id of the repository of an author tag and repository name in `repos`
// (`public.repos` on PostgreSQL); "" when the table is missing, the row is missing or
// its id is NULL. Probe and query errors are returned.
rerev::Result<std::string> lookupRepoId(const Context& ctx, const db::Handle& handle, std::string_view author,
                                        std::string_view repo);

// The task branches of a repository whose tasks are not finished, newest first,
// untrimmed. A database without a `tasks` table gives none; a failing probe, query or
// repository lookup is returned.
rerev::Result<std::vector<std::string>> loadActiveTaskBranches(const Context& ctx, const db::Handle& handle,
                                                               std::string_view author, std::string_view repo);

// The insertion-marker offsets of a room, from the context markers where the
// repository is known and the table exists, else from the legacy entries table (none
// when that is missing). `minUpdatedAt` in unix seconds.
rerev::Result<std::vector<MarkerOffset>> loadRoomMarkerOffsets(const Context& ctx, const db::Handle& handle,
                                                               const std::string& roomKey,
                                                               std::optional<double> minUpdatedAt);

struct RoomClaims {
  std::vector<Claim> claims;
  bool supported = false;  // whether a claims table was found
};

// The active claims of a room, oldest first, leaving out those of `excludeClient`.
// `nowMs` decides which claims have expired.
rerev::Result<RoomClaims> loadRoomClaims(const Context& ctx, const db::Handle& handle, const std::string& roomKey,
                                         const std::string& excludeClient, int64_t nowMs);


}  // namespace rerev::roomview
