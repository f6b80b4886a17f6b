/*
 * Builds a file's line identities from its text at a commit, taking the lines from the tracker so
 * that a cached baseline saves a git run.
 */
#include "tracker/line_uuids.h"

#include "tracker/tracker.h"

namespace rerev::tracker {

Result<mapping::LineUuidMap> generateLineUuids(const Context& ctx, Tracker& tracker, const std::string& fileUuid,
                                      const std::string& filePath, const std::string& commitRef,
                                      const std::string& workspaceRoot) {
  auto lines = tracker.getBaselineContent(ctx, commitRef, filePath, workspaceRoot);
  if (!lines) {
    return fail(Error::wrap("failed to get baseline content", lines.error()));
  }
  // The local shared pointer keeps the lines alive here even if the cache drops them.
  return mapping::buildLineUuidMap(fileUuid, commitRef, **lines);
}

}  // namespace rerev::tracker
