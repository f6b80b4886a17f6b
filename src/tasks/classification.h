#pragma once
// The classification snapshot of one file: its changed line ranges against a baseline,
// each with its change kind. The daemon keeps no classification state of its own, so
// every answer calls the file stable, without reason or burst.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/record.h"
#include "mapping/diff_hunk.h"
#include "mapping/ranges_with_types.h"

namespace rerev::tasks {

struct ClassificationSnapshot {
  std::string filePath;        // as requested
  std::string baselineCommit;  // as requested
  std::vector<mapping::RangeWithChangeType> rangesWithTypes;  // in hunk order, [] when unchanged
  std::string stability = "stable";
  int64_t acceptedAt = 0;  // unix ms of the answer
  std::string reason;
  bool burstActive = false;

  static constexpr auto fields() {
    using R = ClassificationSnapshot;
    using json::field;
    return json::Fields{field("filePath", &R::filePath),
                        field("baselineCommit", &R::baselineCommit),
                        field("rangesWithTypes", &R::rangesWithTypes),
                        field("stability", &R::stability),
                        field("acceptedAt", &R::acceptedAt),
                        field("reason", &R::reason, json::kOmitEmpty),
                        field("burstActive", &R::burstActive)};
  }
};

// The zero-context hunks of a file against a baseline (the tracker's cached diff).
using DiffHunkSource = std::function<Result<std::vector<mapping::DiffHunk>>(
    const std::string& baselineCommit, const std::string& filePath, const std::string& workspaceRoot)>;

// The hunks' failure is the error.
Result<ClassificationSnapshot> getClassificationSnapshot(const DiffHunkSource& hunks, const std::string& filePath,
                                                         const std::string& workspaceRoot,
                                                         const std::string& baselineCommit);

}  // namespace rerev::tasks
