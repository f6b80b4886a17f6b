#pragma once
// The two explorer caches (directory listings and path stats) that the Tracker holds.
// Entries are keyed by explorerCacheKey(), fresh while now - at < kLifetimeMs, and
// each map holds at most kCap entries and kBudgetBytes (common/capped_map.h: past either
// after an insert, an arbitrary half is deleted). Every read hands out copies. The cache has its
// own reader-writer lock, taken only around map reads and writes; no file-system call
// ever runs under it.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/capped_map.h"
#include "common/clock.h"
#include "common/mutex.h"
#include "explorer/explorer_types.h"

namespace rerev::explorer {

class ExplorerCache {
 public:
  static constexpr int64_t kLifetimeMs = 15000;
  static constexpr size_t kCap = 200;
  static constexpr size_t kBudgetBytes = 16u << 20;  // for each of the two maps

  // `clock` gives unix milliseconds; tests replace it.
  explicit ExplorerCache(MillisClock clock = systemMillisClock());
  ExplorerCache(const ExplorerCache&) = delete;
  ExplorerCache& operator=(const ExplorerCache&) = delete;

  int64_t now() const { return clock_(); }

  // A copy of a listing stored less than kLifetimeMs before `now`.
  std::optional<std::vector<ExplorerDirectoryEntry>> freshDirectory(const std::string& key, int64_t now) const;
  void storeDirectory(const std::string& key, std::vector<ExplorerDirectoryEntry> entries, int64_t at);

  // A fresh stat entry: the outer optional says whether one was found, the inner one
  // holds the stat, or nullopt for a path recorded as missing.
  std::optional<std::optional<ExplorerPathStat>> freshStat(const std::string& key, int64_t now) const;
  void storeStat(const std::string& key, std::optional<ExplorerPathStat> stat, int64_t at);

  // Forgets, for this exact workspace root only, the listings of the normalised path
  // P, of its parent and of everything within P, and the stats of P and within it
  // (the parent's stat stays). The root path "" forgets the whole workspace.
  void invalidate(const std::string& workspaceRoot, const std::string& normalizedPath);

  void clear();
  size_t directoryCount() const;
  size_t statCount() const;
  size_t directoryBytes() const;
  size_t statBytes() const;

 private:
  struct CachedDirectory {
    std::vector<ExplorerDirectoryEntry> entries;
    int64_t at = 0;
  };
  struct CachedStat {
    std::optional<ExplorerPathStat> stat;  // nullopt: the path did not exist
    int64_t at = 0;
  };
  static size_t weigh(const CachedDirectory& d);
  static size_t weigh(const CachedStat& s);

  MillisClock clock_;
  mutable SharedMutex mu_;
  CappedMap<CachedDirectory> directories_ GUARDED_BY(mu_);
  CappedMap<CachedStat> stats_ GUARDED_BY(mu_);
};

}  // namespace rerev::explorer
