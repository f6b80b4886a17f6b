#pragma once
// The explorer handlers of the render-marker family: directory listings, path stats,
// their invalidation, and the repository file filter. They reach the explorer cache
// through the Tracker.
#include "rpc/handler.h"

namespace rerev::rpc {

HandlerResult handleListExplorerDirectory(const Call& call);  // list of ExplorerDirectoryEntry
HandlerResult handleStatExplorerPath(const Call& call);       // ExplorerPathStat, or null
HandlerResult handleInvalidateExplorerPath(const Call& call); // no value
HandlerResult handleFilterRepoFilePaths(const Call& call);    // list of paths, or null

}  // namespace rerev::rpc
