#pragma once
// The explorer handlers: directory listings, path stats, their invalidation, and the
// repository file filter. They reach the explorer cache
// through the Tracker.
#include "rpc/core/handler.h"
#include "rpc/explorer/params_explorer.h"

namespace rerev::rpc {

HandlerResult handleListExplorerDirectory(const Call& call, const ListExplorerDirectoryParams& p);  // list of ExplorerDirectoryEntry
HandlerResult handleStatExplorerPath(const Call& call, const StatExplorerPathParams& p);       // ExplorerPathStat, or null
HandlerResult handleInvalidateExplorerPath(const Call& call, const InvalidateExplorerPathParams& p); // no value
HandlerResult handleFilterRepoFilePaths(const Call& call, const FilterRepoFilePathsParams& p);    // list of paths, or null

}  // namespace rerev::rpc
