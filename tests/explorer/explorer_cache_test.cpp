/*
 * Checks the in-memory store that keeps directory listings and path stats under keys made of a
 * workspace root and a path. The tests fill a cache through storeDirectory and storeStat with
 * explicit times and read it back with freshDirectory and freshStat, so none of them waits for
 * time to pass. They cover expiry, the cap on the number of entries, the byte budget for listings
 * and the reach of an invalidation. Listings and stats are counted and trimmed separately, though
 * an invalidation or a clear reaches both.
 */
#include "explorer/explorer_cache.h"

#include <gtest/gtest.h>

#include "explorer/explorer_path.h"

namespace rerev::explorer {
namespace {

std::vector<ExplorerDirectoryEntry> listing(const std::string& name) { return {{name, "file"}}; }

TEST(ExplorerCacheTest, LifetimeIsFifteenSeconds) {
  ExplorerCache cache([] { return int64_t{0}; });
  const std::string key = explorerCacheKey("/ws", "src");
  cache.storeDirectory(key, listing("a"), 1000);
  EXPECT_EQ(cache.freshDirectory(key, 1000), listing("a"));
  // Stored at 1000, the entry is 14999 ms old here and still fresh; at 16000 its age is exactly
  // 15000 and it is already stale, so the limit is exclusive.
  EXPECT_EQ(cache.freshDirectory(key, 15999), listing("a"));
  EXPECT_FALSE(cache.freshDirectory(key, 16000));
  EXPECT_FALSE(cache.freshDirectory(explorerCacheKey("/ws", "other"), 1000));

  cache.storeStat(key, ExplorerPathStat{"src", "folder"}, 1000);
  auto stat = cache.freshStat(key, 15999);
  ASSERT_TRUE(stat);
  EXPECT_EQ(*stat, (ExplorerPathStat{"src", "folder"}));
  EXPECT_FALSE(cache.freshStat(key, 16000));

  // A path known to be missing is remembered too. The outer optional tells whether the cache has
  // an answer, the inner one whether the path exists, so callers must test them in that order.
  cache.storeStat(explorerCacheKey("/ws", "gone"), std::nullopt, 1000);
  auto missing = cache.freshStat(explorerCacheKey("/ws", "gone"), 2000);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST(ExplorerCacheTest, CapDropsHalfOnOverflow) {
  ExplorerCache cache;
  // Exactly 200 entries fit; trimming starts only when a store takes the count past that.
  for (int i = 0; i < 200; ++i) cache.storeDirectory(explorerCacheKey("/ws", "d" + std::to_string(i)), {}, 0);
  EXPECT_EQ(cache.directoryCount(), 200u);
  cache.storeDirectory(explorerCacheKey("/ws", "one-more"), {}, 0);
  EXPECT_EQ(cache.directoryCount(), 101u);  // 201 - 201 / 2
  EXPECT_EQ(cache.statCount(), 0u);

  // The 201st stat trims the stats alone: the listings keep their 101.
  for (int i = 0; i < 201; ++i) cache.storeStat(explorerCacheKey("/ws", "s" + std::to_string(i)), std::nullopt, 0);
  EXPECT_EQ(cache.statCount(), 101u);
  EXPECT_EQ(cache.directoryCount(), 101u);
  cache.clear();
  EXPECT_EQ(cache.directoryCount(), 0u);
  EXPECT_EQ(cache.statCount(), 0u);
}

TEST(ExplorerCacheTest, ListingsStayWithinTheByteBudget) {
  ExplorerCache cache;
  // Large listings: each about a sixth of the budget.
  std::vector<ExplorerDirectoryEntry> big(2000, ExplorerDirectoryEntry{std::string(1400, 'n'), "file"});
  // Fifty listings are far below the cap of 200 entries, so only the byte budget can push older
  // ones out here.
  for (int i = 0; i < 50; ++i) {
    cache.storeDirectory(explorerCacheKey("/ws", "d" + std::to_string(i)), big, 0);
    EXPECT_LE(cache.directoryBytes(), ExplorerCache::kBudgetBytes) << i;
  }
  EXPECT_GT(cache.directoryCount(), 0u);
  EXPECT_LT(cache.directoryCount(), 50u);
}

TEST(ExplorerCacheTest, InvalidateDropsParentSelfAndBelowOfOneRootOnly) {
  ExplorerCache cache;
  const std::vector<std::string> paths{"", "src", "src/app", "src/app/deep", "src/apple", "lib"};
  for (const auto& p : paths) {
    cache.storeDirectory(explorerCacheKey("/ws", p), {}, 0);
    cache.storeStat(explorerCacheKey("/ws", p), ExplorerPathStat{p, "folder"}, 0);
    cache.storeDirectory(explorerCacheKey("/ws/", p), {}, 0);
    cache.storeStat(explorerCacheKey("/ws/", p), ExplorerPathStat{p, "folder"}, 0);
  }
  cache.invalidate("/ws", "src/app");
  // Both probes read at time 0, the time of storing, so a miss can come only from the invalidation
  // and not from age.
  auto dir = [&](const std::string& root, const std::string& p) {
    return cache.freshDirectory(explorerCacheKey(root, p), 0).has_value();
  };
  auto stat = [&](const std::string& root, const std::string& p) {
    return cache.freshStat(explorerCacheKey(root, p), 0).has_value();
  };
  EXPECT_TRUE(dir("/ws", ""));
  EXPECT_FALSE(dir("/ws", "src"));  // the listing that shows src/app
  EXPECT_FALSE(dir("/ws", "src/app"));
  EXPECT_FALSE(dir("/ws", "src/app/deep"));
  // Sharing the leading letters "src/app" is not enough; paths are compared by whole components.
  EXPECT_TRUE(dir("/ws", "src/apple"));
  EXPECT_TRUE(dir("/ws", "lib"));
  EXPECT_TRUE(stat("/ws", "src"));  // the parent's stat stays
  EXPECT_FALSE(stat("/ws", "src/app"));
  EXPECT_FALSE(stat("/ws", "src/app/deep"));
  EXPECT_TRUE(stat("/ws", "src/apple"));
  for (const auto& p : paths) {
    EXPECT_TRUE(dir("/ws/", p)) << p;  // another spelling of the root is another workspace
    EXPECT_TRUE(stat("/ws/", p)) << p;
  }

  cache.invalidate("/ws", "");
  for (const auto& p : paths) {
    EXPECT_FALSE(dir("/ws", p)) << p;
    EXPECT_FALSE(stat("/ws", p)) << p;
  }
  // What remains are the six listings stored under "/ws/".
  EXPECT_EQ(cache.directoryCount(), paths.size());
}

TEST(ExplorerCacheTest, TopLevelPathInvalidatesTheRootListing) {
  ExplorerCache cache;
  cache.storeDirectory(explorerCacheKey("/ws", ""), {}, 0);
  cache.storeStat(explorerCacheKey("/ws", ""), ExplorerPathStat{"", "folder"}, 0);
  // The parent of a top-level name is the empty path, so the root's listing goes while its stat
  // stays.
  cache.invalidate("/ws", "README.md");
  EXPECT_FALSE(cache.freshDirectory(explorerCacheKey("/ws", ""), 0));
  EXPECT_TRUE(cache.freshStat(explorerCacheKey("/ws", ""), 0));
}

}  // namespace
}  // namespace rerev::explorer
