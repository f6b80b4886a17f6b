/*
 * Gives each user-marker call a typed record, built like the region-store ones: plain members plus
 * a `fields()` table that ties JSON keys to them. The markers are keyed by user, repository and
 * file, and the records differ mainly in how much of that key they carry. Unlike in the
 * region-store records, the `repoId` rows have no kOmitEmpty.
 */
#pragma once
// Parameter records of the user-marker handlers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/record.h"
#include "rpc/core/params.h"

namespace rerev::rpc {

// `ranges` and `rangesWithTypes` tell an absent (or null) list from []: absent ranges
// are stored and listed back as null, absent typed ranges are stored as none; [] is
// stored as [].
struct UpsertUserMarkerParams {
  std::string databaseUrl;
  std::string userId;
  std::string repoId;
  std::string filePath;
  std::string baselineCommit;
  std::string sourceBranch;
  // Elements are free objects here, not the LineRange of UpsertRegionParams, so the members inside
  // a range are not checked by this record. `objectValues` turns such a list into plain JSON
  // values and keeps unset and [] apart.
  std::optional<std::vector<FreeObject>> ranges;
  std::optional<std::vector<FreeObject>> rangesWithTypes;
  std::string contentHash;

  static constexpr auto fields() {
    using R = UpsertUserMarkerParams;
    using json::field;
    return json::Fields{field("databaseUrl", &R::databaseUrl),
                        field("userId", &R::userId),
                        field("repoId", &R::repoId),
                        field("filePath", &R::filePath),
                        field("baselineCommit", &R::baselineCommit, json::kOmitEmpty),
                        field("sourceBranch", &R::sourceBranch, json::kOmitEmpty),
                        field("ranges", &R::ranges),
                        field("rangesWithTypes", &R::rangesWithTypes, json::kOmitEmpty),
                        field("contentHash", &R::contentHash, json::kOmitEmpty)};
  }
};

// A user's markers in one repository.
struct UserRepoParams {
  std::string databaseUrl;
  std::string userId;
  std::string repoId;

  static constexpr auto fields() {
    using R = UserRepoParams;
    using json::field;
    return json::Fields{field("databaseUrl", &R::databaseUrl),
                        field("userId", &R::userId),
                        field("repoId", &R::repoId)};
  }
};

// UserRepoParams plus `filePath`, so one file's markers are named instead of those of the whole
// repository.
struct DeleteUserMarkerParams {
  std::string databaseUrl;
  std::string userId;
  std::string repoId;
  std::string filePath;

  static constexpr auto fields() {
    using R = DeleteUserMarkerParams;
    using json::field;
    return json::Fields{field("databaseUrl", &R::databaseUrl),
                        field("userId", &R::userId),
                        field("repoId", &R::repoId),
                        field("filePath", &R::filePath)};
  }
};

struct PruneUserMarkersParams {
  std::string databaseUrl;
  // A whole number under its own key, whereas the region prune takes a double named
  // `cutoffUpdatedAt`; the two requests are not interchangeable. It reads 0 when never set.
  int64_t cutoffMs = 0;

  static constexpr auto fields() {
    using R = PruneUserMarkersParams;
    using json::field;
    return json::Fields{field("databaseUrl", &R::databaseUrl),
                        field("cutoffMs", &R::cutoffMs)};
  }
};

// Records that share one shape.
using ListUserMarkersParams = UserRepoParams;
using DeleteUserMarkersForRepoParams = UserRepoParams;

}  // namespace rerev::rpc
