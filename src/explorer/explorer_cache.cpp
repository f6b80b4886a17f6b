/*
 * Holds listings and stats in two separate maps behind one reader-writer lock. Callers read the
 * clock once through now() and pass that time both to the fresh lookups and to the later store, so
 * the cache itself never decides when an entry was made. Reads copy under the shared lock; stores,
 * invalidation and clearing take the exclusive one.
 */
#include "explorer/explorer_cache.h"

#include "common/clock.h"
#include "explorer/explorer_path.h"

namespace rerev::explorer {
// Each map has its own cap and budget, so many stats cannot push out listings.
ExplorerCache::ExplorerCache(MillisClock clock)
    : clock_(std::move(clock)),
      directories_(kCap, kBudgetBytes, &ExplorerCache::weigh),
      stats_(kCap, kBudgetBytes, &ExplorerCache::weigh) {}

size_t ExplorerCache::weigh(const CachedDirectory& d) {
  // Counts capacity, not size, since reserved memory is in use as well.
  size_t n = d.entries.capacity() * sizeof(ExplorerDirectoryEntry);
  for (const auto& e : d.entries) n += e.name.capacity() + e.kind.capacity();
  return n;
}

size_t ExplorerCache::weigh(const CachedStat& s) {
  // A path recorded as missing weighs 0 here; the entry cap still limits how many there are.
  return s.stat ? s.stat->path.capacity() + s.stat->kind.capacity() : 0;
}

std::optional<std::vector<ExplorerDirectoryEntry>> ExplorerCache::freshDirectory(const std::string& key,
                                                                                 int64_t now) const {
  ReaderLock lock(mu_);
  const CachedDirectory* d = directories_.find(key);
  // An entry is fresh at an age of 14999 ms and stale at 15000. A stale one is left in place, as
  // the shared lock allows no change.
  if (d == nullptr || now - d->at >= kLifetimeMs) return std::nullopt;
  return d->entries;
}

void ExplorerCache::storeDirectory(const std::string& key, std::vector<ExplorerDirectoryEntry> entries, int64_t at) {
  WriterLock lock(mu_);
  directories_.put(key, CachedDirectory{std::move(entries), at});
}

std::optional<std::optional<ExplorerPathStat>> ExplorerCache::freshStat(const std::string& key, int64_t now) const {
  ReaderLock lock(mu_);
  const CachedStat* c = stats_.find(key);
  if (c == nullptr || now - c->at >= kLifetimeMs) return std::nullopt;
  // The outer optional is filled even when the inner one is empty, which keeps "known to be
  // missing" apart from "not cached".
  return std::optional<std::optional<ExplorerPathStat>>(std::in_place, c->stat);
}

void ExplorerCache::storeStat(const std::string& key, std::optional<ExplorerPathStat> stat, int64_t at) {
  WriterLock lock(mu_);
  stats_.put(key, CachedStat{std::move(stat), at});
}

void ExplorerCache::invalidate(const std::string& workspaceRoot, const std::string& normalizedPath) {
  const std::string& p = normalizedPath;
  const std::string parent = explorerParentPath(p);
  WriterLock lock(mu_);
  directories_.eraseIf([&](const std::string& key, const CachedDirectory&) {
    auto [root, path] = parseExplorerCacheKey(key);
    // For "a/b" this drops the listings of "a", "a/b" and "a/b/c" but keeps "a/bc". The parent
    // goes because its listing shows the name and kind of the changed entry.
    return root == workspaceRoot && (p.empty() || path == parent || isExplorerPathWithin(p, path));
  });
  stats_.eraseIf([&](const std::string& key, const CachedStat&) {
    auto [root, path] = parseExplorerCacheKey(key);
    return root == workspaceRoot && isExplorerPathWithin(p, path);
  });
}

void ExplorerCache::clear() {
  WriterLock lock(mu_);
  directories_.clear();
  stats_.clear();
}

size_t ExplorerCache::directoryCount() const {
  ReaderLock lock(mu_);
  return directories_.size();
}

size_t ExplorerCache::statCount() const {
  ReaderLock lock(mu_);
  return stats_.size();
}

size_t ExplorerCache::directoryBytes() const {
  ReaderLock lock(mu_);
  return directories_.bytes();
}

size_t ExplorerCache::statBytes() const {
  ReaderLock lock(mu_);
  return stats_.bytes();
}

}  // namespace rerev::explorer
