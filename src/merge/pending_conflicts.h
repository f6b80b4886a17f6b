#pragma once
// The text merges the driver left conflicted: `.zenk/pending-conflicts.json` in the
// workspace, one entry per file (the three sides and the reason), newest last, at
// most 50. An empty list removes the file.
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/record.h"

namespace rerev::merge {

struct PendingConflict {
  std::string filePath;
  std::vector<std::string> baseLines;
  std::vector<std::string> oursLines;
  std::vector<std::string> theirsLines;
  std::string conflictReason;
  int64_t timestamp = 0;

  static constexpr auto fields() {
    using R = PendingConflict;
    using json::field;
    return json::Fields{field("filePath", &R::filePath),       field("baseLines", &R::baseLines),
                        field("oursLines", &R::oursLines),     field("theirsLines", &R::theirsLines),
                        field("conflictReason", &R::conflictReason), field("timestamp", &R::timestamp)};
  }
};

inline constexpr size_t kMaxPendingConflicts = 50;

std::vector<PendingConflict> readPendingConflicts(const std::string& workspaceRoot);
// Replaces the file's entry in its place, or appends one; keeps the last 50.
Status writePendingConflict(const std::string& workspaceRoot, PendingConflict conflict);

}  // namespace rerev::merge
