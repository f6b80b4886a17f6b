// The merge driver end to end: real `git merge` runs with the driver registered, and
// the "merge-driver" command run directly.
#include "merge/merge_driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/digest.h"
#include "common/file_ops.h"
#include "common/subprocess.h"
#include "db/handle.h"
#include "merge/binary_replace.h"
#include "merge/pending_conflicts.h"
#include "merge/structured_sync_state.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace rerev::merge {
namespace {

class MergeDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ZENK_MERGE_LOCAL_FIRST");
    ::unsetenv("ZENK_MERGE_ORDER");
    dbUrl_ = db_.file("sync.sqlite3");
    ::setenv("ZENK_DATABASE_URL", dbUrl_.c_str(), 1);
    repo_.git({"config", "merge.zenk.name", "zenk"});
    repo_.git({"config", "merge.zenk.driver", std::string(REREV_BINARY) + " merge-driver --file-path %P %O %A %B"});
    repo_.git({"config", "merge.zenk.recursive", "text"});
    repo_.write(".git/info/attributes", "* merge=zenk\n");
    repo_.write(".git/info/exclude", ".zenk/\n");
  }
  void TearDown() override { ::unsetenv("ZENK_DATABASE_URL"); }

  // base on main, `theirs` on branch feat, `ours` on main; then merges feat.
  rerev::testing::GitRun mergeFile(const std::string& path, const std::string& base, const std::string& ours,
                                   const std::string& theirs) {
    repo_.commitFile(path, base, "base");
    repo_.git({"checkout", "-q", "-b", "feat"});
    repo_.commitFile(path, theirs, "theirs");
    repo_.checkout("main");
    repo_.commitFile(path, ours, "ours");
    return repo_.tryGit({"merge", "--no-edit", "feat"});
  }

  std::string scalar(const std::string& sql) {
    auto h = db::open(Context::background(), dbUrl_);
    if (!h) return "";
    auto rows = (*h)->db().query(Context::background(), sql);
    if (!rows || rows->empty()) return "";
    return (*rows)[0][0].textOr();
  }

  rerev::testing::TempDir db_;
  std::string dbUrl_;
  rerev::testing::GitRepo repo_ = rerev::testing::GitRepo::create();
};

TEST_F(MergeDriverTest, JsonChangedOnBothSidesIsMergedAndBecomesCanonical) {
  auto run = mergeFile("conf/app.json", "{\"a\":1,\"b\":1}\n", "{\"a\":2,\"b\":1}\n", "{\"a\":1,\"b\":3}\n");
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  std::string merged = repo_.read("conf/app.json");
  EXPECT_EQ(merged, "{\n  \"a\": 2,\n  \"b\": 3\n}\n");
  EXPECT_EQ(scalar("SELECT canonical_hash FROM zenk_structured_sync_files WHERE file_path = 'conf/app.json'"),
            sha256Hex(merged));
  EXPECT_EQ(scalar("SELECT holder_client_id FROM zenk_structured_sync_files"), "merge_driver");
}

TEST_F(MergeDriverTest, AManagedFileWhoseBaseIsNotCanonicalIsRefused) {
  repo_.commitFile("c.json", "{\"a\":1}\n", "base");
  // The canonical content known to the database differs from the merge base.
  PathPolicies policies;
  ASSERT_TRUE(updateStructuredSyncCanonical(Context::background(), repo_.root(), "c.json", "{\"a\":0}\n", "x",
                                            policies.getPathPolicyForFile(repo_.root(), "c.json")));
  repo_.git({"checkout", "-q", "-b", "feat"});
  repo_.commitFile("c.json", "{\"a\":1,\"t\":1}\n", "theirs");
  repo_.checkout("main");
  repo_.commitFile("c.json", "{\"a\":1,\"o\":1}\n", "ours");
  auto run = repo_.tryGit({"merge", "--no-edit", "feat"});
  EXPECT_FALSE(run.ok());
  EXPECT_EQ(repo_.read("c.json"), "{\"a\":1,\"o\":1}\n");  // ours as git gave it, no markers
}

TEST_F(MergeDriverTest, OverlappingTextEditsLeaveMarkersAndAPendingConflict) {
  auto run = mergeFile("notes.txt", "a\nb\nc\nd\n", "a\nours\nc\nd\n", "a\nt1\nt2\nd\n");
  EXPECT_FALSE(run.ok());
  std::string text = repo_.read("notes.txt");
  EXPECT_NE(text.find("<<<<<<<"), std::string::npos);
  auto pending = readPendingConflicts(repo_.root());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].filePath, "notes.txt");
  EXPECT_EQ(pending[0].conflictReason, "baseline_overlap_between_ops");
  EXPECT_EQ(pending[0].oursLines, (std::vector<std::string>{"a\n", "ours\n", "c\n", "d\n"}));
}

TEST_F(MergeDriverTest, LocalFirstKeepsTheLocalText) {
  ::setenv("ZENK_MERGE_LOCAL_FIRST", "1", 1);
  auto run = mergeFile("notes.txt", "a\nb\nc\nd\n", "a\nours\nc\nd\n", "a\nt1\nt2\nd\n");
  ::unsetenv("ZENK_MERGE_LOCAL_FIRST");
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(repo_.read("notes.txt"), "a\nours\nc\nd\n");
}

TEST_F(MergeDriverTest, SeparateEditsMergeCleanlyAndCrlfStaysCrlf) {
  auto run = mergeFile("w.txt", "1\r\n2\r\n3\r\n4\r\n", "1 ours\r\n2\r\n3\r\n4\r\n", "1\r\n2\r\n3\r\n4 theirs\r\n");
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(repo_.read("w.txt"), "1 ours\r\n2\r\n3\r\n4 theirs\r\n");
}

TEST_F(MergeDriverTest, GoSumIsTheSortedUnion) {
  auto run = mergeFile("go.sum", "m a h1\n", "m a h1\nm b h1\n", "m a h1\nm c h1\n");
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(repo_.read("go.sum"), "m a h1\nm b h1\nm c h1\n");
}

TEST_F(MergeDriverTest, YamlAndTomlKeepIntegersAndDates) {
  auto run = mergeFile("c.toml", "port = 8080\nd = 1979-05-27\n", "port = 8080\nd = 1979-05-28\n",
                       "port = 8081\nd = 1979-05-27\n");
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(repo_.read("c.toml"), "d = 1979-05-28\nport = 8081\n");
}

TEST_F(MergeDriverTest, YamlKeepsIntegers) {
  auto run = mergeFile("c.yaml", "a: 1\nb: 1000000\n", "a: 2\nb: 1000000\n", "a: 1\nb: 1000000\nc: x\n");
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(repo_.read("c.yaml"), "a: 2\nb: 1000000\nc: x\n");
}

TEST_F(MergeDriverTest, BinaryContentOutsideBinaryPoliciesIsAConflict) {
  std::string base("a\0b\n", 4), ours("a\0o\n", 4), theirs("a\0t\n", 4);
  auto run = mergeFile("blob.dat", base, ours, theirs);
  EXPECT_FALSE(run.ok());
  EXPECT_EQ(repo_.read("blob.dat"), ours);
}

class DriverCommandTest : public MergeDriverTest {
 protected:
  RunResult runDriver(const std::vector<std::string>& args, int* code) {
    std::vector<std::string> argv = {REREV_BINARY, "merge-driver"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions opts;
    opts.dir = repo_.root();
    RunResult partial;
    auto r = runProcess(Context::background(), argv, opts, &partial);
    *code = r ? 0 : r.error().exitCode();
    return r ? *r : partial;
  }
  void sides(const std::string& base, const std::string& ours, const std::string& theirs) {
    repo_.write("b.tmp", base);
    repo_.write("o.tmp", ours);
    repo_.write("t.tmp", theirs);
  }
};

TEST_F(DriverCommandTest, UsageAndMissingFiles) {
  int code = 0;
  auto r = runDriver({"a", "b"}, &code);
  EXPECT_EQ(code, 2);
  EXPECT_EQ(r.err, "usage: rerev merge-driver [--output path] [--file-path repo/path] <base> <ours> <theirs>\n");
  sides("x\n", "y\n", "z\n");
  r = runDriver({"b.tmp", "o.tmp", "b.tmp", "--output", "out"}, &code);
  EXPECT_EQ(code, 2);
  r = runDriver({"--file-path", "n.txt", "b.tmp", "o.tmp", "missing.tmp"}, &code);
  EXPECT_EQ(code, 2);
  EXPECT_NE(r.err.find("[ZENK MERGE] open missing.tmp: no such file or directory"), std::string::npos) << r.err;
}

TEST_F(DriverCommandTest, ThreePathsWriteIntoTheOursFile) {
  sides("a\nb\nc\n", "a\nB\nc\n", "a\nb\nc\nd\n");
  int code = -1;
  runDriver({"--output=", "--file-path", "x.txt", "b.tmp", "o.tmp", "t.tmp"}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(repo_.read("o.tmp"), "a\nB\nc\nd\n");
}

TEST_F(DriverCommandTest, DecodeErrorOfAManagedFileIsExitTwoWithTheOutputUntouched) {
  sides("a: 1\n", "a: 2\n---\nb: 1\n", "a: 3\n");
  int code = 0;
  auto r = runDriver({"--file-path", "c.yaml", "b.tmp", "o.tmp", "t.tmp"}, &code);
  EXPECT_EQ(code, 2) << r.err;
  EXPECT_EQ(repo_.read("o.tmp"), "a: 2\n---\nb: 1\n");
  sides("{\"x\":1}", "{}", "{\"x\":2}");
  r = runDriver({"--file-path", "c.json", "b.tmp", "o.tmp", "t.tmp"}, &code);
  EXPECT_EQ(code, 2);
  EXPECT_NE(r.err.find("Structured delete/edit conflict on key \"x\"."), std::string::npos) << r.err;
}

TEST_F(DriverCommandTest, AZenkSymlinkRefusesTheDefaultDatabase) {
  ::unsetenv("ZENK_DATABASE_URL");
  rerev::testing::TempDir target;
  repo_.symlink(target.path(), ".zenk");
  sides("{\"a\":1}", "{\"a\":2}", "{\"a\":1,\"b\":1}");
  int code = 0;
  auto r = runDriver({"--file-path", "c.json", "b.tmp", "o.tmp", "t.tmp"}, &code);
  EXPECT_EQ(code, 2) << r.err;
  EXPECT_NE(r.err.find(".zenk is a symbolic link"), std::string::npos);
  EXPECT_EQ(repo_.read("o.tmp"), "{\"a\":2}");
  EXPECT_FALSE(fs::stat(target.file("db")));
}

TEST_F(DriverCommandTest, BinaryFilesFollowTheirReplaceDecision) {
  sides("B", "O", "T");
  int code = 0;
  runDriver({"--file-path", "img/a.png", "b.tmp", "o.tmp", "t.tmp"}, &code);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(repo_.read("o.tmp"), "O");
  ASSERT_TRUE(resolveBinaryReplaceDecision(Context::background(), repo_.root(), "img/a.png", "", "keep_local", "u"));
  sides("B", "O2", "T");
  runDriver({"--file-path", "img/a.png", "--output", "out.bin", "b.tmp", "o.tmp", "t.tmp"}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(repo_.read("out.bin"), "O2");
  ASSERT_TRUE(resolveBinaryReplaceDecision(Context::background(), repo_.root(), "img/a.png", "", "theirs", "u"));
  runDriver({"--file-path", "img/a.png", "b.tmp", "o.tmp", "t.tmp"}, &code);
  EXPECT_EQ(repo_.read("o.tmp"), "T");
}

TEST_F(DriverCommandTest, FilePathFromTheOursPathInsideTheRepository) {
  repo_.write("sub/o.json", "{\"a\":2}");
  repo_.write("sub/b.json", "{\"a\":1}");
  repo_.write("sub/t.json", "{\"a\":1,\"b\":1}");
  auto ctx = inferMergeContext(repo_.path("sub/o.json"), "");
  EXPECT_EQ(ctx.filePath, "sub/o.json");
  rerev::testing::TempDir outside;
  outside.write("o.json", "{}");
  auto none = inferMergeContext(outside.file("o.json"), "");
  EXPECT_TRUE(none.filePath.empty());
}

TEST_F(DriverCommandTest, ASideThatIsNoRegularFileIsRefusedUnread) {
  sides("a\n", "b\n", "c\n");
  ASSERT_EQ(::mkfifo(repo_.path("t.fifo").c_str(), 0644), 0);
  repo_.symlink("/dev/zero", "t.zero");
  repo_.symlink("/proc/self/fd/0", "t.stdin");
  for (const char* theirs : {"t.fifo", "t.zero", "t.stdin"}) {
    int code = 0;
    auto r = runDriver({"--file-path", "n.txt", "b.tmp", "o.tmp", theirs}, &code);
    EXPECT_EQ(code, 2) << theirs;
    EXPECT_NE(r.err.find(std::string("[ZENK MERGE] open ") + theirs + ": not a regular file"), std::string::npos)
        << r.err;
    EXPECT_EQ(repo_.read("o.tmp"), "b\n") << theirs;
  }
}

}  // namespace
}  // namespace rerev::merge
