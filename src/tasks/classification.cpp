#include "tasks/classification.h"

#include "common/digest.h"

namespace rerev::tasks {

Result<ClassificationSnapshot> getClassificationSnapshot(const DiffHunkSource& hunks, const std::string& filePath,
                                                         const std::string& workspaceRoot,
                                                         const std::string& baselineCommit) {
  auto found = hunks(baselineCommit, filePath, workspaceRoot);
  if (!found) return std::unexpected(found.error());
  ClassificationSnapshot snapshot;
  snapshot.filePath = filePath;
  snapshot.baselineCommit = baselineCommit;
  snapshot.rangesWithTypes = buildRangesWithTypesFromHunks(*found);
  snapshot.acceptedAt = unixMillis();
  return snapshot;
}

}  // namespace rerev::tasks
