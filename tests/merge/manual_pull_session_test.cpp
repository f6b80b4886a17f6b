/*
 * Runs whole pull conflict sessions on real Git repositories, first through the functions and then
 * through the daemon. A start stashes local work and merges the upstream branch, or, when
 * overlapping files are named, first tries to lay the stashed edits over the pulled version. The
 * chunks it returns are resolved one at a time; finish then completes the pull, while abort goes
 * back to the state before it. The session table holds the session under its workspace root
 * between calls, so each step needs the one before. Most tests also check the head, the files and
 * the stash list, since a refused call must leave them as they were.
 */
#include "merge/manual_pull_session.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/file_ops.h"
#include "common/text.h"
#include "merge/manual_pull_error.h"
#include "support/daemon_session.h"
#include "support/git_repo.h"
#include "support/harness.h"

namespace rerev::merge {
namespace {

using rerev::testing::GitRepo;
using Lines = std::vector<std::string>;

// Alice and Bob share an origin. Both changed line 2 of a.txt; Alice has not pulled yet.
struct Pull {
  // The repositories are built in the order they are declared: the origin must exist before Alice
  // clones it, and Alice must exist before Bob's initializer runs.
  GitRepo origin = GitRepo::createBare();
  GitRepo alice = GitRepo::cloneOf(origin);
  GitRepo bob = [&] {
    alice.commitFile("a.txt", "1\n2\n3\n", "base");
    alice.commitFile("c.txt", "c\n", "c");
    alice.git({"push", "-q", "origin", "main"});
    return GitRepo::cloneOf(origin);
  }();
  // Each fixture has its own table, so no session carries over from one test to the next.
  ManualPullSessions table;

  // Alice's clone is not touched, so she does not have the commit until a call fetches it. The
  // push needs Bob to be at the origin's tip, which is why tests that push more as Alice let Bob
  // pull first.
  void bobPushes(std::string_view file, std::string_view content) {
    bob.commitFile(file, content, "bob");
    bob.git({"push", "-q", "origin", "main"});
  }

  // Both branch names are "main": ours is Alice's local branch and theirs is the one on the
  // origin.
  ManualPullConflictSessionParams params() const {
    ManualPullConflictSessionParams p;
    p.workspaceRoot = alice.root();
    p.oursBranch = "main";
    p.theirsBranch = "main";
    return p;
  }

  // Without files this takes the marker merge. With files the pre-merge way is tried first, and
  // the marker merge is the fallback.
  Result<ManualPullConflictSession> start(std::vector<std::string> conflictFiles = {}) {
    auto p = params();
    p.conflictFiles = std::move(conflictFiles);
    return startManualPullConflictSession(Context::background(), table, p);
  }

  // Sends id and hash together, so a block that changed since the chunk was handed out is not
  // overwritten.
  Result<ManualPullConflictSession> resolve(const ManualPullConflictChunk& c, Lines lines) {
    auto p = params();
    p.chunkId = c.chunkId;
    p.markerHash = c.markerHash;
    p.resolutionLines = std::move(lines);
    return resolveManualPullConflictChunk(Context::background(), table, p);
  }

  Result<ManualPullConflictSession> finish() { return finishManualPullConflictSession(Context::background(), table, params()); }
  Result<ManualPullConflictSession> abort() { return abortManualPullConflictSession(Context::background(), table, params()); }
  // Git keeps MERGE_HEAD only while a merge is waiting to be committed or aborted.
  bool merging() const { return !alice.revParse("MERGE_HEAD").empty(); }
};

TEST(ManualPullSession, ConflictResolvedChunkByChunkThenFinished) {
  Pull t;
  t.bobPushes("a.txt", "1\nBOB\n3\n");
  t.alice.commitFile("a.txt", "1\nALICE\n3\n", "alice");
  // Neither this untracked file nor the edit to c.txt has to do with the conflict; both must be
  // put aside for the merge and come back at the end.
  t.alice.write("notes.txt", "untracked work\n");
  t.alice.write("c.txt", "c edited\n");

  auto s = t.start();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(hasPrefix(s->sessionId, "pull-conflict-"));
  EXPECT_EQ(s->status, "active");
  EXPECT_EQ(s->branch, "main");
  EXPECT_TRUE(s->stashCreated);
  EXPECT_EQ(s->files, Lines{"a.txt"});
  ASSERT_EQ(s->chunkCount(), 1u);
  // In a marker merge the current side is Alice's commit and the incoming side is the upstream
  // one. The pre-merge sessions further down have it the other way round for local work.
  EXPECT_EQ((*s->chunks)[0].currentLines, Lines{"ALICE\n"});
  EXPECT_EQ((*s->chunks)[0].incomingLines, Lines{"BOB\n"});
  EXPECT_FALSE(t.alice.exists("notes.txt"));  // stashed for the merge

  // Starting again while chunks are open resumes the stored session; a second merge on top of the
  // first would not be possible.
  auto again = t.start();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sessionId, s->sessionId);

  auto early = t.finish();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "cannot finish manual pull conflict session with unresolved chunks");

  // Resolving the last chunk moves the status on but commits nothing yet; that is left to finish.
  auto resolved = t.resolve((*s->chunks)[0], {"MERGED"});
  ASSERT_TRUE(resolved) << resolved.error().text();
  EXPECT_EQ(resolved->status, "ready_to_finish");
  EXPECT_EQ(resolved->chunkCount(), 0u);
  EXPECT_EQ(resolved->currentIndex, 0);

  // Finish commits the merge first and restores the stash afterwards, so the local edits end up
  // uncommitted on top of the merge commit.
  auto done = t.finish();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->status, "resolved");
  EXPECT_TRUE(done->stashRestored);
  EXPECT_EQ(t.alice.read("a.txt"), "1\nMERGED\n3\n");
  EXPECT_EQ(t.alice.read("notes.txt"), "untracked work\n");
  EXPECT_EQ(t.alice.read("c.txt"), "c edited\n");
  // Only a commit with two parents has a second one to name.
  EXPECT_FALSE(t.alice.revParse("HEAD^2").empty());  // a merge commit
  EXPECT_TRUE(t.alice.stashList().empty());
  // A finished session leaves the table, which is why the get below finds nothing.
  EXPECT_FALSE(t.table.lookup(t.alice.root()));

  auto get = getManualPullConflictSession(Context::background(), t.table, t.params());
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().text(), "no active manual pull conflict session");
}

TEST(ManualPullSession, AbortRestoresTheStateBeforeThePull) {
  Pull t;
  t.bobPushes("a.txt", "1\nBOB\n3\n");
  const std::string head = t.alice.commitFile("a.txt", "1\nALICE\n3\n", "alice");
  // This older work is stashed under the text an automatic stash uses, so the message alone cannot
  // tell it from the session's own stash.
  t.alice.write("c.txt", "older work\n");
  t.alice.git({"stash", "push", "-q", "-m", "Zenk: Auto-stash for main"});  // someone else's stash
  t.alice.write("c.txt", "c edited\n");

  auto s = t.start();
  ASSERT_TRUE(s) << s.error().text();
  auto aborted = t.abort();
  ASSERT_TRUE(aborted);
  EXPECT_EQ(aborted->status, "aborted");
  EXPECT_EQ(aborted->sessionId, s->sessionId);
  EXPECT_EQ(t.alice.revParse("HEAD"), head);
  EXPECT_FALSE(t.merging());
  EXPECT_EQ(t.alice.read("a.txt"), "1\nALICE\n3\n");
  // "c edited" and not "older work" shows that abort restored the session's own stash; the older
  // entry has to remain in the list.
  EXPECT_EQ(t.alice.read("c.txt"), "c edited\n");
  ASSERT_EQ(t.alice.stashList().size(), 1u);
  EXPECT_NE(t.alice.stashList()[0].find("Zenk: Auto-stash for main"), std::string::npos);
  EXPECT_FALSE(t.table.lookup(t.alice.root()));
}

TEST(ManualPullSession, AbortWithoutASessionAnswersAnEmptyRecord) {
  Pull t;
  // Having nothing to abort is not an error, so a caller may abort without asking first whether a
  // session exists.
  auto aborted = t.abort();
  ASSERT_TRUE(aborted);
  EXPECT_EQ(aborted->status, "aborted");
  auto raw = json::toRaw(*aborted);
  ASSERT_TRUE(raw);
  // Files and chunks are null in this record, unlike a stored session whose chunks are all
  // resolved, which gives an empty array.
  EXPECT_NE(raw->text.find(R"("files":null,"chunks":null,"currentIndex":0,"status":"aborted")"), std::string::npos)
      << raw->text;
  EXPECT_GT(aborted->updatedAt, 0);
}

TEST(ManualPullSession, CleanMergeIsRefusedAndEverythingComesBack) {
  Pull t;
  // Bob adds a new file while Alice changes another one, so Git merges without a conflict and the
  // resolver would have nothing to show.
  t.bobPushes("b.txt", "bob's new file\n");
  const std::string head = t.alice.commitFile("a.txt", "1\nALICE\n3\n", "alice");
  t.alice.write("c.txt", "c edited\n");

  auto s = t.start();
  ASSERT_FALSE(s);
  // The caller gets an error kind it can test for, and the merge and the stash are both undone
  // before the call returns.
  EXPECT_TRUE(s.error().is(ErrorKind::kManualPullNoTextualConflictMarkers));
  EXPECT_EQ(s.error().text(), kNoTextualConflictMarkersText);
  EXPECT_EQ(t.alice.revParse("HEAD"), head);
  EXPECT_FALSE(t.merging());
  EXPECT_EQ(t.alice.read("c.txt"), "c edited\n");
  EXPECT_TRUE(t.alice.stashList().empty());
}

TEST(ManualPullSession, RequiredParameters) {
  ManualPullSessions table;
  ManualPullConflictSessionParams p;
  // Blanks count as missing, so the check must trim before it compares.
  p.workspaceRoot = "  ";
  EXPECT_EQ(startManualPullConflictSession(Context::background(), table, p).error().text(), "workspaceRoot is required");
  EXPECT_EQ(getManualPullConflictSession(Context::background(), table, p).error().text(), "workspaceRoot is required");
  EXPECT_EQ(finishManualPullConflictSession(Context::background(), table, p).error().text(), "workspaceRoot is required");
  EXPECT_EQ(abortManualPullConflictSession(Context::background(), table, p).error().text(), "workspaceRoot is required");
  // The root is now given but the chunk id is not; resolving has one message that covers both.
  p.workspaceRoot = "/x";
  EXPECT_EQ(resolveManualPullConflictChunk(Context::background(), table, p).error().text(), "workspaceRoot and chunkId are required");

  Pull t;
  auto q = t.params();
  q.oursBranch = "";
  EXPECT_EQ(startManualPullConflictSession(Context::background(), t.table, q).error().text(), "oursBranch and theirsBranch are required");
}

TEST(ManualPullSession, FailedStashPopBecomesASessionOverTheStashedWork) {
  Pull t;
  t.bobPushes("a.txt", "1\nBOB\n3\n");
  t.alice.commitFile("a.txt", "1\nALICE\n3\n", "alice");
  t.alice.write("c.txt", "kept aside\n");
  t.alice.git({"stash", "push", "-q", "-m", "Zenk: Auto-stash for main"});
  // Taken before the session makes its own stash, so the comparison at the end shows that this
  // very entry is what remains.
  const std::vector<std::string> before = t.alice.stashList();
  t.alice.write("a.txt", "1\nALICE-WIP\n3\n");  // uncommitted work on the conflicted line

  auto s = t.start();
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->chunkCount(), 1u);
  ASSERT_TRUE(t.resolve((*s->chunks)[0], {"MERGED"}));

  // The merge is done, yet the session goes on: same id, active again, with a new chunk from the
  // failed pop. A caller must look at the status and not take a successful finish for the end.
  auto deferred = t.finish();
  ASSERT_TRUE(deferred) << deferred.error().text();
  EXPECT_EQ(deferred->sessionId, s->sessionId);
  EXPECT_EQ(deferred->status, "active");
  // The session no longer counts a stash as its own, since the stashed lines now stand in the file
  // as the incoming side.
  EXPECT_FALSE(deferred->stashCreated);
  ASSERT_EQ(deferred->chunkCount(), 1u);
  // The current side is now the merged file and the incoming side is the uncommitted work.
  EXPECT_EQ((*deferred->chunks)[0].currentLines, Lines{"MERGED\n"});
  EXPECT_EQ((*deferred->chunks)[0].incomingLines, Lines{"ALICE-WIP\n"});

  ASSERT_TRUE(t.resolve((*deferred->chunks)[0], {"MERGED+WIP"}));
  // The second finish ends the session with the resolved text in the file.
  auto done = t.finish();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->status, "resolved");
  EXPECT_EQ(t.alice.read("a.txt"), "1\nMERGED+WIP\n3\n");
  // Exactly the session's stash went; the older auto-stash is still there.
  EXPECT_EQ(t.alice.stashList(), before);
}

TEST(ManualPullSession, BlockedRestoreKeepsTheSessionAndNeverDropsAnotherStash) {
  Pull t;
  t.bobPushes("a.txt", "1\nBOB\n3\n");
  t.alice.commitFile("a.txt", "1\nALICE\n3\n", "alice");
  t.alice.write("c.txt", "c edited\n");
  auto s = t.start();
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE(t.resolve((*s->chunks)[0], {"MERGED"}));
  // The session's stash disappears behind its back; another auto-stash takes its place.
  t.alice.git({"stash", "drop", "-q"});
  // Builds a bare commit from the head's tree, so it can be filed as a stash without touching the
  // working tree. Git ends the printed id with a line feed, which has to go before the id is used
  // as an argument.
  std::string other1 = trimSpace(t.alice.git({"commit-tree", "HEAD^{tree}", "-p", "HEAD", "-m", "other"}));
  t.alice.git({"stash", "store", "-m", "Zenk: Auto-stash for main", other1});
  const std::vector<std::string> other = t.alice.stashList();
  ASSERT_EQ(other.size(), 1u);

  auto blocked = t.finish();
  ASSERT_FALSE(blocked);
  // The merge commit already exists at this point; only the restore failed, so the error must not
  // read as if the pull had been undone.
  EXPECT_EQ(blocked.error().text(), "merge completed, but restoring stashed work was blocked: ");
  auto stored = t.table.lookup(t.alice.root());
  ASSERT_TRUE(stored);
  // The session stays in the table, so the caller can still reach it and try again.
  EXPECT_EQ(stored->status, "resolved");

  // A second try fails as well, and neither try may pop or drop the unrelated stash that now sits
  // on top.
  auto again = t.finish();
  ASSERT_FALSE(again);
  EXPECT_EQ(t.alice.stashList(), other);
}

TEST(ManualPullSession, GetRebuildsASessionFromUnmergedFiles) {
  Pull t;
  t.bobPushes("a.txt", "1\nBOB\n3\n");
  t.alice.commitFile("a.txt", "1\nALICE\n3\n", "alice");
  t.alice.git({"fetch", "-q", "origin"});
  // The merge is run with Git directly, so the table knows nothing of it. It has to fail, as only
  // the unmerged file it leaves gives the call something to rebuild from.
  ASSERT_FALSE(t.alice.tryGit({"merge", "origin/main"}).ok());
  auto s = getManualPullConflictSession(Context::background(), t.table, t.params());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->branch, "main");
  // What was being merged is not recovered from the files, so the target stays empty; no stash is
  // claimed either.
  EXPECT_EQ(s->targetRef, "");
  EXPECT_EQ(s->chunkCount(), 1u);
  EXPECT_FALSE(s->stashCreated);
}

TEST(PreMergeSession, CollidingLocalEditBecomesUpstreamAgainstStashed) {
  Pull t;
  t.bobPushes("a.txt", "1\nBOB\n3\n");
  // Alice has no commit of her own here, only uncommitted edits, so her branch can simply move
  // forward to Bob's commit.
  const std::string head = t.alice.revParse("HEAD");
  t.alice.write("a.txt", "1\nWIP\n3\n");
  t.alice.write("c.txt", "outside the overlap\n");

  auto s = t.start({"a.txt"});
  ASSERT_TRUE(s) << s.error().text();
  // The head is recorded before the branch moves; abort has no MERGE_HEAD to rely on and needs it
  // to go back.
  EXPECT_EQ(s->preMergeOriginalHead, head);
  EXPECT_TRUE(s->stashCreated);
  ASSERT_EQ(s->chunkCount(), 1u);
  // The upstream version is already checked out when the edits are laid over it, so upstream is
  // current and the stashed work is incoming.
  EXPECT_EQ((*s->chunks)[0].currentLines, Lines{"BOB\n"});
  EXPECT_EQ((*s->chunks)[0].incomingLines, Lines{"WIP\n"});
  EXPECT_EQ(t.alice.revParse("HEAD"), t.bob.revParse("HEAD"));

  auto aborted = t.abort();
  ASSERT_TRUE(aborted);
  EXPECT_EQ(t.alice.revParse("HEAD"), head);
  EXPECT_EQ(t.alice.read("a.txt"), "1\nWIP\n3\n");
  // An edit outside the named files has to survive the round trip too.
  EXPECT_EQ(t.alice.read("c.txt"), "outside the overlap\n");
  EXPECT_TRUE(t.alice.stashList().empty());
}

TEST(PreMergeSession, FinishKeepsTheResolvedFilesOnTopOfTheMerge) {
  Pull t;
  t.bobPushes("a.txt", "1\nBOB\n3\n");
  t.alice.write("a.txt", "1\nWIP\n3\n");
  auto s = t.start({"a.txt"});
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE(t.resolve((*s->chunks)[0], {"BOB+WIP"}));
  auto done = t.finish();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->status, "resolved");
  // The stash is not popped: its edit is already in the resolved file, and popping it would bring
  // the same conflict back.
  EXPECT_FALSE(done->stashRestored);
  // No merge commit is made. The head is Bob's commit, and the resolution stays an uncommitted
  // change on top of it.
  EXPECT_EQ(t.alice.revParse("HEAD"), t.bob.revParse("HEAD"));
  EXPECT_EQ(t.alice.read("a.txt"), "1\nBOB+WIP\n3\n");
  EXPECT_TRUE(t.alice.stashList().empty());  // the path stash's content lives in the file
}

TEST(PreMergeSession, CleanlyMergingEditFallsBackToTheMarkerMerge) {
  Pull t;
  t.bobPushes("a.txt", "BOB\n2\n3\n");
  const std::string head = t.alice.revParse("HEAD");
  t.alice.write("a.txt", "1\n2\nWIP\n");
  auto s = t.start({"a.txt"});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrorKind::kManualPullNoTextualConflictMarkers));
  EXPECT_EQ(t.alice.revParse("HEAD"), head);
  EXPECT_EQ(t.alice.read("a.txt"), "1\n2\nWIP\n");
  EXPECT_TRUE(t.alice.stashList().empty());
}

TEST(PreMergeSession, OverlapFilesWithoutLocalChangesStashNothing) {
  Pull t;
  t.bobPushes("a.txt", "1\nBOB\n3\n");
  const std::string head = t.alice.revParse("HEAD");
  // Called directly, because start would go on to the marker merge and hide the reason this step
  // gives.
  auto s = startPreMergeThreeWayConflictSession(Context::background(), t.table, t.alice.root(), "main", "origin/main", {"a.txt"}, "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), std::string(kNoTextualConflictMarkersText) +
                                  ": pre-merge overlap files were provided, but no local changes were available to stash");
  // Blank names are dropped first, so a list of nothing but blanks counts as no files at all.
  auto blank = startPreMergeThreeWayConflictSession(Context::background(), t.table, t.alice.root(), "main", "origin/main", {" ", ""}, "");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), std::string(kNoTextualConflictMarkersText) + ": no pre-merge overlap files were provided");
  EXPECT_EQ(t.alice.revParse("HEAD"), head);
}

TEST(ManualPullDaemon, NoMarkersIsAnsweredWithItsOwnCode) {
  Pull t;
  t.bobPushes("b.txt", "bob\n");
  rerev::testing::Daemon d;
  auto answer = d.call(1, "tasks.manualPullConflictStart",
                       json::Value{{"workspaceRoot", t.alice.root()}, {"oursBranch", "main"}, {"theirsBranch", "main"}});
  ASSERT_TRUE(answer);
  const auto& err = (*answer)["error"];
  // This outcome has a code of its own, and data repeats it as a word, so a client need not
  // compare the message.
  EXPECT_EQ(err["code"], -32040);
  EXPECT_EQ(err["message"], std::string(kNoTextualConflictMarkersText));
  EXPECT_EQ(err["data"]["code"], "manual_pull_no_textual_conflict_markers");

  auto get = d.call(2, "tasks.manualPullConflictGet", json::Value{{"workspaceRoot", t.alice.root()}});
  ASSERT_TRUE(get);
  // Other failures use JSON-RPC's internal error code and carry their text in data.
  EXPECT_EQ((*get)["error"]["code"], -32603);
  EXPECT_EQ((*get)["error"]["data"], "no active manual pull conflict session");
}

// A symbolic link that the pull brings in must not carry the three-way write to the
// file it names, inside the workspace or out of it.
TEST(ManualPullDaemon, UpstreamSymlinksNeverCarryTheThreeWayWrite) {
  rerev::testing::TempDir outside;
  outside.write("precious.txt", "precious\n");
  struct Case {
    const char* name;
    std::string upstreamTarget;  // where bob points link.txt
    std::string victim;          // the file a write through the link would reach
  };
  const Case cases[] = {
      {"out of the workspace", outside.file("precious.txt"), outside.file("precious.txt")},
      {"inside the workspace", "t3.txt", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pull t;
    t.alice.commitFile("t1.txt", "t1\n", "t1");
    t.alice.commitFile("t3.txt", "t3\n", "t3");
    t.alice.symlink("t1.txt", "link.txt");
    t.alice.git({"add", "link.txt"});
    t.alice.git({"commit", "-q", "-m", "link"});
    t.alice.git({"push", "-q", "origin", "main"});
    // Bob cloned before these commits, so without this pull his push would be rejected.
    t.bob.git({"pull", "-q", "origin", "main"});
    t.bob.remove("link.txt");
    t.bob.symlink(c.upstreamTarget, "link.txt");
    t.bob.git({"add", "link.txt"});
    t.bob.git({"commit", "-q", "-m", "relink"});
    t.bob.git({"push", "-q", "origin", "main"});
    const std::string head = t.alice.revParse("HEAD");
    t.alice.remove("link.txt");
    // The link pointed to t1.txt in the base, Bob points it elsewhere and Alice points it to
    // t2.txt, so both sides changed the same entry.
    t.alice.symlink("t2.txt", "link.txt");  // the local change that collides
    const std::string victim = c.victim.empty() ? t.alice.path("t3.txt") : c.victim;
    const std::string before = fs::readFile(victim).value_or("");

    rerev::testing::Daemon d;
    auto answer = d.call(1, "tasks.manualPullConflictStart",
                         json::Value{{"workspaceRoot", t.alice.root()},
                                     {"oursBranch", "main"},
                                     {"theirsBranch", "main"},
                                     {"conflictFiles", {"link.txt"}}});
    ASSERT_TRUE(answer);
    // The call fails on the path itself instead of falling back to the marker merge.
    EXPECT_EQ((*answer)["error"]["data"], "unsafe conflict file path: link.txt") << answer->dump();
    EXPECT_EQ(fs::readFile(victim).value_or(""), before);
    // Everything is as before the call: the head, the local link, no stash left.
    EXPECT_EQ(t.alice.revParse("HEAD"), head);
    // Git prints a blank before the M for a change that is not staged; trimming removed it. The
    // local relink is back and was not added to the index.
    EXPECT_EQ(trimSpace(t.alice.git({"status", "--porcelain"})), "M link.txt");
    std::error_code ec;
    // With an error code the call gives an empty path on failure instead of throwing, so a missing
    // link fails the comparison.
    EXPECT_EQ(std::filesystem::read_symlink(t.alice.path("link.txt"), ec).string(), "t2.txt");
    EXPECT_TRUE(t.alice.stashList().empty());
  }
}

// Listed conflict files that lead out of the workspace are not read: what an outside
// file holds never shows in the answer.
TEST(ManualPullDaemon, ListedFilesOutsideTheWorkspaceAreNotRead) {
  rerev::testing::TempDir outside;
  outside.write("marked.txt", "<<<<<<< a\nx\n=======\ny\n>>>>>>> b\n");
  outside.write("plain.txt", "plain\n");
  Pull t;
  t.bobPushes("b.txt", "bob\n");
  t.alice.symlink(outside.file("marked.txt"), "marked-link.txt");
  t.alice.symlink(outside.file("plain.txt"), "plain-link.txt");
  // With the links committed there is no local change to stash. Both sides now have a commit in
  // different files, so the merge is clean.
  t.alice.commitAll("links");
  rerev::testing::Daemon d;
  int id = 0;
  // One link leads to a file with conflict markers and the other to a plain one. The answers must
  // be the same, as a difference would reveal what the outside file holds.
  for (const char* link : {"marked-link.txt", "plain-link.txt"}) {
    SCOPED_TRACE(link);
    auto answer = d.call(++id, "tasks.manualPullConflictStart",
                         json::Value{{"workspaceRoot", t.alice.root()},
                                     {"oursBranch", "main"},
                                     {"theirsBranch", "main"},
                                     {"conflictFiles", {link}}});
    ASSERT_TRUE(answer);
    // Both go on to the merge, which brings nothing to resolve.
    EXPECT_EQ((*answer)["error"]["code"], -32040) << answer->dump();
    EXPECT_EQ((*answer)["error"]["message"], std::string(kNoTextualConflictMarkersText));
  }
  EXPECT_EQ(outside.read("marked.txt"), "<<<<<<< a\nx\n=======\ny\n>>>>>>> b\n");
  EXPECT_TRUE(t.alice.stashList().empty());
}

// A daemon over Alice's workspace, with the session calls by name.
struct PullDaemon {
  // Declared before the daemon session and so destroyed after it, which keeps the repositories in
  // place for as long as the session exists.
  Pull t;
  rerev::testing::DaemonSession d;

  // The root is added to each call, so the helpers below pass only what differs.
  PullDaemon() { d.sendWithEveryCall("workspaceRoot", t.alice.root()); }
  json::Value call(std::string_view step, const json::Value& params = json::Value::object()) {
    return d.call("tasks.manualPullConflict" + std::string(step), params);
  }
  json::Value start(std::vector<std::string> conflictFiles = {}, std::string stashMessage = "") {
    json::Value p{{"oursBranch", "main"}, {"theirsBranch", "main"}};
    // Both keys are sent only when they have a value, so the default call shows how the daemon
    // treats missing ones.
    if (!conflictFiles.empty()) p["conflictFiles"] = conflictFiles;
    if (!stashMessage.empty()) p["stashMessage"] = stashMessage;
    return call("Start", p);
  }
  // Takes the chunk as the daemon returned it and sends its id and hash back unchanged.
  json::Value resolve(const json::Value& chunk, std::vector<std::string> lines) {
    return call("ResolveChunk",
                {{"chunkId", chunk["chunkId"]}, {"markerHash", chunk["markerHash"]}, {"resolutionLines", lines}});
  }
};

TEST(ManualPullDaemon, PreMergeSessionEdges) {
  {
    SCOPED_TRACE("a caller's own stash message keeps the path stash after Finish");
    PullDaemon p;
    p.t.bobPushes("a.txt", "1\nBOB\n3\n");
    p.t.alice.write("a.txt", "1\nWIP\n3\n");
    json::Value s = p.start({"a.txt"}, "my own stash");
    ASSERT_TRUE(s.contains("result")) << s.dump();
    EXPECT_FALSE(s["result"]["preMergeOriginalHead"].get<std::string>().empty());
    ASSERT_TRUE(p.resolve(s["result"]["chunks"][0], {"BOB+WIP"}).contains("result"));
    json::Value done = p.call("Finish");
    ASSERT_TRUE(done.contains("result")) << done.dump();
    EXPECT_EQ(done["result"]["status"], "resolved");
    EXPECT_EQ(p.t.alice.read("a.txt"), "1\nBOB+WIP\n3\n");
    // With the default message this stash is gone after finish. A message chosen by the caller
    // marks it as one to keep, even though its edit is already in the file.
    ASSERT_EQ(p.t.alice.stashList().size(), 1u);
    EXPECT_NE(p.t.alice.stashList()[0].find("my own stash"), std::string::npos);
  }
  {
    SCOPED_TRACE("an overlap file new in the index is rolled back, then the marker merge refuses");
    PullDaemon p;
    p.t.bobPushes("a.txt", "1\nBOB\n3\n");
    const std::string head = p.t.alice.revParse("HEAD");
    p.t.alice.write("n.txt", "new\n");
    // The file is staged but in no commit, so there is no older version to merge against, and the
    // rollback has to bring back the staged state as well.
    p.t.alice.git({"add", "n.txt"});
    p.t.alice.write("c.txt", "outside the overlap\n");
    json::Value s = p.start({"n.txt"});
    EXPECT_EQ(s["error"]["code"], -32040) << s.dump();
    EXPECT_EQ(s["error"]["message"], std::string(kNoTextualConflictMarkersText));
    // The pre-merge attempt had fast-forwarded; all of it is undone.
    EXPECT_EQ(p.t.alice.revParse("HEAD"), head);
    // c.txt is changed but not staged, its leading blank lost to the trim, and n.txt is still
    // staged as new. The index has to come back along with the files.
    EXPECT_EQ(trimSpace(p.t.alice.git({"status", "--porcelain"})), "M c.txt\nA  n.txt");
    EXPECT_EQ(p.t.alice.read("n.txt"), "new\n");
    EXPECT_TRUE(p.t.alice.stashList().empty());
  }
}

TEST(ManualPullDaemon, SessionEdges) {
  PullDaemon p;
  p.t.bobPushes("a.txt", "1\nBOB\n3\n");
  p.t.alice.commitFile("a.txt", "1\nALICE\n3\n", "alice");
  json::Value s = p.start();
  ASSERT_TRUE(s.contains("result")) << s.dump();
  // Taken while a.txt is unmerged; a refused finish that had staged anything would change this
  // output.
  const std::string status = p.t.alice.git({"status", "--porcelain"});

  json::Value early = p.call("Finish");
  EXPECT_EQ(early["error"]["data"], "cannot finish manual pull conflict session with unresolved chunks");
  EXPECT_EQ(p.t.alice.git({"status", "--porcelain"}), status);  // nothing added or committed

  ASSERT_TRUE(p.resolve(s["result"]["chunks"][0], {"MERGED"}).contains("result"));
  // A ready-to-finish session is not resumed; the unmerged file has no markers left.
  json::Value again = p.start();
  EXPECT_EQ(again["error"]["code"], -32040);
  EXPECT_EQ(again["error"]["message"], std::string(kNoTextualConflictMarkersText) +
                                           ": no Git conflict marker chunks are available for the manual resolver");
  // Get returns the stored session as it is and does not need any markers in the file.
  json::Value get = p.call("Get");
  ASSERT_TRUE(get.contains("result")) << get.dump();
  EXPECT_EQ(get["result"]["sessionId"], s["result"]["sessionId"]);
  EXPECT_EQ(get["result"]["status"], "ready_to_finish");
  // All chunks being resolved gives an empty array, not null.
  EXPECT_EQ(get["result"]["chunks"], json::Value::array());

  // After a restart the merge in progress is found again, without a target.
  p.t.alice.write("a.txt", "1\n<<<<<<< HEAD\nMERGED\n=======\nBOB\n>>>>>>> theirs\n3\n");
  rerev::testing::Daemon restarted;
  // The method is called without its "tasks." prefix here, and that name has to work too.
  auto rebuilt = restarted.call(1, "manualPullConflictGet", json::Value{{"workspaceRoot", p.t.alice.root()}});
  ASSERT_TRUE(rebuilt);
  ASSERT_TRUE(rebuilt->contains("result")) << rebuilt->dump();
  // The new daemon starts with an empty table, so the session it builds gets a new id.
  EXPECT_NE((*rebuilt)["result"]["sessionId"], s["result"]["sessionId"]);
  EXPECT_EQ((*rebuilt)["result"]["branch"], "main");
  EXPECT_EQ((*rebuilt)["result"]["targetRef"], "");
  EXPECT_EQ((*rebuilt)["result"]["chunks"].size(), 1u);
  // The flag is left out of the JSON when it is false.
  EXPECT_FALSE((*rebuilt)["result"].contains("stashCreated"));
}

// Names that git prints in quotes (non-ASCII, quotes, tabs) are the files the session opens.
TEST(ManualPullDaemon, ConflictedFilesWithUnusualNames) {
  // By default Git prints the first name as "caf\303\251.txt", in quotes with octal escapes.
  // Opening that text as a path would find no file, so the name has to be unquoted or read in a
  // form without quoting.
  for (const std::string name : {"caf\xc3\xa9.txt", "say \"hi\".txt", "tab\there.txt"}) {
    SCOPED_TRACE(name);
    PullDaemon p;
    p.t.alice.commitFile(name, "1\n2\n3\n", "seed");
    p.t.alice.git({"push", "-q", "origin", "main"});
    // Bob needs the seed commit first, so that both sides change the same base version.
    p.t.bob.git({"pull", "-q", "origin", "main"});
    p.t.bobPushes(name, "1\nBOB\n3\n");
    p.t.alice.commitFile(name, "1\nALICE\n3\n", "alice");
    json::Value s = p.start();
    ASSERT_TRUE(s.contains("result")) << s.dump();
    // The name must come back byte for byte, since the client uses it to show and resolve the
    // file.
    EXPECT_EQ(s["result"]["files"], json::Value({name}));
    ASSERT_EQ(s["result"]["chunks"].size(), 1u);
    EXPECT_EQ(s["result"]["chunks"][0]["filePath"], name);
    ASSERT_TRUE(p.resolve(s["result"]["chunks"][0], {"MERGED"}).contains("result"));
    json::Value done = p.call("Finish");
    ASSERT_TRUE(done.contains("result")) << done.dump();
    EXPECT_EQ(p.t.alice.read(name), "1\nMERGED\n3\n");
    // An empty status shows that finish staged and committed the file under its real name.
    EXPECT_EQ(trimSpace(p.t.alice.git({"status", "--porcelain"})), "");
  }
}

}  // namespace
}  // namespace rerev::merge
