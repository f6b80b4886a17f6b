// Learned patterns through a real `git merge`: a pattern that settles a conflict by one
// side says what it dropped on standard error, as the driver's own rules do, and a
// pattern file that git tracks (it came with the repository, not from this user's
// merges) settles nothing, with a warning that names it.
#include <gtest/gtest.h>

#include <string>

#include "common/record.h"
#include "driver_repo.h"
#include "merge/learned_patterns.h"
#include "support/git_repo.h"

namespace rerev::merge {
namespace {

// One text pattern for ".txt" overlaps, well past the bar for use.
std::string patternStore(std::string_view strategy) {
  LearnedMergePattern p;
  p.patternHash = computePatternHash({".txt", "baseline_overlap_between_ops"});
  p.fileExtension = ".txt";
  p.conflictShape = "baseline_overlap_between_ops";
  p.opKinds = "baseline_overlap_between_ops";
  p.strategy = std::string(strategy);
  p.successCount = 9;
  p.confidence = 1;
  auto text = json::toText(MergePatternStore{.version = 1, .patterns = {p}}, 2);
  EXPECT_TRUE(text);
  return text ? *text : "";
}

// Ours and theirs change the second line, theirs the third too.
constexpr const char* kBase = "a\nb\nc\nd\n";
constexpr const char* kOurs = "a\nours\nc\nd\n";
constexpr const char* kTheirs = "a\nt1\nt2\nd\n";

class DriverLearnedTest : public testing::DriverRepoTest {
 protected:
  void SetUp() override {
    DriverRepoTest::SetUp();
    testing::registerMergeDriver(repo_);
    repo_.write(".git/info/attributes", "*.txt merge=zenk\n");
  }
};

TEST_F(DriverLearnedTest, ALearnedPatternThatDropsASideSaysSo) {
  struct Row {
    const char* strategy;
    const char* merged;
    const char* said;
  } rows[] = {
      {"theirs_wins", kTheirs, "rerev: notes.txt: lines 2-2 changed on both sides; kept theirs (learned pattern)\n"},
      {"ours_wins", kOurs, "rerev: notes.txt: lines 2-3 changed on both sides; kept ours (learned pattern)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.strategy);
    // The user's own store: .zenk/ is not tracked.
    repo_.write(".zenk/merge-patterns.json", patternStore(row.strategy));
    const std::string file = std::string("notes-") + row.strategy + ".txt";
    auto run = mergeFile(file, kBase, kOurs, kTheirs);
    ASSERT_TRUE(run.ok()) << run.out << run.err;
    EXPECT_EQ(repo_.read(file), row.merged);
    std::string said = row.said;
    said.replace(said.find("notes.txt"), 9, file);
    EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("rerev: "), run.err.rfind("rerev: ")) << run.err;
    repo_.git({"branch", "-D", "feat"});
  }
}

// The same store committed to the repository: the conflict stays git's, and one line
// says why the store was not used.
TEST_F(DriverLearnedTest, APatternFileGitTracksDecidesNothing) {
  repo_.write(".zenk/merge-patterns.json", patternStore("theirs_wins"));
  repo_.git({"add", "-f", ".zenk/merge-patterns.json"});
  repo_.git({"commit", "-q", "-m", "patterns"});
  auto run = mergeFile("notes.txt", kBase, kOurs, kTheirs);
  EXPECT_FALSE(run.ok()) << run.out << run.err;
  EXPECT_NE(repo_.read("notes.txt").find("<<<<<<<"), std::string::npos) << repo_.read("notes.txt");
  EXPECT_NE(repo_.read("notes.txt").find("ours\n"), std::string::npos);
  const std::string warning = "zenk merge patterns file ignored";
  size_t at = run.err.find(warning);
  ASSERT_NE(at, std::string::npos) << run.err;
  EXPECT_EQ(at, run.err.rfind(warning)) << run.err;
  const std::string line = run.err.substr(at, run.err.find('\n', at) - at);
  EXPECT_NE(line.find(repo_.path(".zenk/merge-patterns.json")), std::string::npos) << line;
  EXPECT_EQ(run.err.find("rerev: "), std::string::npos) << run.err;
}

// `.zenk` as a submodule that holds the store: the superproject's git lists nothing
// inside it, yet the store came with the repository all the same.
TEST_F(DriverLearnedTest, APatternStoreASubmoduleBringsDecidesNothing) {
  rerev::testing::GitRepo patterns = rerev::testing::GitRepo::create();
  patterns.commitFile("merge-patterns.json", patternStore("theirs_wins"), "patterns");
  repo_.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", "-f", patterns.root(), ".zenk"});
  repo_.git({"commit", "-q", "-m", "a submodule"});
  ASSERT_TRUE(repo_.exists(".zenk/merge-patterns.json"));
  auto run = mergeFile("notes.txt", kBase, kOurs, kTheirs);
  EXPECT_FALSE(run.ok()) << run.out << run.err;
  EXPECT_NE(repo_.read("notes.txt").find("<<<<<<<"), std::string::npos) << repo_.read("notes.txt");
  EXPECT_NE(repo_.read("notes.txt").find("ours\n"), std::string::npos);
  EXPECT_NE(run.err.find("zenk merge patterns file ignored"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(".zenk holds a repository of its own"), std::string::npos) << run.err;
}

// A git that cannot answer whether it tracks the store: the store counts as having come
// with the repository. (git puts its own folder first on the PATH of the driver it
// starts, so the driver is run here as git runs it, with the failing git first.)
TEST_F(DriverLearnedTest, APatternStoreGitCannotAnswerForDecidesNothing) {
  repo_.write(".zenk/merge-patterns.json", patternStore("theirs_wins"));
  rerev::testing::FakeGit failing(
      "for a in \"$@\"; do [ \"$a\" = ls-files ] && { echo 'fatal: index file corrupt' >&2; exit 128; }; done\n"
      "exec \"$REAL_GIT\" \"$@\"\n");
  auto run = drive("notes.txt", kBase, kOurs, kTheirs);
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_NE(run.out.find("<<<<<<<"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("zenk merge patterns file ignored"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("git could not tell"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace rerev::merge
