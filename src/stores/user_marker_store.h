#pragma once
// Per-user marker ranges: for one user, repository and file, the markers that the
// user's editor last reported, so that they survive an editor restart.
//
// SQLite: the table `user_marker_ranges` (times in unix ms) and its index are created
// when missing before every operation, after the arguments passed their tests.
// PostgreSQL: the collaboration service's `public.user_marker_ranges`, whose `repo_id`
// is a uuid and whose time is a timestamp; repository ids are not resolved, so callers
// pass uuid texts there.
//
// Keys must be non-blank after trimming but are stored and compared untrimmed. The
// store keeps no state: each operation is one statement after the schema statements.
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "db/handle.h"
#include "stores/user_marker_records.h"

namespace rerev::stores {

class UserMarkerStore {
 public:
  // A store on an already opened handle (the region store's, usually).
  explicit UserMarkerStore(db::HandleRef handle) : handle_(std::move(handle)) {}

  // Replaces every stored value of the key (blank texts become NULL), time set anew.
  Status upsertUserMarker(const Context& ctx, const UserMarkerRecord& record) const;
  // The user's rows of the repository in file-path order; [] when there are none.
  Result<std::vector<UserMarkerRow>> listUserMarkers(const Context& ctx, std::string_view userId,
                                                     std::string_view repoId) const;
  // Removes one file's row; a missing row is no error.
  Status deleteUserMarker(const Context& ctx, std::string_view userId, std::string_view repoId,
                          std::string_view filePath) const;
  // Removes the user's rows of the repository; answers how many went.
  Result<int64_t> deleteUserMarkersForRepo(const Context& ctx, std::string_view userId,
                                           std::string_view repoId) const;
  // Removes every row last upserted before `cutoffMs` (a row at the cutoff stays).
  Result<int64_t> pruneUserMarkers(const Context& ctx, int64_t cutoffMs) const;

 private:
  Status ensureUserMarkerSchema(const Context& ctx) const;
  bool postgres() const { return handle_->dialect() == db::Dialect::kPostgres; }

  db::HandleRef handle_;
};

}  // namespace rerev::stores
