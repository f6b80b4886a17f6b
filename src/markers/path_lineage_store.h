#pragma once
// The path lineage store: file moves recorded per source branch in
// "zenk/path-lineage.json" in the git directory, followed by the stash projection
// from a marker's path to the file's current path. Plain load, change, save; the file
// is replaced whole.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/record.h"
#include "markers/marker_services.h"

namespace rerev::markers {

struct PathMoveRecord {
  std::string workspaceRoot;  // stored, not used by lookups
  std::string sourceBranch;   // as given, not trimmed
  std::string sourcePath;     // normalizeStashMarkerPath form
  std::string currentPath;    // normalizeStashMarkerPath form
  std::string moveRevision;   // stored, not used by lookups
  int64_t movedAt = 0;

  friend bool operator==(const PathMoveRecord&, const PathMoveRecord&) = default;

  static constexpr auto fields() {
    using R = PathMoveRecord;
    using json::field;
    return json::Fields{field("workspaceRoot", &R::workspaceRoot), field("sourceBranch", &R::sourceBranch),
                        field("sourcePath", &R::sourcePath),       field("currentPath", &R::currentPath),
                        field("moveRevision", &R::moveRevision, json::kOmitEmpty),
                        field("movedAt", &R::movedAt)};
  }
};

struct PathLineageStore {
  int64_t version = 1;
  std::vector<PathMoveRecord> records;

  static constexpr auto fields() {
    using R = PathLineageStore;
    using json::field;
    return json::Fields{field("version", &R::version), field("records", &R::records)};
  }
};

struct RecordPathMoveSummary {
  std::string workspaceRoot;
  std::string sourceBranch;  // written even when empty
  int64_t recorded = 1;

  static constexpr auto fields() {
    using R = RecordPathMoveSummary;
    using json::field;
    return json::Fields{field("workspaceRoot", &R::workspaceRoot), field("sourceBranch", &R::sourceBranch),
                        field("recorded", &R::recorded)};
  }
};

// "<git dir>/zenk/path-lineage.json", or git's error.
Result<std::string> pathLineageStorePath(const Context& ctx, const git::GitRunner& git, const std::string& workspaceRoot);
// As the stash marker store: a missing file is an empty store of version 1.
Result<PathLineageStore> loadPathLineageStore(const Context& ctx, const git::GitRunner& git,
                                              const std::string& workspaceRoot);
// Sorts the records (branch, source path, current path, moved-at), sets version 1 and
// replaces the file.
Status savePathLineageStore(const Context& ctx, const git::GitRunner& git, const std::string& workspaceRoot,
                            PathLineageStore& store);

// Upserts the move under (branch, source path, current path) with moved-at now.
Result<RecordPathMoveSummary> recordPathMove(const Context& ctx, const MarkerServices& svc,
                                             const std::string& workspaceRoot, const std::string& sourceBranch,
                                             const std::string& sourcePath, const std::string& currentPath,
                                             const std::string& moveRevision);

// The newest record of `path` (normalised) on `branch` (any branch when empty); on
// equal times the first in the list.
const PathMoveRecord* latestPathMoveRecord(const std::vector<PathMoveRecord>& records, const std::string& branch,
                                           const std::string& path);
// The path the file has now: moves followed from `path`, the branch's own first at
// every step, stopping at a path already visited.
std::string resolveLineagePath(const std::vector<PathMoveRecord>& records, const std::string& branch,
                               const std::string& path);

}  // namespace rerev::markers
