/*
 * Pins how a room's key and branch name decide which rooms it draws on. A key is split into
 * author, repo and branch, the branch is sorted into main, task family or neither, and candidate
 * branches are turned back into keys under the same author and repo. The functions keep no state,
 * so each test is a plain table of inputs and answers.
 */
#include "roomview/source_rooms.h"

#include <gtest/gtest.h>

namespace rerev::roomview {
namespace {

using Strings = std::vector<std::string>;

TEST(TaskFamilySources, NearestFirstThenMain) {
  struct Case {
    std::string branch;
    Strings sources;
  } cases[] = {
      {"zenk/task-7/subtask-2/impl-3",
       {"zenk/task-7/subtask-2/impl-3", "zenk/task-7/subtask-2", "zenk/task-7", "main"}},
      {"zenk/task-7/impl-3", {"zenk/task-7/impl-3", "zenk/task-7", "main"}},
      {"zenk/task-7/subtask-2", {"zenk/task-7/subtask-2", "zenk/task-7", "main"}},
      {"zenk/task-7", {"zenk/task-7", "main"}},
      {"feature/impl-3", {"feature/impl-3", "main"}},
      {"  zenk/task-7  ", {"zenk/task-7", "main"}},
      {"feature/x", {"feature/x"}},
      {"   ", {}},
  };
  // A blank branch gives an empty list, not main, and a plain branch such as feature/x gives
  // itself alone.
  for (const auto& c : cases) EXPECT_EQ(taskFamilySources(c.branch), c.sources) << c.branch;
}

TEST(ParseRoomKey, ThreePartsOrNothing) {
  auto p = parseRoomKey("  alice:api:feature:x ");
  EXPECT_EQ(p.author, "alice");
  EXPECT_EQ(p.repo, "api");
  // Just the first two colons split the key, so a branch may hold colons of its own.
  EXPECT_EQ(p.branch, "feature:x");

  for (const char* key : {"nocolon", "a:r", ""}) {
    auto q = parseRoomKey(key);
    EXPECT_TRUE(q.author.empty() && q.repo.empty() && q.branch.empty()) << key;
  }
  // The parts themselves are not trimmed.
  EXPECT_EQ(parseRoomKey("a: r :main").repo, " r ");
}

TEST(BranchKinds, MainAndTaskFamily) {
  EXPECT_TRUE(isMainBranch("main"));
  EXPECT_TRUE(isMainBranch("master"));
  EXPECT_FALSE(isMainBranch("Main"));
  EXPECT_TRUE(isTaskFamilyBranch("zenk/task-1"));
  // An impl- part is enough under any prefix here, while task- without zenk/ is not.
  EXPECT_TRUE(isTaskFamilyBranch("feature/impl-2"));
  EXPECT_FALSE(isTaskFamilyBranch("feature/task-1"));
  EXPECT_TRUE(isLiveTaskSource("zenk/task-1/subtask-2"));
  EXPECT_FALSE(isLiveTaskSource("zenk/task-1/impl-2"));
  EXPECT_FALSE(isLiveTaskSource("feature/x"));
}

TEST(RoomKeysFromCandidates, TrimsSkipsEmptyAndRepeats) {
  ParsedRoomKey p{"a", "r", "main"};
  // Repeats are found after trimming, and the first occurrence keeps its place.
  EXPECT_EQ(roomKeysFromCandidates(p, {"main", " zenk/task-1 ", "", "zenk/task-1", "main"}),
            (Strings{"a:r:main", "a:r:zenk/task-1"}));
}

}  // namespace
}  // namespace rerev::roomview
