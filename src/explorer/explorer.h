#pragma once
// The editor's explorer: directory listings, path stats and their invalidation, and
// the filter that keeps the existing files of a list of paths. File system only (no
// git); every path stays inside the workspace root. Listings and stats are cached in
// the given ExplorerCache for 15 s.
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/file_ops.h"
#include "common/workspace_write.h"
#include "explorer/explorer_cache.h"
#include "explorer/explorer_types.h"

namespace rerev::explorer {

// At most this many paths of one filterRepoFilePaths call are looked at.
inline constexpr size_t kFilterRepoFilePathsLimit = 512;

// "folder" for a directory or a link to one (followed), "file" otherwise (a link
// that cannot be followed included); `entry` is an entry of the held `directory`.
std::string explorerEntryKind(const fs::WorkspaceFolder& directory, const fs::DirEntry& entry);

// The entries of a workspace directory: folders first, then files, each by name in
// byte order; hidden and ignored entries included. The directory is listed from a
// descriptor of the root: a link on the way that leads out of the root is refused as
// "path escapes workspace root". File-system errors come back as the file system gave
// them.
Result<std::vector<ExplorerDirectoryEntry>> listExplorerDirectory(ExplorerCache& cache, const Context& ctx,
                                                                  const std::string& workspaceRoot,
                                                                  const std::string& relativePath);

// The kind of one path, following links; nullopt (no error) when it does not exist.
Result<std::optional<ExplorerPathStat>> statExplorerPath(ExplorerCache& cache, const Context& ctx,
                                                         const std::string& workspaceRoot,
                                                         const std::string& relativePath);

// Forgets what was listed or stated at and below a path (see ExplorerCache::invalidate).
void invalidateExplorerPath(ExplorerCache& cache, const std::string& workspaceRoot, const std::string& relativePath);

// The normalised forms of those of the first 512 paths that name existing files (a link
// to a file included), each once, in request order. An empty request gives nullopt
// (JSON null); unusable paths are skipped silently. Nothing is cached.
Result<std::optional<std::vector<std::string>>> filterRepoFilePaths(const Context& ctx,
                                                                    const std::string& workspaceRoot,
                                                                    const std::vector<std::string>& paths);

}  // namespace rerev::explorer
