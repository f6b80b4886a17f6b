/*
 * Checks how auto-stashes are found in git's stash list and how their patches become markers. The
 * parsing tests work on plain text, while the others change files in a real repository, stash them
 * and call collect(). Each new stash pushes the older ones down, so "stash@{0}" is the newest and
 * the first one made has the highest number. Failures are played by runners that step in for a
 * command whose last argument is a given stash and pass the other commands on to the real git.
 */
#include "markers/stash_collector.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "markers/marker_content.h"
#include "support/git_repo.h"
#include "stash_helpers.h"

namespace rerev::markers {
namespace {

using rerev::testing::GitRepo;

constexpr const char* kAuto = "Zenk: Auto-stash for main";

std::vector<StashMarker> collect(const GitRepo& repo, const git::GitRunner& git = git::systemGitRunner()) {
  auto markers = getZenkStashMarkers(Context::background(), git, repo.root());
  EXPECT_TRUE(markers) << (markers ? "" : markers.error().text());
  return markers ? *markers : std::vector<StashMarker>{};
}

void stash(const GitRepo& repo, const std::string& message, bool untracked = false) {
  testing::stashAs(repo, message, untracked);
}

// The branch can come from git's "On" or "WIP on" prefix or, without one, from the text after
// "Auto-stash for", less a resolver note at the end. So "topic (a) (manual conflict resolver)"
// gives "topic (a)", and "(x)" is kept as a name because it is no such note. An empty result means
// that no branch was found.
TEST(StashListTest, BranchOfAListLine) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"stash@{0}: On main: Zenk: Auto-stash for main", "main"},
      {"stash@{2}: On feature/x: Zenk: Auto-stash for feature/x (pre-merge resolver)", "feature/x"},
      {"stash@{1}: WIP on dev: 1234567 subject", "dev"},
      {"stash@{3}: Zenk: Auto-stash for main (pre-merge resolver)", "main"},
      {"stash@{3}: Zenk: Auto-stash for topic (a) (manual conflict resolver)", "topic (a)"},
      {"stash@{3}: Zenk: Auto-stash for (x)", "(x)"},
      {"stash@{0}: something Zenk: Auto-stash", ""},
      {"stash@{0}: On : Zenk: Auto-stash", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractStashSourceBranch(c.line), c.want) << c.line;
}

TEST(StashListTest, OnlyAutoStashLinesWithABranchCount) {
  auto entries = parseZenkStashEntries(
      "stash@{0}: On main: user work\n"
      "  stash@{1}: On main: Zenk: Auto-stash for main  \n"
      "\n"
      "stash@{2}: On feature/x: Zenk: Auto-stash for feature/x (pre-merge resolver)\n"
      "stash@{3}: something Zenk: Auto-stash\n"
      "stash@{x}: On main: Zenk: Auto-stash for main\n"
      "not a stash: Zenk: Auto-stash for main\n");
  // Of the six entries two count. The others are a user's own stash, an auto-stash without a
  // branch, a reference whose index is not a number, and a line that does not start with a stash
  // reference. The blanks around the "stash@{1}" line do no harm.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].ref, "stash@{1}");
  EXPECT_EQ(entries[0].sourceBranch, "main");
  EXPECT_EQ(entries[1].ref, "stash@{2}");
  EXPECT_EQ(entries[1].sourceBranch, "feature/x");
  // A list line names no commit, so parsing leaves the revision empty. Collected markers do carry
  // one.
  EXPECT_TRUE(entries[1].sourceRevision.empty());
}

class StashCollectorTest : public ::testing::Test {
 protected:
  // The text of each line is its own number, so the line numbers expected below can be read off
  // the content.
  void SetUp() override { base_ = repo_.commitFile("a.txt", "1\n2\n3\n4\n5\n", "first"); }
  GitRepo repo_ = GitRepo::create();
  std::string base_;
};

TEST_F(StashCollectorTest, NoAutoStashGivesNothing) {
  EXPECT_TRUE(collect(repo_).empty());
  testing::writeChanged(repo_, "a.txt", "x\n");
  // The message decides: a change stashed under the user's own words gives no marker.
  stash(repo_, "user work");
  EXPECT_TRUE(collect(repo_).empty());
}

TEST_F(StashCollectorTest, EditsDeletionsAndInsertionsOfOneStash) {
  testing::writeChanged(repo_, "a.txt", "1\nTWO\n3\n5\nsix\nseven\n");
  stash(repo_, kAuto);
  auto markers = collect(repo_);
  ASSERT_EQ(markers.size(), 3u);
  EXPECT_EQ(markers[0].changeKind, "edit");
  EXPECT_EQ(markers[0].sourceStart, 2);
  EXPECT_EQ(markers[0].sourceEnd, 2);
  EXPECT_EQ(markers[0].changeContent, "TWO");
  EXPECT_EQ(markers[0].changeContentHash, markerContentHash("TWO"));
  EXPECT_EQ(markers[1].changeKind, "deletion");
  EXPECT_EQ(markers[1].sourceStart, 4);
  // A deletion adds no text, so its content is empty and its lines alone say what went.
  EXPECT_EQ(markers[1].changeContent, "");
  EXPECT_EQ(markers[2].changeKind, "insertion");
  // Positions count in the file as it was before the change. The line "5" stands fourth in the
  // stashed version, yet the insertion is anchored at 5, the old line it follows.
  EXPECT_EQ(markers[2].sourceAnchor, 5);
  EXPECT_EQ(markers[2].changeContent, "six\nseven");
  for (const auto& m : markers) {
    EXPECT_EQ(m.filePath, "a.txt");
    EXPECT_EQ(m.sourceBranch, "main");
    // The revision is the commit on which the stash was made, not the stash commit itself.
    EXPECT_EQ(m.sourceRevision, base_);
    EXPECT_EQ(m.stashRef, "stash@{0}");
  }
  auto text = json::toText(markers[2]);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"filePath\":\"a.txt\",\"changeKind\":\"insertion\",\"sourceStart\":5,\"sourceEnd\":5,"
                   "\"sourceAnchor\":5,\"sourceBranch\":\"main\",\"sourceRevision\":\"" +
                       base_ + "\",\"stashRef\":\"stash@{0}\",\"changeContent\":\"six\\nseven\","
                               "\"changeContentHash\":\"" +
                       markerContentHash("six\nseven") + "\"}");
}

// Names with blanks, quotes and non-ASCII letters, new, deleted and renamed files, all
// under a user configuration that would change how git writes its patches.
TEST_F(StashCollectorTest, AwkwardNamesAndUserConfigurationKeepTheirMarkers) {
  repo_.write("my file.txt", "a\nb\n");
  repo_.write("caf\u00e9 \"q\".txt", "a\n");
  repo_.write("gone.txt", "x\ny\n");
  repo_.write("before.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
  repo_.commitAll("more");
  // The settings drop the a/ and b/ before file names or swap them for other letters, escape
  // non-ASCII names, and colour the output even when it goes to a pipe. Reading the patch must not
  // depend on any of them.
  for (auto kv : {std::pair{"diff.noprefix", "true"}, {"core.quotePath", "true"}, {"diff.mnemonicPrefix", "true"},
                  {"color.ui", "always"}, {"diff.renames", "true"}}) {
    repo_.git({"config", kv.first, kv.second});
  }
  testing::writeChanged(repo_, "my file.txt", "a\nB\n");
  testing::writeChanged(repo_, "caf\u00e9 \"q\".txt", "A\n");
  repo_.remove("gone.txt");
  repo_.git({"mv", "before.txt", "after.txt"});
  // Nine of ten lines stay the same, so git can pair the two names as a rename. The result is then
  // one edit in after.txt instead of a whole file deleted and another inserted.
  testing::writeChanged(repo_, "after.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\nTEN\n");
  repo_.write("fresh \u00e4.txt", "new\n");
  // A plain stash push leaves untracked files alone, so the new file has to be in the index to
  // become part of the stash.
  repo_.git({"add", "-A"});
  stash(repo_, kAuto);

  auto markers = collect(repo_);
  std::vector<std::string> got;
  for (const auto& m : markers) got.push_back(m.filePath + ":" + m.changeKind + ":" + m.changeContent);
  // The markers come sorted by path. Both lines of gone.txt are covered by a single deletion.
  EXPECT_EQ(got, (std::vector<std::string>{"after.txt:edit:TEN", "caf\u00e9 \"q\".txt:edit:A",
                                           "fresh \u00e4.txt:insertion:new", "gone.txt:deletion:",
                                           "my file.txt:edit:B"}));
}

TEST_F(StashCollectorTest, SameChangeInTwoStashesSortsByStashRef) {
  testing::writeChanged(repo_, "a.txt", "1\n2\nthree\n4\n5\n");
  stash(repo_, kAuto);
  // Another message: two stash commits made alike in one second would be one commit.
  testing::writeChanged(repo_, "a.txt", "1\n2\nthree\n4\n5\n");
  stash(repo_, std::string(kAuto) + " (pre-merge resolver)");
  auto markers = collect(repo_);
  ASSERT_EQ(markers.size(), 2u);
  EXPECT_EQ(markers[0].stashRef, "stash@{0}");
  EXPECT_EQ(markers[1].stashRef, "stash@{1}");
  StashMarker a = markers[0], b = markers[1];
  // The reference is the one field that may differ, so it is blanked in both before the rest is
  // compared.
  a.stashRef = b.stashRef = "";
  EXPECT_EQ(a, b);
}

TEST_F(StashCollectorTest, UntrackedFilesOfAnAutoStashAreNotInItsPatch) {
  testing::writeChanged(repo_, "a.txt", "1\n2\n3\n4\nFIVE\n");
  repo_.write("untracked.txt", "u\n");
  // Git keeps untracked files in a separate commit of the stash, so the patch of the tracked
  // changes does not mention them.
  stash(repo_, kAuto, /*untracked=*/true);
  auto markers = collect(repo_);
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(markers[0].filePath, "a.txt");
}

TEST_F(StashCollectorTest, AStashWhosePatchFailsIsSkipped) {
  testing::writeChanged(repo_, "a.txt", "ONE\n2\n3\n4\n5\n");
  stash(repo_, kAuto);
  testing::writeChanged(repo_, "a.txt", "1\n2\n3\n4\nFIVE\n");
  stash(repo_, kAuto);
  git::GitRunner failingShow = [](const Context& ctx, const git::GitCommand& cmd, RunResult* partial) -> Result<RunResult> {
    // The older stash, the one with "ONE", fails with an ordinary exit error while the call itself
    // is still alive. That costs its own marker and no more, and the newer stash is still read.
    if (!cmd.args.empty() && cmd.args.back() == "stash@{1}") return fail(Error("exit status 1", ErrorKind::kExit));
    return git::systemGitRunner()(ctx, cmd, partial);
  };
  auto markers = collect(repo_, failingShow);
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(markers[0].stashRef, "stash@{0}");
  EXPECT_EQ(markers[0].changeContent, "FIVE");
}

// A stash whose patch cannot be read is skipped, but not once the call has ended: every
// later stash would be skipped too, and the list would come back short without a word.
TEST_F(StashCollectorTest, ACallEndedPartWayIsNoShortList) {
  testing::writeChanged(repo_, "a.txt", "ONE\n2\n3\n4\n5\n");
  stash(repo_, kAuto);
  testing::writeChanged(repo_, "a.txt", "1\n2\n3\n4\nFIVE\n");
  stash(repo_, kAuto);
  Context call = Context::withCancel(Context::background());
  // Captures call by reference, so the runner cancels the very context that the collector was
  // given.
  git::GitRunner cutting = [&](const Context& ctx, const git::GitCommand& cmd, RunResult* partial) -> Result<RunResult> {
    if (cmd.args.empty() || cmd.args.back() != "stash@{1}") return git::systemGitRunner()(ctx, cmd, partial);
    // As the deadline does: the call ends while this git runs, which is killed.
    call.cancel();
    return fail(Error("ended by SIGKILL", ErrorKind::kExit));
  };
  auto markers = getZenkStashMarkers(call, cutting, repo_.root());
  ASSERT_FALSE(markers) << markers->size() << " markers";
  // The cause has to be the cancellation, not the kill that the runner reported for the one
  // command.
  EXPECT_EQ(markers.error().text(), "the operation was canceled");
}

TEST_F(StashCollectorTest, FailuresOfTheList) {
  rerev::testing::TempDir notARepo;
  // Git starts here and then fails because there is no repository. That counts as having no
  // stashes, in contrast to a git that cannot be started, which is an error.
  auto none = getZenkStashMarkers(Context::background(), git::systemGitRunner(), notARepo.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  git::GitRunner missing = [](const Context&, const git::GitCommand&, RunResult*) -> Result<RunResult> {
    return fail("cannot start \"git\": no executable of that name on PATH");
  };
  auto err = getZenkStashMarkers(Context::background(), missing, repo_.root());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "cannot start \"git\": no executable of that name on PATH");

  // A deadline that has passed before git starts counts as git not starting.
  Context done = Context::withTimeout(Context::background(), std::chrono::nanoseconds(0));
  EXPECT_FALSE(getZenkStashMarkers(done, git::systemGitRunner(), repo_.root()));
}

TEST_F(StashCollectorTest, RevisionIsEmptyWhenItCannotBeResolved) {
  // The repository has no stashes at all, so the reference names nothing. The failure shows as an
  // empty string instead of an error.
  EXPECT_EQ(resolveStashSourceRevision(Context::background(), git::systemGitRunner(), repo_.root(), "stash@{7}"), "");
}

}  // namespace
}  // namespace rerev::markers
