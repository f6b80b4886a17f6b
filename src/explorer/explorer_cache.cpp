#include "explorer/explorer_cache.h"

#include <mutex>

#include "explorer/explorer_path.h"

namespace rerev {
namespace {

// Past `cap` after an insert, drop n / 2 entries in the map's own order.
template <class Map>
void applyCap(Map& map, size_t cap) {
  if (map.size() <= cap) return;
  size_t drop = map.size() / 2;
  for (auto it = map.begin(); it != map.end() && drop > 0; --drop) it = map.erase(it);
}

}  // namespace

ExplorerCache::ExplorerCache(MillisClock clock) : clock_(std::move(clock)) {}

std::optional<std::vector<ExplorerDirectoryEntry>> ExplorerCache::freshDirectory(const std::string& key,
                                                                                 int64_t now) const {
  std::shared_lock lock(mu_);
  auto it = directories_.find(key);
  if (it == directories_.end() || now - it->second.at >= kLifetimeMs) return std::nullopt;
  return it->second.entries;
}

void ExplorerCache::storeDirectory(const std::string& key, std::vector<ExplorerDirectoryEntry> entries, int64_t at) {
  std::unique_lock lock(mu_);
  directories_[key] = CachedDirectory{std::move(entries), at};
  applyCap(directories_, kCap);
}

std::optional<std::optional<ExplorerPathStat>> ExplorerCache::freshStat(const std::string& key, int64_t now) const {
  std::shared_lock lock(mu_);
  auto it = stats_.find(key);
  if (it == stats_.end() || now - it->second.at >= kLifetimeMs) return std::nullopt;
  return std::optional<std::optional<ExplorerPathStat>>(std::in_place, it->second.stat);
}

void ExplorerCache::storeStat(const std::string& key, std::optional<ExplorerPathStat> stat, int64_t at) {
  std::unique_lock lock(mu_);
  stats_[key] = CachedStat{std::move(stat), at};
  applyCap(stats_, kCap);
}

void ExplorerCache::invalidate(const std::string& workspaceRoot, const std::string& normalizedPath) {
  const std::string& p = normalizedPath;
  const std::string parent = explorerParentPath(p);
  std::unique_lock lock(mu_);
  for (auto it = directories_.begin(); it != directories_.end();) {
    auto [root, path] = parseExplorerCacheKey(it->first);
    bool drop = root == workspaceRoot && (p.empty() || path == parent || isExplorerPathWithin(p, path));
    it = drop ? directories_.erase(it) : std::next(it);
  }
  for (auto it = stats_.begin(); it != stats_.end();) {
    auto [root, path] = parseExplorerCacheKey(it->first);
    bool drop = root == workspaceRoot && isExplorerPathWithin(p, path);
    it = drop ? stats_.erase(it) : std::next(it);
  }
}

void ExplorerCache::clear() {
  std::unique_lock lock(mu_);
  directories_.clear();
  stats_.clear();
}

size_t ExplorerCache::directoryCount() const {
  std::shared_lock lock(mu_);
  return directories_.size();
}

size_t ExplorerCache::statCount() const {
  std::shared_lock lock(mu_);
  return stats_.size();
}

}  // namespace rerev
