// The pull on real clones of a local bare origin, with the merge driver registered.
#include "tasks/sync_execute.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "common/context.h"
#include "common/digest.h"
#include "common/file_ops.h"
#include "db/handle.h"
#include "merge/local_first_scope.h"
#include "merge/path_policy.h"
#include "support/git_repo.h"
#include "support/must.h"
#include "support/temp_dir.h"

namespace rerev::tasks {
namespace {

using testing::FakeGit;
using testing::GitRepo;
using testing::TempDir;

using testing::must;

const char kBase[] = "one\ntwo\nthree\nfour\nfive\nsix\nseven\n";

// Alice pushes to the origin; Bob pulls main from it through the daemon's pull.
class SyncExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ZENK_MERGE_LOCAL_FIRST");
    dbUrl_ = db_.file("sync.sqlite3");
    ::setenv("ZENK_DATABASE_URL", dbUrl_.c_str(), 1);
    alice_.write("shared.txt", kBase);
    alice_.write("other.txt", "other\n");
    alice_.write("conf/app.json", "{\n  \"a\": 1,\n  \"m\": 0,\n  \"n\": 0,\n  \"b\": 1\n}\n");
    alice_.commitAll("seed");
    alice_.git({"push", "-q", "origin", "main"});
    bob_.git({"pull", "-q", "origin", "main"});
    bob_.git({"config", "merge.zenk.name", "zenk"});
    bob_.git({"config", "merge.zenk.driver", std::string(REREV_BINARY) + " merge-driver --file-path %P %O %A %B"});
    bob_.git({"config", "merge.zenk.recursive", "text"});
    bob_.write(".git/info/attributes", "* merge=zenk\n");
  }
  void TearDown() override { ::unsetenv("ZENK_DATABASE_URL"); }

  void alicePushes(const std::string& file, const std::string& content) {
    alice_.commitFile(file, content, "alice " + file);
    alice_.git({"push", "-q", "origin", "main"});
  }

  TaskSyncExecuteResult pull(const std::string& stashMessage = "", std::optional<bool> fetch = std::nullopt) {
    return must(taskSyncExecute(Context::background(), policies_, scope_, bob_.root(), "main", "main", fetch, stashMessage));
  }

  std::string scalar(const std::string& sql) {
    auto h = db::open(Context::background(), dbUrl_);
    if (!h) return "";
    auto rows = (*h)->db().query(Context::background(), sql);
    if (!rows || rows->empty()) return "";
    return (*rows)[0][0].textOr();
  }

  std::string marker() const { return bob_.path(".git/zenk_merge_local_first"); }

  TempDir db_;
  std::string dbUrl_;
  merge::PathPolicies policies_;
  merge::LocalFirstScope scope_;
  GitRepo origin_ = GitRepo::createBare();
  GitRepo alice_ = GitRepo::cloneOf(origin_);
  GitRepo bob_ = GitRepo::cloneOf(origin_);
};

TEST_F(SyncExecuteTest, CleanFastForwardLeavesTheUsersStashAlone) {
  bob_.write("other.txt", "mine\n");
  bob_.git({"stash", "push", "-q", "-m", "Zenk: Auto-stash for main"});  // even one with the automatic text
  alicePushes("alice.txt", "a\n");
  TaskSyncExecuteResult r = pull();
  EXPECT_TRUE(r.success);
  EXPECT_TRUE(r.changed);
  EXPECT_FALSE(r.stashCreated);
  EXPECT_FALSE(r.stashRestored);
  EXPECT_EQ(r.preflight.disposition, "auto_mergeable");
  EXPECT_NE(r.output.find("Fast-forward"), std::string::npos) << r.output;
  EXPECT_EQ(bob_.read("alice.txt"), "a\n");
  EXPECT_EQ(bob_.stashList().size(), 1u);
  EXPECT_FALSE(bob_.exists(".git/zenk_merge_local_first"));
  EXPECT_EQ(scope_.depth(), 0);
}

TEST_F(SyncExecuteTest, NothingIncomingIsClean) {
  bob_.commitFile("bob.txt", "b\n", "bob");
  TaskSyncExecuteResult r = pull();
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(*json::toText(r), R"({"success":true,"changed":false,"preflight":{"disposition":"clean","ahead":1,"behind":0}})");
}

TEST_F(SyncExecuteTest, TrueMergeKeepsDirtyWork) {
  alicePushes("shared.txt", "ONE\ntwo\nthree\nfour\nfive\nsix\nseven\n");
  bob_.commitFile("shared.txt", "one\ntwo\nthree\nfour\nfive\nsix\nSEVEN\n", "bob");
  bob_.write("other.txt", "dirty other\n");
  bob_.write("untracked.txt", "new\n");
  bob_.git({"add", "other.txt"});
  bob_.write("other.txt", "dirty other, more\n");
  TaskSyncExecuteResult r = pull();
  EXPECT_TRUE(r.success);
  EXPECT_TRUE(r.changed);
  EXPECT_TRUE(r.stashCreated);
  EXPECT_TRUE(r.stashRestored);
  EXPECT_EQ(r.preflight.files, std::vector<std::string>{"shared.txt"});
  EXPECT_EQ(bob_.read("shared.txt"), "ONE\ntwo\nthree\nfour\nfive\nsix\nSEVEN\n");
  EXPECT_EQ(bob_.read("other.txt"), "dirty other, more\n");
  EXPECT_EQ(bob_.read("untracked.txt"), "new\n");
  EXPECT_TRUE(bob_.stashList().empty());
  EXPECT_EQ(bob_.revParse("HEAD^2"), alice_.revParse("HEAD"));
}

TEST_F(SyncExecuteTest, StructuredFileIsMergedByTheDriver) {
  alicePushes("conf/app.json", "{\n  \"a\": 1,\n  \"m\": 0,\n  \"n\": 0,\n  \"b\": 3\n}\n");
  bob_.commitFile("conf/app.json", "{\n  \"a\": 2,\n  \"m\": 0,\n  \"n\": 0,\n  \"b\": 1\n}\n", "bob");
  TaskSyncExecuteResult r = pull();
  ASSERT_TRUE(r.success) << r.output;
  std::string merged = bob_.read("conf/app.json");
  EXPECT_EQ(merged, "{\n  \"a\": 2,\n  \"b\": 3,\n  \"m\": 0,\n  \"n\": 0\n}\n");  // the driver's form
  EXPECT_EQ(scalar("SELECT canonical_hash FROM zenk_structured_sync_files WHERE file_path = 'conf/app.json'"),
            sha256Hex(merged));
  EXPECT_EQ(scalar("SELECT holder_client_id FROM zenk_structured_sync_files"), "merge_driver");
}

// While a branch is pulled from its own remote, git and the drivers it starts see the
// variable and the marker; two different branches see neither. Both are gone after.
TEST_F(SyncExecuteTest, LocalFirstScopeHoldsDuringTheMerge) {
  alicePushes("alice.txt", "a\n");
  std::string log = db_.file("seen.log");
  // git's own options (the simulation's "-c ...") may come before the command.
  FakeGit fake("case \" $* \" in *\" merge --no-edit \"*) echo \"[$ZENK_MERGE_LOCAL_FIRST] $(head -1 "
               ".git/zenk_merge_local_first 2>/dev/null)\" >> '" + log + "' ;; esac\nexec \"$REAL_GIT\" \"$@\"\n");
  EXPECT_TRUE(pull().success);
  bob_.git({"checkout", "-q", "-b", "feature", "main"});
  bob_.commitFile("f.txt", "f\n", "f");
  bob_.checkout("main");
  EXPECT_TRUE(must(taskSyncExecute(Context::background(), policies_, scope_, bob_.root(), "main", "feature", std::nullopt, "")).success);
  // Each pull merges twice: the simulation in its worktree (where .git is a file), then the real merge.
  EXPECT_EQ(fs::readFile(log).value_or(""), "[1] \n[1] 1\n[] \n[] \n");
  EXPECT_FALSE(bob_.exists(".git/zenk_merge_local_first"));
  EXPECT_EQ(scope_.depth(), 0);
  EXPECT_EQ(std::getenv("ZENK_MERGE_LOCAL_FIRST"), nullptr);
}

// A marker whose writer is gone is cleared by the next pull; one of a running process stays.
TEST_F(SyncExecuteTest, StaleLocalFirstMarkerIsCleared) {
  bob_.write(".git/zenk_merge_local_first", "1\n999999999\n");
  pull(/*stashMessage=*/"", /*fetch=*/false);
  EXPECT_FALSE(bob_.exists(".git/zenk_merge_local_first"));
  bob_.write(".git/zenk_merge_local_first", "1\n" + std::to_string(::getppid()) + "\n");
  must(taskSyncExecute(Context::background(), policies_, scope_, bob_.root(), "main", "main", false, ""));
  EXPECT_FALSE(bob_.exists(".git/zenk_merge_local_first"));  // this pull's own scope clears it on the way out
  bob_.write(".git/zenk_merge_local_first", "1\n" + std::to_string(::getppid()) + "\n");
  bob_.branch("feature");
  must(taskSyncExecute(Context::background(), policies_, scope_, bob_.root(), "main", "feature", false, ""));
  EXPECT_TRUE(bob_.exists(".git/zenk_merge_local_first"));
}

TEST_F(SyncExecuteTest, MergeFailureBringsTheWorkBack) {
  alicePushes("alice.txt", "a\n");
  bob_.commitFile("bob.txt", "b\n", "bob");
  bob_.write("other.txt", "dirty\n");
  bob_.write("untracked.txt", "u\n");
  // The simulation makes no commit; the real merge does and is refused by the hook.
  bob_.write(".git/hooks/pre-merge-commit", "#!/bin/sh\necho 'hook says no'\nexit 1\n");
  ASSERT_EQ(::chmod(bob_.path(".git/hooks/pre-merge-commit").c_str(), 0755), 0);
  std::string head = bob_.revParse("HEAD");
  TaskSyncExecuteResult r = pull();
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.blockedReason, "baseline_overlap_requires_adoption");
  EXPECT_NE(r.output.find("hook says no"), std::string::npos) << r.output;
  EXPECT_FALSE(r.stashCreated);
  EXPECT_EQ(r.preflight.disposition, "auto_mergeable");
  EXPECT_EQ(bob_.revParse("HEAD"), head);
  EXPECT_FALSE(bob_.tryGit({"rev-parse", "-q", "--verify", "MERGE_HEAD"}).ok());
  EXPECT_EQ(bob_.read("other.txt"), "dirty\n");
  EXPECT_EQ(bob_.read("untracked.txt"), "u\n");
  EXPECT_TRUE(bob_.stashList().empty());
}

// An untracked file that the incoming side adds cannot come back from the stash: the
// stash stays, with the user's work, and a later pull keeps it too.
TEST_F(SyncExecuteTest, FailedPopKeepsTheStash) {
  alicePushes("new.txt", "alice\n");
  bob_.write("new.txt", "bob's own\n");
  bob_.write("other.txt", "dirty\n");
  TaskSyncExecuteResult r = pull("  my pull  ");
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.changed);
  EXPECT_TRUE(r.stashCreated);
  EXPECT_FALSE(r.stashRestored);
  EXPECT_EQ(r.blockedReason, "stash_restore_blocked");
  EXPECT_FALSE(r.output.empty());
  auto stashes = bob_.stashList();
  ASSERT_EQ(stashes.size(), 1u);
  EXPECT_NE(stashes[0].find(": my pull"), std::string::npos) << stashes[0];
  std::string stashed = bob_.git({"show", "stash@{0}^3:new.txt"});
  EXPECT_EQ(stashed, "bob's own\n");

  // The next pull of main finds an auto-stash of main and keeps it.
  bob_.git({"stash", "push", "-q", "-m", "Zenk: Auto-stash for main"});  // the user's dirty other.txt, if any
  alicePushes("alice2.txt", "a\n");
  bob_.git({"checkout", "--", "."});
  TaskSyncExecuteResult again = pull();
  EXPECT_TRUE(again.success) << again.output;
  EXPECT_EQ(bob_.stashList().size(), 2u);
}

TEST_F(SyncExecuteTest, DirtyOverlapStopsBeforeMerging) {
  alicePushes("shared.txt", "ONE\ntwo\nthree\nfour\nfive\nsix\nseven\n");
  bob_.write("shared.txt", "one\ntwo\nthree\nfour\nfive\nsix\nmine\n");
  std::string head = bob_.revParse("HEAD");
  TaskSyncExecuteResult r = pull();
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.blockedReason, "stash_restore_blocked");
  EXPECT_EQ(r.output,
            "Zenk stopped the pull before merging because uncommitted changes overlap incoming files: shared.txt");
  EXPECT_EQ(r.deferredConflictFiles, std::vector<std::string>{"shared.txt"});
  EXPECT_EQ(r.preflight.disposition, "blocked_dirty_overlap");
  EXPECT_EQ(r.preflight.files, std::vector<std::string>{"shared.txt"});
  EXPECT_EQ(r.preflight.reasons,
            std::vector<std::string>{"Uncommitted local changes overlap incoming files; Zenk stopped before merging so "
                                     "the resolver can preserve both sides."});
  EXPECT_EQ(r.preflight.behind, 1);
  EXPECT_EQ(bob_.revParse("HEAD"), head);
  EXPECT_EQ(bob_.read("shared.txt"), "one\ntwo\nthree\nfour\nfive\nsix\nmine\n");
  EXPECT_TRUE(bob_.stashList().empty());
}

TEST_F(SyncExecuteTest, ConflictMarkersAreNamedAlone) {
  alicePushes("shared.txt", "ONE\ntwo\nthree\nfour\nfive\nsix\nseven\n");
  alicePushes("other.txt", "OTHER\n");
  bob_.write("shared.txt", "<<<<<<< ours\na\n=======\nb\n>>>>>>> theirs\n");
  bob_.write("other.txt", "<<<<<<< ours\na\n=======\n");  // two kinds only: a plain dirty overlap
  TaskSyncExecuteResult r = pull();
  EXPECT_EQ(r.blockedReason, "existing_conflict_markers");
  EXPECT_EQ(r.output,
            "Zenk stopped the pull before merging because unresolved conflict markers already exist in: shared.txt");
  EXPECT_EQ(r.deferredConflictFiles, std::vector<std::string>{"shared.txt"});
  EXPECT_EQ(r.preflight.disposition, "blocked_existing_conflict_markers");
  EXPECT_EQ(r.preflight.reasons, std::vector<std::string>{"Unresolved conflict markers already exist in files this "
                                                          "pull would update."});
  bob_.git({"checkout", "--", "shared.txt"});
  r = pull();
  EXPECT_EQ(r.blockedReason, "stash_restore_blocked");
  EXPECT_EQ(r.deferredConflictFiles, std::vector<std::string>{"other.txt"});
}

// An uncommitted change equal to the incoming version of a path ours left alone is
// reset and comes back through the merge; no stash is needed.
TEST_F(SyncExecuteTest, IdempotentChangeIsResetAndMerged) {
  std::string incoming = "one\ntwo\nthree\nfour\nfive\nsix\nALICE\n";
  alicePushes("shared.txt", incoming);
  bob_.commitFile("bob.txt", "b\n", "bob");
  bob_.write("shared.txt", incoming);
  TaskSyncExecuteResult r = pull();
  EXPECT_TRUE(r.success) << r.output;
  EXPECT_FALSE(r.stashCreated);
  EXPECT_EQ(bob_.read("shared.txt"), incoming);
  EXPECT_EQ(bob_.git({"status", "--porcelain", "--", "shared.txt"}), "");
}

// The same bytes on a path ours changed since the merge base would be replaced by the
// merged content: that is a dirty overlap, and the user's file stays as it is.
TEST_F(SyncExecuteTest, IdempotentChangeOfAPathOursChangedIsAnOverlap) {
  std::string incoming = "ALICE\ntwo\nthree\nfour\nfive\nsix\nseven\n";
  alicePushes("shared.txt", incoming);
  bob_.commitFile("shared.txt", "one\ntwo\nthree\nfour\nfive\nsix\nBOB\n", "bob");
  bob_.write("shared.txt", incoming);
  TaskSyncExecuteResult r = pull();
  EXPECT_EQ(r.blockedReason, "stash_restore_blocked");
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.deferredConflictFiles, std::vector<std::string>{"shared.txt"});
  EXPECT_EQ(bob_.read("shared.txt"), incoming);
}

TEST_F(SyncExecuteTest, ChangeToAPathTheTargetDeletesIsAnOverlap) {
  alice_.git({"rm", "-q", "other.txt"});
  alice_.git({"commit", "-q", "-m", "rm"});
  alice_.git({"push", "-q", "origin", "main"});
  bob_.write("other.txt", "still mine\n");
  TaskSyncExecuteResult r = pull();
  EXPECT_EQ(r.blockedReason, "stash_restore_blocked");
  EXPECT_EQ(r.deferredConflictFiles, std::vector<std::string>{"other.txt"});
}

// Names git quotes in its lists (non-ASCII bytes, quotes) are the same files in every
// list the guard compares: a change to one is a dirty overlap named as the file, and a
// change that equals the incoming version is reset and merged.
TEST_F(SyncExecuteTest, QuotedNamesAreGuardedAndResetLikeOthers) {
  const std::string dirty = "caf\xc3\xa9 \"menu\".txt";
  const std::string same = "\xe6\x97\xa5\xe6\x9c\xac.txt";
  alice_.write(dirty, "base\n");
  alice_.write(same, "base\n");
  alice_.commitAll("names");
  alice_.git({"push", "-q", "origin", "main"});
  bob_.git({"pull", "-q", "origin", "main"});
  alice_.write(dirty, "alice\n");
  alice_.write(same, "alice\n");
  alice_.commitAll("alice");
  alice_.git({"push", "-q", "origin", "main"});

  bob_.write(dirty, "bob\n");
  bob_.write(same, "alice\n");
  std::string head = bob_.revParse("HEAD");
  TaskSyncExecuteResult r = pull();
  EXPECT_EQ(r.blockedReason, "stash_restore_blocked");
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.deferredConflictFiles, std::vector<std::string>{dirty});
  EXPECT_EQ(r.preflight.disposition, "blocked_dirty_overlap");
  EXPECT_EQ(r.output,
            "Zenk stopped the pull before merging because uncommitted changes overlap incoming files: " + dirty);
  EXPECT_EQ(bob_.revParse("HEAD"), head);
  EXPECT_EQ(bob_.read(dirty), "bob\n");
  EXPECT_TRUE(bob_.stashList().empty());

  bob_.git({"checkout", "--", dirty});
  r = pull();
  EXPECT_TRUE(r.success) << r.output;
  EXPECT_TRUE(r.changed);
  EXPECT_FALSE(r.stashCreated);
  EXPECT_EQ(bob_.read(same), "alice\n");
  EXPECT_EQ(bob_.git({"status", "--porcelain"}), "");
}

// The live database under .zenk/db is neither a reason to stash nor stashed.
TEST_F(SyncExecuteTest, LiveDatabaseIsNeverStashed) {
  ::unsetenv("ZENK_DATABASE_URL");
  bob_.write(".zenk/db/zenk_memory.sqlite3", "live");
  alicePushes("alice.txt", "a\n");
  TaskSyncExecuteResult r = pull();
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.stashCreated);
  EXPECT_EQ(bob_.read(".zenk/db/zenk_memory.sqlite3"), "live");

  // With other work to stash, the database stays in place throughout the merge.
  alicePushes("alice2.txt", "a\n");
  bob_.write("other.txt", "dirty\n");
  std::string log = db_.file("seen.log");
  FakeGit fake("if [ \"$1 $2\" = \"merge --no-edit\" ]; then cat .zenk/db/zenk_memory.sqlite3 >> '" + log +
               "'; fi\nexec \"$REAL_GIT\" \"$@\"\n");
  r = pull();
  EXPECT_TRUE(r.stashCreated);
  EXPECT_TRUE(r.stashRestored);
  EXPECT_EQ(fs::readFile(log).value_or(""), "live");
  EXPECT_EQ(bob_.read("other.txt"), "dirty\n");
}

TEST_F(SyncExecuteTest, PreflightStopsAreMapped) {
  alicePushes("shared.txt", "one\nALICE\nthree\nfour\nfive\nsix\nseven\n");
  bob_.commitFile("shared.txt", "one\nBOB\nthree\nfour\nfive\nsix\nseven\n", "bob");
  TaskSyncExecuteResult r = pull();
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.blockedReason, "baseline_overlap_requires_adoption");
  EXPECT_EQ(r.preflight.disposition, "blocked_overlap");
  EXPECT_TRUE(r.output.empty());
}

TEST_F(SyncExecuteTest, ErrorsLeaveTheTreeAlone) {
  bob_.write("other.txt", "dirty\n");
  auto r = taskSyncExecute(Context::background(), policies_, scope_, bob_.root(), "nope", "nope", std::nullopt, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("git fetch origin nope failed: ", 0), 0u) << r.error().text();
  r = taskSyncExecute(Context::background(), policies_, scope_, bob_.root(), "main", "--help", std::nullopt, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid ref \"--help\": must not begin with \"-\"");
  EXPECT_EQ(bob_.read("other.txt"), "dirty\n");
  EXPECT_TRUE(bob_.stashList().empty());
  EXPECT_EQ(scope_.depth(), 0);
  EXPECT_FALSE(bob_.exists(".git/zenk_merge_local_first"));
}

}  // namespace
}  // namespace rerev::tasks
