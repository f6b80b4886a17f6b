/*
 * Checks how file moves are recorded per repository and then followed to a file's present path.
 * The fixture tests work on a real temporary repository: record() stores a move through
 * recordPathMove and load() reads the stored file back, each failing the test on an error but
 * returning an empty value so that it can run on. The time of a move is whatever now_ holds at
 * that moment, so a test sets it before calling record(). The table test needs no repository and
 * hands lists of moves straight to resolveLineagePath.
 */
#include "markers/path_lineage_store.h"

#include <gtest/gtest.h>

#include "common/file_ops.h"
#include "support/git_repo.h"

namespace rerev::markers {
namespace {

using rerev::testing::GitRepo;

PathMoveRecord move(std::string branch, std::string from, std::string to, int64_t at) {
  return PathMoveRecord{"/ws", std::move(branch), std::move(from), std::move(to), "", at};
}

class PathLineageStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_.commitFile("a.txt", "a\n", "first");
    svc_.clock = [this] { return now_; };
  }
  RecordPathMoveSummary record(const std::string& branch, const std::string& from, const std::string& to,
                               const std::string& rev = "") {
    auto r = recordPathMove(Context::background(), svc_, repo_.root(), branch, from, to, rev);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : RecordPathMoveSummary{};
  }
  PathLineageStore load() {
    auto s = loadPathLineageStore(Context::background(), git::systemGitRunner(), repo_.root());
    EXPECT_TRUE(s);
    return s ? *s : PathLineageStore{};
  }

  GitRepo repo_ = GitRepo::create();
  MarkerServices svc_;
  int64_t now_ = 1000;
};

TEST_F(PathLineageStoreTest, FirstMoveCreatesTheFile) {
  auto summary = record("", " src\\a.ts ", "lib/a.ts");
  EXPECT_EQ(*json::toText(summary), "{\"workspaceRoot\":\"" + repo_.root() + "\",\"sourceBranch\":\"\",\"recorded\":1}");
  // The blanks around the source path are gone and its backslash has become a slash. The empty
  // revision leaves no key in the record.
  EXPECT_EQ(repo_.read(".git/zenk/path-lineage.json"),
            "{\n  \"version\": 1,\n  \"records\": [\n    {\n      \"workspaceRoot\": \"" + repo_.root() +
                "\",\n      \"sourceBranch\": \"\",\n      \"sourcePath\": \"src/a.ts\",\n      \"currentPath\": "
                "\"lib/a.ts\",\n      \"movedAt\": 1000\n    }\n  ]\n}");
}

TEST_F(PathLineageStoreTest, TheSameMoveTwiceKeepsOneRecord) {
  record("main", "a", "b", "r1");
  now_ = 2000;
  // The repeat carries no revision, so the one kept record must show the later time and an empty
  // revision in place of "r1".
  record("main", "a", "b");
  auto s = load();
  ASSERT_EQ(s.records.size(), 1u);
  EXPECT_EQ(s.records[0].movedAt, 2000);
  EXPECT_EQ(s.records[0].moveRevision, "");
  // Branch and target both tell records apart, so these two moves are added beside the first one.
  record("dev", "a", "b");
  record("main", "a", "c");
  EXPECT_EQ(load().records.size(), 3u);
}

TEST_F(PathLineageStoreTest, RecordsAreSorted) {
  record("main", "b", "c");
  record("dev", "z", "y");
  record("main", "a", "b");
  auto s = load();
  std::vector<std::string> order;
  for (const auto& r : s.records) order.push_back(r.sourceBranch + ":" + r.sourcePath);
  EXPECT_EQ(order, (std::vector<std::string>{"dev:z", "main:a", "main:b"}));
}

TEST_F(PathLineageStoreTest, ErrorsRecordNothing) {
  // Valid JSON, but an array where the store expects an object. Recording must fail rather than
  // replace the content with a fresh store.
  repo_.write(".git/zenk/path-lineage.json", "[1,2]");
  EXPECT_FALSE(recordPathMove(Context::background(), svc_, repo_.root(), "main", "a", "b", ""));
  EXPECT_EQ(repo_.read(".git/zenk/path-lineage.json"), "[1,2]");
  rerev::testing::TempDir dir;
  EXPECT_FALSE(recordPathMove(Context::background(), svc_, dir.path(), "main", "a", "b", ""));
}

// In the cycle, a leads to b and the move back to a is not taken, so the answer is b. A move on
// the asked branch beats a newer one elsewhere: main's move at time 1 wins over dev's at time 9.
TEST(PathLineageTest, FollowingMoves) {
  struct Case {
    const char* name;
    std::vector<PathMoveRecord> records;
    std::string branch, path, want;
  } cases[] = {
      {"chain", {move("main", "a", "b", 1), move("main", "b", "c", 2)}, "main", "a", "c"},
      {"cycle stops", {move("main", "a", "b", 1), move("main", "b", "a", 2)}, "main", "a", "b"},
      {"another branch's move", {move("dev", "a", "b", 1)}, "main", "a", "b"},
      {"newest wins", {move("main", "a", "b", 1), move("main", "a", "c", 5)}, "main", "a", "c"},
      {"own branch first", {move("dev", "a", "x", 9), move("main", "a", "b", 1)}, "main", "a", "b"},
      {"blanks and backslashes", {move("main", "src/a.ts", "lib/a.ts", 1)}, "main", " src\\a.ts ", "lib/a.ts"},
      {"empty target never moves", {move("main", "a", "", 1)}, "main", "a", "a"},
      {"empty path", {move("main", "", "x", 1)}, "main", "  ", ""},
      {"no branch: any", {move("dev", "a", "b", 1)}, "", "a", "b"},
      {"equal times: first listed", {move("main", "a", "b", 1), move("main", "a", "c", 1)}, "main", "a", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveLineagePath(c.records, c.branch, c.path), c.want) << c.name;
}

}  // namespace
}  // namespace rerev::markers
