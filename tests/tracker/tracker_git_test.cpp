// The tracker against real repositories: one git run per lifetime, changes seen once
// the entry is stale or cleared, line identities read through the baseline cache.
#include <gtest/gtest.h>

#include "common/digest.h"
#include "support/git_repo.h"
#include "tracker/line_uuids.h"
#include "tracker/tracker.h"

namespace rerev::tracker {
namespace {

using testing::GitRepo;

// A real repository, a clock that moves only when a test adds to `nowMs`, and a tracker reading
// that clock, so cache expiry is tested without sleeping. The clock lambda holds `this`: a copied
// or moved fixture would carry a tracker still reading the old object's `nowMs`.
struct RealFixture {
  GitRepo repo = GitRepo::create();
  int64_t nowMs = 5'000'000;
  Tracker tracker{TrackerOptions{[this] { return nowMs; }, {}}};
  Context ctx = Context::background();
};

TEST(TrackerGit, FileChangeShowsAfterTheLifetimeOrAClear) {
  RealFixture f;
  std::string base = f.repo.commitFile("f.txt", "a\nb\nc\n", "base");
  f.repo.write("f.txt", "a\nB\nc\n");
  auto first = f.tracker.getDiffHunks(f.ctx, base, "f.txt", f.repo.root());
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, (std::vector<mapping::DiffHunk>{{2, 1, 2, 1}}));
  f.repo.write("f.txt", "a\nB\nc\nd\n");
  // The file has changed but the clock has not, so the old hunks come back and the run count stays
  // at 1.
  EXPECT_EQ(**f.tracker.getDiffHunks(f.ctx, base, "f.txt", f.repo.root()), **first);
  EXPECT_EQ(f.tracker.gitRuns(), 1);
  f.nowMs += 2000;
  EXPECT_EQ(**f.tracker.getDiffHunks(f.ctx, base, "f.txt", f.repo.root()),
            (std::vector<mapping::DiffHunk>{{2, 1, 2, 1}, {3, 0, 4, 1}}));
  f.repo.write("f.txt", "a\nb\nc\n");
  // The clock stands still here, so only the clear can make the third git run happen.
  f.tracker.clearDiffCacheForFile("f.txt");
  EXPECT_TRUE((*f.tracker.getDiffHunks(f.ctx, base, "f.txt", f.repo.root()))->empty());
  EXPECT_EQ(f.tracker.gitRuns(), 3);
}

TEST(TrackerGit, BaselineContentOfTwoRepositoriesStaysApart) {
  RealFixture f;
  GitRepo other = GitRepo::create();
  f.repo.commitFile("f.txt", "first repo\n", "one");
  other.commitFile("f.txt", "second repo\n", "two");
  // Ref and path are the same in both calls; only the root can keep the cached contents apart.
  auto a = f.tracker.getBaselineContent(f.ctx, "HEAD", "f.txt", f.repo.root());
  auto b = f.tracker.getBaselineContent(f.ctx, "HEAD", "f.txt", other.root());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(**a, std::vector<std::string>{"first repo"});
  EXPECT_EQ(**b, std::vector<std::string>{"second repo"});
}

TEST(TrackerGit, LineUuidsOfACommit) {
  RealFixture f;
  std::string c1 = f.repo.commitFile("f.txt", "x\ny\nx\n", "one");
  auto map = generateLineUuids(f.ctx, f.tracker, "file-id", "f.txt", c1, f.repo.root());
  ASSERT_TRUE(map) << map.error().text();
  EXPECT_EQ(map->lineCount, 3);
  EXPECT_EQ(map->fileUuid, "file-id");
  EXPECT_EQ(map->commitRef, c1);
  EXPECT_EQ(map->lineUuids.byLine.at(1), sha256Hex("file-id:" + c1 + ":1:x").substr(0, 16));
  EXPECT_NE(map->lineUuids.byLine.at(1), map->lineUuids.byLine.at(3));
  // Read again from the cache, without git.
  int64_t runs = f.tracker.gitRuns();
  ASSERT_TRUE(generateLineUuids(f.ctx, f.tracker, "file-id", "f.txt", c1, f.repo.root()));
  EXPECT_EQ(f.tracker.gitRuns(), runs);
  // Absent file and empty file: no identities.
  f.repo.commitFile("empty.txt", "", "empty");
  for (const char* path : {"missing.txt", "empty.txt"}) {
    auto none = generateLineUuids(f.ctx, f.tracker, "id", path, "HEAD", f.repo.root());
    // A missing file is a success with an empty map, not an error.
    ASSERT_TRUE(none);
    EXPECT_EQ(none->lineCount, 0);
    EXPECT_TRUE(none->lineUuids.byLine.empty());
  }
}

TEST(TrackerGit, CrossBranchThroughTheTracker) {
  RealFixture f;
  f.repo.commitFile("f.txt", "1\n2\n3\n", "base");
  f.repo.branch("feature");
  f.repo.checkout("feature");
  f.repo.commitFile("f.txt", "0\n1\n2\n3\n", "top line");
  f.repo.checkout("main");
  auto m = f.tracker.getCrossBranchMapper(Context::background(), f.repo.root(), "feature", "main", "f.txt");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ((*m)->mapBranchAToBranchB(4), 3);
  auto none = f.tracker.getCrossBranchMapper(Context::background(), f.repo.root(), "feature", "nope", "f.txt");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text().rfind("failed to get merge-base between feature and nope: ", 0), 0u);
  // The failed lookup left no entry behind; the one counted is feature to main.
  EXPECT_EQ(f.tracker.cacheSizes().crossBranchMappers, 1u);
}

}  // namespace
}  // namespace rerev::tracker
