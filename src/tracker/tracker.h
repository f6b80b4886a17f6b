#pragma once
// The short-lived caches of git-derived data: diff hunks, compiled mappers, branch
// mappers, ref tips, baseline contents, last-sent signatures and the explorer listings.
//
// Invariants: one reader-writer lock (mu_) guards every cache map; lookups take it
// shared, inserts and clears exclusively. No git run, compilation or file-system call
// happens while it is held, and no other lock is taken under it, so two callers that
// miss at once both compute and the later store wins. Cached lists and mappers are
// shared immutable objects: every caller within an entry's lifetime gets the same one.
// Each cache has a cap on its entries and a budget of bytes (common/capped_map.h): an
// insert that passes either deletes an arbitrary half.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/capped_map.h"
#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "common/line_range.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "explorer/explorer_cache.h"
#include "mapping/cross_branch_mapper.h"
#include "mapping/diff_hunk.h"
#include "git/runner.h"
#include "mapping/hunk_mapper.h"

namespace rerev::tracker {

struct TrackerOptions {
  MillisClock clock;  // unix milliseconds; empty: the wall clock
  git::GitRunner git;      // empty: the git on PATH
};

class Tracker {
 public:
  static constexpr int64_t kCacheTtlMs = 2000;
  static constexpr size_t kDiffHunkCap = 500;
  static constexpr size_t kCompiledMapperCap = 200;
  static constexpr size_t kCrossBranchMapperCap = 200;
  static constexpr size_t kRefTipCap = 500;
  static constexpr size_t kBaselineContentCap = 100;
  static constexpr size_t kLastSentCap = 500;
  static constexpr size_t kDiffHunkBudgetBytes = 64u << 20;
  static constexpr size_t kCompiledMapperBudgetBytes = 64u << 20;
  static constexpr size_t kCrossBranchMapperBudgetBytes = 64u << 20;
  static constexpr size_t kRefTipBudgetBytes = 4u << 20;
  static constexpr size_t kBaselineContentBudgetBytes = 128u << 20;
  static constexpr size_t kLastSentBudgetBytes = 16u << 20;

  using Hunks = std::shared_ptr<const std::vector<mapping::DiffHunk>>;
  using Lines = std::shared_ptr<const std::vector<std::string>>;
  using Mapper = std::shared_ptr<const mapping::CompiledHunkMapper>;
  using BranchMapper = std::shared_ptr<const mapping::CrossBranchMapper>;

  Tracker();
  explicit Tracker(TrackerOptions options);
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Hunks of the working-tree file against the baseline, kept kCacheTtlMs under
  // baseline ":" filePath ":" workspaceRoot. Only a git that cannot run is an error
  // (not stored).
  Result<Hunks> getDiffHunks(const Context& ctx, const std::string& baseline, const std::string& filePath,
                             const std::string& workspaceRoot);
  // The same hunks as their JSON list, encoded once when they were cached.
  Result<std::shared_ptr<const std::string>> getDiffHunksJson(const Context& ctx, const std::string& baseline,
                                                              const std::string& filePath,
                                                              const std::string& workspaceRoot);
  // The compiled form of getDiffHunks, same key and lifetime.
  Result<Mapper> getCompiledMapper(const Context& ctx, const std::string& baseline, const std::string& filePath,
                                   const std::string& workspaceRoot);
  // The file's lines at the baseline, kept without a lifetime (also "no lines") per
  // baseline, file path and workspace root, so repositories never share a text.
  Result<Lines> getBaselineContent(const Context& ctx, const std::string& baseline, const std::string& filePath,
                                   const std::string& workspaceRoot);
  // The mapper between two branches, kept kCacheTtlMs under both branch names, their
  // resolved tips (a moved branch gives a new key), the path and the root. Runs git
  // under the caller's context. Errors (a deadline that ended the git run among them) are
  // not stored.
  Result<BranchMapper> getCrossBranchMapper(const Context& ctx, const std::string& workspaceRoot,
                                            const std::string& branchA, const std::string& branchB,
                                            const std::string& filePath);
  // The commit the ref resolves to, or the ref itself when git cannot resolve it (also
  // kept kCacheTtlMs; a failure, a cancelled call's among them, is not). An empty root or
  // ref is returned at once.
  std::string getRefTip(const Context& ctx, const std::string& workspaceRoot, const std::string& ref);

  // Forgets the file's last-sent signature and its baseline contents under every
  // baseline and root; true when a signature had been stored.
  bool clearFile(const std::string& filePath);
  // Forgets every diff-hunk, compiled-mapper and cross-branch entry whose key contains
  // the text anywhere (an empty text matches all).
  void clearDiffCacheForFile(const std::string& filePath);
  // Empties every cache.
  void clearAll();

  // True (and stores the new signature) when the signature of the ranges differs from
  // the one last stored for the file. Only the first signature text counts.
  bool hasChangedWithRanges(const std::string& filePath, const std::vector<LineRange>& ranges,
                            const std::vector<std::string>& signatures);
  void noteSent(const std::string& filePath, const std::vector<LineRange>& ranges,
                const std::vector<std::string>& signatures);
  // "signature:" and the first signature when it is not empty; else the compact JSON
  // text of the ranges ("[]" for none).
  static std::string rangesToKey(const std::vector<LineRange>& ranges, const std::vector<std::string>& signatures);

  explorer::ExplorerCache& explorerCache() { return explorerCache_; }

  int64_t cacheTTL() const { return cacheTTL_; }
  int64_t now() const { return clock_(); }
  // The git the tracker's computations run through; every run counts in gitRuns().
  const git::GitRunner& git() const { return countedGit_; }
  int64_t gitRuns() const { return gitRuns_.load(std::memory_order_relaxed); }

  struct CacheSizes {
    size_t diffHunks = 0;
    size_t compiledMappers = 0;
    size_t crossBranchMappers = 0;
    size_t refTips = 0;
    size_t baselineContents = 0;
    size_t lastSent = 0;
  };
  CacheSizes cacheSizes() const;
  // The bytes each cache holds, by the same names.
  CacheSizes cacheBytes() const;

 private:
  template <class V>
  struct Timed {
    V value;
    int64_t at = 0;  // when the lookup that missed began
  };
  // A cached diff: the hunks and their JSON list, made together.
  struct HunkSet {
    std::vector<mapping::DiffHunk> hunks;
    std::string json;
  };
  using HunkSetPtr = std::shared_ptr<const HunkSet>;
  Result<HunkSetPtr> hunkSet(const Context& ctx, const std::string& baseline, const std::string& filePath,
                             const std::string& workspaceRoot);

  struct BaselineEntry {
    std::string filePath;
    Lines lines;
  };
  template <class V>
  using TimedMap = CappedMap<Timed<V>>;
  template <class V>
  static size_t weighTimed(const Timed<V>& t);
  static size_t weighBaseline(const BaselineEntry& e);

  // The cache is named by its member so that it is reached only under mu_ here: the
  // lock is given up while `compute` runs.
  template <class V, class Compute>
  auto readThrough(TimedMap<V> Tracker::*cache, const std::string& key, Compute&& compute) -> decltype(compute());

  MillisClock clock_;
  git::GitRunner git_;
  git::GitRunner countedGit_;
  std::atomic<int64_t> gitRuns_{0};
  const int64_t cacheTTL_ = kCacheTtlMs;

  mutable SharedMutex mu_;
  TimedMap<HunkSetPtr> diffHunkCache_ GUARDED_BY(mu_);
  TimedMap<Mapper> compiledMapperCache_ GUARDED_BY(mu_);
  TimedMap<BranchMapper> crossBranchMapperCache_ GUARDED_BY(mu_);
  TimedMap<std::string> refTipCache_ GUARDED_BY(mu_);
  CappedMap<BaselineEntry> baselineContentCache_ GUARDED_BY(mu_);
  CappedMap<std::string> lastSentRanges_ GUARDED_BY(mu_);

  // Listings and stats keep their own lock; it is never taken under mu_.
  explorer::ExplorerCache explorerCache_;

};


}  // namespace rerev::tracker
