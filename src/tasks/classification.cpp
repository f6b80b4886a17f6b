/*
 * Turns the hunks the caller's source yields for one file into typed ranges and stamps them with
 * the time of the answer.
 */
#include "tasks/classification.h"

#include "common/clock.h"
#include "common/propagate.h"

namespace rerev::tasks {

Result<ClassificationSnapshot> getClassificationSnapshot(const DiffHunkSource& hunks, const std::string& filePath,
                                                         const std::string& workspaceRoot,
                                                         const std::string& baselineCommit) {
  // The source takes the baseline first, then the file and the root; all are strings, so a swap
  // would still compile.
  REREV_ASSIGN_OR_RETURN(auto found, hunks(baselineCommit, filePath, workspaceRoot));
  ClassificationSnapshot snapshot;
  snapshot.filePath = filePath;
  snapshot.baselineCommit = baselineCommit;
  snapshot.rangesWithTypes = buildRangesWithTypesFromHunks(found);
  snapshot.acceptedAt = unixMillis();
  return snapshot;
}

}  // namespace rerev::tasks
