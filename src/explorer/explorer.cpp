/*
 * Answers the editor's questions about folders and paths below a workspace root. Listing and stat
 * follow the same path: normalise, build the cache key, return a fresh cached answer, and only
 * then check the context, touch the disk and store the result. The filter for lists of paths goes
 * to the disk without the cache. After a change on disk, invalidateExplorerPath() makes the next
 * question read anew instead of waiting for the entry to expire.
 */
#include "explorer/explorer.h"

#include <algorithm>
#include <unordered_set>

#include "common/path.h"
#include "common/workspace_write.h"
#include "common/propagate.h"
#include "explorer/explorer_path.h"

namespace rerev::explorer {

// Only links cost an extra stat; for other entries the listing already tells the kind.
std::string explorerEntryKind(const fs::WorkspaceFolder& directory, const fs::DirEntry& entry) {
  if (entry.isDir()) return std::string(kExplorerFolder);
  if (entry.isSymlink()) {
    // Looked up in the folder that was listed, whatever its path leads to now.
    auto target = fs::stat(directory.descriptorPath() + "/" + entry.name);
    // A failed stat, as for a dangling link, falls through to "file", so one bad link does not
    // fail the whole listing.
    if (target && target->isDir()) return std::string(kExplorerFolder);
  }
  return std::string(kExplorerFile);
}

Result<std::vector<ExplorerDirectoryEntry>> listExplorerDirectory(ExplorerCache& cache, const Context& ctx,
                                                                  const std::string& workspaceRoot,
                                                                  const std::string& relativePath) {
  // Normalising before the key is built lets "./src", "/src" and "src" share one cache entry.
  const std::string rel = normalizeExplorerPath(relativePath);
  const std::string key = explorerCacheKey(workspaceRoot, rel);
  // Taken before the disk is read, so the entry's age also covers the time the reading took.
  const int64_t now = cache.now();
  // A cached answer is returned even when the context is already cancelled, as it costs no disk
  // work.
  if (auto cached = cache.freshDirectory(key, now)) return std::move(*cached);
  REREV_RETURN_IF_ERROR(ctx.check());

  REREV_ASSIGN_OR_RETURN(auto dir, resolveExplorerAbsolutePath(workspaceRoot, rel));
  // The folder is opened from the root's descriptor and listed by its own, so a folder
  // on the way swapped for a link to another place lists none of that place's names:
  // a link is followed only while it stays inside the root.
  REREV_ASSIGN_OR_RETURN(auto root, fs::openWorkspaceFolder(path::clean(workspaceRoot), ""));
  auto folder = fs::openWorkspaceFolderToRead(root, rel);
  if (!folder) {
    // Gives the same message as resolveExplorerAbsolutePath(), so callers see one error whether
    // the text of the path or a link leads outside.
    if (folder.error().is(ErrorKind::kOutsideWorkspace)) return fail("path escapes workspace root");
    return std::unexpected(std::move(folder.error()));
  }
  REREV_ASSIGN_OR_RETURN(auto dirEntries, fs::readDirAt(folder->fd(), dir));

  std::vector<ExplorerDirectoryEntry> entries;
  entries.reserve(dirEntries.size());
  for (const auto& entry : dirEntries) {
    // Checked for each entry because a link needs a stat, which can add up in a large folder.
    // Leaving here stores nothing, so no partial listing is cached.
    REREV_RETURN_IF_ERROR(ctx.check());
    entries.push_back(ExplorerDirectoryEntry{entry.name, explorerEntryKind(*folder, entry)});
  }
  // Folder "z" comes before file "a", and among files "B" comes before "a", since names compare by
  // bytes.
  std::sort(entries.begin(), entries.end(), [](const ExplorerDirectoryEntry& a, const ExplorerDirectoryEntry& b) {
    bool aFolder = a.kind == kExplorerFolder;
    bool bFolder = b.kind == kExplorerFolder;
    if (aFolder != bFolder) return aFolder;
    return a.name < b.name;
  });
  // The cache gets its own copy, and the caller is free to change the returned one.
  cache.storeDirectory(key, entries, now);
  return entries;
}

Result<std::optional<ExplorerPathStat>> statExplorerPath(ExplorerCache& cache, const Context& ctx,
                                                         const std::string& workspaceRoot,
                                                         const std::string& relativePath) {
  const std::string rel = normalizeExplorerPath(relativePath);
  const std::string key = explorerCacheKey(workspaceRoot, rel);
  const int64_t now = cache.now();
  if (auto cached = cache.freshStat(key, now)) return std::move(*cached);
  REREV_RETURN_IF_ERROR(ctx.check());

  REREV_ASSIGN_OR_RETURN(auto abs, resolveExplorerAbsolutePath(workspaceRoot, rel));
  // Follows links, so a dangling link counts as not existing.
  auto info = fs::stat(abs);
  if (!info) {
    if (info.error().is(ErrorKind::kNotExist)) {
      // Absence is cached too, so repeated questions about a missing path skip the disk. A file
      // created there stays unseen until the entry expires or the path is invalidated. Other
      // errors are not cached and are tried again on the next call.
      cache.storeStat(key, std::nullopt, now);
      return std::optional<ExplorerPathStat>();
    }
    return fail(std::move(info.error()));
  }
  ExplorerPathStat stat{rel, std::string(info->isDir() ? kExplorerFolder : kExplorerFile)};
  cache.storeStat(key, stat, now);
  return std::optional<ExplorerPathStat>(std::move(stat));
}

void invalidateExplorerPath(ExplorerCache& cache, const std::string& workspaceRoot, const std::string& relativePath) {
  // Only the path is normalised; the root must be spelled exactly as in the calls that filled the
  // cache.
  cache.invalidate(workspaceRoot, normalizeExplorerPath(relativePath));
}

Result<std::optional<std::vector<std::string>>> filterRepoFilePaths(const Context& ctx,
                                                                    const std::string& workspaceRoot,
                                                                    const std::vector<std::string>& paths) {
  // Only an empty request gives nullopt; when all paths are skipped the result is an empty list.
  if (paths.empty()) return std::optional<std::vector<std::string>>();
  // The limit counts the request as it came, so duplicates and unusable paths use it up as well.
  const size_t limit = std::min(paths.size(), kFilterRepoFilePathsLimit);
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < limit; ++i) {
    REREV_RETURN_IF_ERROR(ctx.check());
    std::string rel = normalizeExplorerPath(paths[i]);
    // An empty result names the root, which is a folder. The path is marked as seen before it is
    // looked at, so a repeated bad path costs one look.
    if (rel.empty() || !seen.insert(rel).second) continue;
    auto abs = resolveExplorerAbsolutePath(workspaceRoot, rel);
    if (!abs) continue;
    // Looked at without following links first, so only a link needs the second stat; one that
    // dangles or leads to a folder is skipped.
    auto info = fs::lstat(*abs);
    if (!info || info->isDir()) continue;
    if (info->isSymlink()) {
      auto target = fs::stat(*abs);
      if (!target || target->isDir()) continue;
    }
    out.push_back(std::move(rel));
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

}  // namespace rerev::explorer
