/*
 * Answers the explorer calls from the free functions of `explorer`. The first three pass the
 * Tracker's explorer cache along; the file filter works without it. Where a result can fail, its
 * error is moved into the answer before the value is dereferenced.
 */
#include "rpc/explorer/handlers_explorer.h"

#include "explorer/explorer.h"
#include "rpc/explorer/params_explorer.h"
#include "tracker/tracker.h"

namespace rerev::rpc {

HandlerResult handleListExplorerDirectory(const Call& call, const ListExplorerDirectoryParams& p) {
  auto entries = explorer::listExplorerDirectory(call.tracker().explorerCache(), call.ctx, p.workspaceRoot, p.directoryPath);
  if (!entries) return std::unexpected(std::move(entries.error()));
  return reply(*entries);

}

HandlerResult handleStatExplorerPath(const Call& call, const StatExplorerPathParams& p) {
  auto stat = explorer::statExplorerPath(call.tracker().explorerCache(), call.ctx, p.workspaceRoot, p.nodePath);
  if (!stat) return std::unexpected(std::move(stat.error()));
  return reply(*stat);

}

HandlerResult handleInvalidateExplorerPath(const Call& call, const InvalidateExplorerPathParams& p) {
  // The outcome is not looked at, so the caller gets the same empty answer whether or not the path
  // was known.
  explorer::invalidateExplorerPath(call.tracker().explorerCache(), p.workspaceRoot, p.nodePath);
  return noValue();

}

HandlerResult handleFilterRepoFilePaths(const Call& call, const FilterRepoFilePathsParams& p) {
  auto paths = explorer::filterRepoFilePaths(call.ctx, p.workspaceRoot, p.relativePaths);
  if (!paths) return std::unexpected(std::move(paths.error()));
  return reply(*paths);

}

}  // namespace rerev::rpc
