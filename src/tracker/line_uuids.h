#pragma once
// Line identities of a file at a commit, read through the tracker's baseline cache.
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "mapping/line_uuid.h"

namespace rerev::tracker {

class Tracker;

// The identities of every line of the file at `commitRef`; a file or revision that
// does not exist gives no identities and lineCount 0. A git failure other than the
// file's absence is "failed to get baseline content: %w".
Result<mapping::LineUuidMap> generateLineUuids(const Context& ctx, Tracker& tracker, const std::string& fileUuid,
                                      const std::string& filePath, const std::string& commitRef,
                                      const std::string& workspaceRoot);

}  // namespace rerev::tracker
