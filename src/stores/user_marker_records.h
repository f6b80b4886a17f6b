#pragma once
// The records of the per-user marker ranges: what an editor reports for one file and
// what a listing gives back. The marker objects themselves are opaque to the store.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/record.h"

namespace rerev::stores {

// Input of UserMarkerStore::upsertUserMarker. An unset list is stored as JSON null.
struct UserMarkerRecord {
  std::string userId;
  std::string repoId;
  std::string filePath;
  std::string baselineCommit;
  std::string sourceBranch;
  std::optional<std::vector<json::Value>> ranges;           // marker-range objects
  std::optional<std::vector<json::Value>> rangesWithTypes;  // typed-range objects
  std::string contentHash;

  static constexpr auto fields() {
    using R = UserMarkerRecord;
    using json::field;
    return json::Fields{field("userId", &R::userId),
                        field("repoId", &R::repoId),
                        field("filePath", &R::filePath),
                        field("baselineCommit", &R::baselineCommit),
                        field("sourceBranch", &R::sourceBranch),
                        field("ranges", &R::ranges),
                        field("rangesWithTypes", &R::rangesWithTypes),
                        field("contentHash", &R::contentHash)};
  }
};

// One stored file of a user's markers (result element of listUserMarkers).
struct UserMarkerRow {
  std::string filePath;
  std::string baselineCommit;
  std::string sourceBranch;
  std::optional<std::vector<json::Value>> ranges;  // unset when the stored text does not decode
  std::vector<json::Value> rangesWithTypes;        // in typed-range order
  std::string contentHash;
  int64_t updatedAtMs = 0;

  static constexpr auto fields() {
    using R = UserMarkerRow;
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("filePath", &R::filePath),
                        field("baselineCommit", &R::baselineCommit, kOmitEmpty),
                        field("sourceBranch", &R::sourceBranch, kOmitEmpty),
                        field("ranges", &R::ranges),
                        field("rangesWithTypes", &R::rangesWithTypes, kOmitEmpty),
                        field("contentHash", &R::contentHash, kOmitEmpty),
                        field("updatedAtMs", &R::updatedAtMs)};
  }
};

}  // namespace rerev::stores
