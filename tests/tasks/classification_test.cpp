/*
 * Checks how line changes of a file against a baseline commit are classified, using real git
 * repositories and a real tracker for the diffs. Each test passes a hunk source to the snapshot
 * function, which calls it for the hunks and turns them into typed ranges or hands on its error.
 * The cache test drives the tracker's clock by hand, and the failure test replaces the tracker
 * with a source that fails.
 */
#include "tasks/classification.h"

#include <gtest/gtest.h>

#include "common/context.h"
#include "common/record.h"
#include "support/git_repo.h"
#include "tracker/tracker.h"

namespace rerev::tasks {
namespace {

using testing::GitRepo;

// The returned function keeps a reference, so the tracker must outlive it. The tracker's result
// holds a handle to the hunks, hence the double dereference.
DiffHunkSource trackerHunks(tracker::Tracker& tracker) {
  return [&tracker](const std::string& baseline, const std::string& file,
                    const std::string& root) -> Result<std::vector<mapping::DiffHunk>> {
    auto hunks = tracker.getDiffHunks(Context::background(), baseline, file, root);
    if (!hunks) return std::unexpected(hunks.error());
    return **hunks;
  };
}

TEST(ClassificationTest, InsertionsEditsAndDeletionsOfARealFile) {
  GitRepo repo = GitRepo::create();
  std::string base = repo.commitFile("a.txt", "1\n2\n3\n4\n5\n6\n7\n8\n", "first");
  // Line 2 edited, a line inserted after 4, lines 6 and 7 deleted, line 8 replaced by two.
  repo.write("a.txt", "1\nTWO\n3\n4\nnew\n5\n8a\n8b\n");
  tracker::Tracker tracker;
  auto snapshot = getClassificationSnapshot(trackerHunks(tracker), "a.txt", repo.root(), base);
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  EXPECT_EQ(snapshot->filePath, "a.txt");
  EXPECT_EQ(snapshot->baselineCommit, base);
  EXPECT_EQ(snapshot->stability, "stable");
  EXPECT_FALSE(snapshot->burstActive);
  EXPECT_GT(snapshot->acceptedAt, 0);
  std::vector<std::string> kinds;
  for (const auto& r : snapshot->rangesWithTypes) kinds.push_back(r.changeKind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"edit", "insertion", "edit", "deletion"}));
  const auto& inserted = snapshot->rangesWithTypes[1];
  EXPECT_EQ(inserted.start, 5);
  EXPECT_EQ(inserted.baselineStart, 4);
  auto text = json::toText(*snapshot);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("\"reason\""), std::string::npos);
  EXPECT_NE(text->find("\"stability\":\"stable\",\"acceptedAt\":"), std::string::npos);
}

// An unknown commit is expected to look like an unchanged file, not to fail.
TEST(ClassificationTest, UnchangedFileAndUnknownBaselineGiveEmptyRanges) {
  GitRepo repo = GitRepo::create();
  std::string base = repo.commitFile("a.txt", "1\n", "first");
  tracker::Tracker tracker;
  for (const std::string& baseline : {base, std::string("no-such-commit")}) {
    auto snapshot = getClassificationSnapshot(trackerHunks(tracker), "a.txt", repo.root(), baseline);
    ASSERT_TRUE(snapshot) << baseline;
    EXPECT_TRUE(snapshot->rangesWithTypes.empty());
    EXPECT_NE(json::toText(*snapshot)->find("\"rangesWithTypes\":[]"), std::string::npos);
  }
}

// The tracker answers a repeated request from its cache while the entry is younger
// than 2000 ms: a change of the file in between shows only after that.
TEST(ClassificationTest, RepeatedRequestIsAnsweredFromTheTrackersCache) {
  GitRepo repo = GitRepo::create();
  std::string base = repo.commitFile("a.txt", "1\n2\n", "first");
  repo.write("a.txt", "1\nTWO\n");
  int64_t clock = 1'000'000;
  tracker::Tracker tracker(tracker::TrackerOptions{.clock = [&clock] { return clock; }, .git = {}});
  auto first = getClassificationSnapshot(trackerHunks(tracker), "a.txt", repo.root(), base);
  ASSERT_TRUE(first);
  // Against the baseline this is an insertion, where the first write was an edit, so the kind
  // tells which content was diffed.
  repo.write("a.txt", "1\n2\n3\n");
  clock += tracker::Tracker::kCacheTtlMs - 1;
  auto second = getClassificationSnapshot(trackerHunks(tracker), "a.txt", repo.root(), base);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->rangesWithTypes.size(), 1u);
  EXPECT_EQ(second->rangesWithTypes[0].changeKind, "edit");
  EXPECT_EQ(*json::toText(second->rangesWithTypes), *json::toText(first->rangesWithTypes));
  // Only the order is checked, as a cached answer may still get a new time.
  EXPECT_GE(second->acceptedAt, first->acceptedAt);
  // Once the entry is 2000 ms old the file is diffed again.
  clock += 1;
  auto now = getClassificationSnapshot(trackerHunks(tracker), "a.txt", repo.root(), base);
  ASSERT_TRUE(now);
  ASSERT_EQ(now->rangesWithTypes.size(), 1u);
  EXPECT_EQ(now->rangesWithTypes[0].changeKind, "insertion");
}

TEST(ClassificationTest, FailureOfTheHunksIsTheError) {
  DiffHunkSource failing = [](const std::string&, const std::string&,
                              const std::string&) -> Result<std::vector<mapping::DiffHunk>> { return fail("git is gone"); };
  auto snapshot = getClassificationSnapshot(failing, "a.txt", "/nowhere", "HEAD");
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().text(), "git is gone");
}

}  // namespace
}  // namespace rerev::tasks
