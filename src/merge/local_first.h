#pragma once
// The local-first flag: while the daemon pulls a branch from its own remote, a merge
// driver started by that merge keeps the local side. The flag is on for a workspace
// when ZENK_MERGE_LOCAL_FIRST (trimmed) is exactly "1", or when the marker file
// zenk_merge_local_first in the workspace's .git directory belongs to a running
// process. The marker holds "1", a newline, and its writer's process id on a second
// line; a marker whose writer no longer runs is ignored.
#include <string>
#include <string_view>

#include "common/error.h"

namespace rerev::merge {

inline constexpr std::string_view kLocalFirstMarkerName = "zenk_merge_local_first";

// Writes the marker (mode 0600) when root/.git is a directory; nothing otherwise.
Status writeMergeLocalFirstMarker(std::string_view workspaceRoot);
// Removes the marker; errors ignored.
void clearMergeLocalFirstMarker(std::string_view workspaceRoot);
// A marker exists and its writer (when it names one) still runs.
bool isMergeLocalFirstMarkerPresent(std::string_view workspaceRoot);
bool isMergeLocalFirstActive(std::string_view workspaceRoot);

}  // namespace rerev::merge
