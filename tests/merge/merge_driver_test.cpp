// The merge driver end to end: real `git merge` runs with the driver registered, and
// the "merge-driver" command run directly.
#include "merge/merge_driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "common/digest.h"
#include "common/file_ops.h"
#include "common/subprocess.h"
#include "db/handle.h"
#include "merge/binary_replace.h"
#include "merge/line_ops.h"
#include "merge/pending_conflicts.h"
#include "merge/structured_sync_state.h"
#include "driver_repo.h"
#include "support/fake_git.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace rerev::merge {
namespace {

class MergeDriverTest : public testing::DriverRepoTest {
 protected:
  void SetUp() override {
    DriverRepoTest::SetUp();
    registerDriver(repo_);
  }
  // The driver as merge.zenk.driver; every path uses it through .git/info/attributes
  // unless the repository's own .gitattributes is to say which do.
  static void registerDriver(const rerev::testing::GitRepo& repo, bool everyPath = true) {
    testing::registerMergeDriver(repo);
    repo.git({"config", "merge.zenk.recursive", "text"});
    if (everyPath) repo.write(".git/info/attributes", "* merge=zenk\n");
    repo.write(".git/info/exclude", ".zenk/\n");
  }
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

// git gives a driver no MERGE_HEAD (it writes that file after the merge) but names the
// other side's commit in GITHEAD_<id>. A go.mod whose requirement both sides bumped
// keeps the bump of the side whose last commit of the file is the more recent, in a
// merge and in a pull alike; the merge is clean either way.
TEST_F(MergeDriverTest, TheMoreRecentSideWinsASameLineEditInARealMergeOrPull) {
  for (const char* v : {"GIT_MERGE_HEAD", "MERGE_HEAD", "ZENK_THEIRS_BRANCH"}) ::unsetenv(v);
  const std::string base = "module example.com/m\n\ngo 1.21\n\nrequire (\n\tgolang.org/x/sys v0.10.0\n)\n";
  const std::string ours = "module example.com/m\n\ngo 1.21\n\nrequire (\n\tgolang.org/x/sys v0.12.0\n)\n";
  const std::string theirs = "module example.com/m\n\ngo 1.21\n\nrequire (\n\tgolang.org/x/sys v0.11.0\n)\n";
  struct Case {
    const char* name;
    std::vector<std::string> command;
    bool theirsLater;
  };
  const std::vector<Case> cases = {
      {"merge, ours later", {"merge", "--no-edit", "feat"}, false},
      {"merge, theirs later", {"merge", "--no-edit", "feat"}, true},
      {"pull, ours later", {"pull", "--no-rebase", "--no-edit", ".", "feat"}, false},
      {"pull, theirs later", {"pull", "--no-rebase", "--no-edit", ".", "feat"}, true},
  };
  auto at = [](int64_t t) {
    std::string date = std::to_string(t) + " +0000";
    ::setenv("GIT_AUTHOR_DATE", date.c_str(), 1);
    ::setenv("GIT_COMMITTER_DATE", date.c_str(), 1);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto repo = rerev::testing::GitRepo::create();
    registerDriver(repo, false);
    at(1700000000);
    repo.write(".gitattributes", "go.mod merge=zenk\n");
    repo.write("go.mod", base);
    repo.commitAll("base");
    repo.git({"checkout", "-q", "-b", "feat"});
    at(c.theirsLater ? 1700000200 : 1700000100);
    repo.commitFile("go.mod", theirs, "theirs");
    repo.checkout("main");
    at(c.theirsLater ? 1700000100 : 1700000200);
    repo.commitFile("go.mod", ours, "ours");
    auto run = repo.tryGit(c.command);
    ::unsetenv("GIT_AUTHOR_DATE");
    ::unsetenv("GIT_COMMITTER_DATE");
    ASSERT_TRUE(run.ok()) << run.out << run.err;
    EXPECT_EQ(repo.read("go.mod"), c.theirsLater ? theirs : ours);
  }
}

// The other side's commit comes from GITHEAD_ only when it is the one such variable
// with a commit id for a name, and only when nothing names the other side already.
TEST(MergedCommitTest, OneGitHeadVariableNamesTheOtherSide) {
  const std::string sha1(40, 'a');
  const std::string sha256 = std::string(63, '0') + "F";
  struct Case {
    std::vector<std::string> names;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"GITHEAD_" + sha1}, sha1},
      {{"GITHEAD_" + sha256}, sha256},
      {{"GITHEAD_" + sha1, "GITHEAD_" + std::string(40, 'b')}, ""},  // an octopus merge
      {{"GITHEAD_" + std::string(39, 'a')}, ""},
      {{"GITHEAD_" + std::string(39, 'a') + "g"}, ""},
      {{"GITHEAD_" + sha1, "GITHEAD_main"}, sha1},
  };
  for (const Case& c : cases) {
    for (const auto& n : c.names) ::setenv(n.c_str(), "feat", 1);
    EXPECT_EQ(mergedCommitFromEnvironment(), c.want) << (c.names.empty() ? "" : c.names[0]);
    for (const auto& n : c.names) ::unsetenv(n.c_str());
  }
}

// git starts once for the top level and both diffs of a text merge, all together; the
// winner rule's two git log runs come only with an edit that overlaps the other side's.
TEST_F(MergeDriverTest, TheTopLevelAndBothDiffsStartTogetherAndTheWinnerOnlyWhenNeeded) {
  repo_.commitFile("f.txt", "a\nb\nc\nd\n", "base");
  repo_.branch("feat");
  ::setenv("ZENK_THEIRS_BRANCH", "feat", 1);
  struct Case {
    const char* name;
    std::string ours, theirs, merged;
    int logs;
  };
  const std::vector<Case> cases = {
      {"separate edits", "A\nb\nc\nd\n", "a\nb\nc\nD\n", "A\nb\nc\nD\n", 0},
      {"one line edited on both sides", "a\nB1\nc\nd\n", "a\nB2\nc\nd\n", "a\nB1\nc\nd\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repo_.write("b.tmp", "a\nb\nc\nd\n");
    repo_.write("o.tmp", c.ours);
    repo_.write("t.tmp", c.theirs);
    std::vector<git::GitCommand> seen;
    std::vector<std::vector<git::GitCommand>> groups;
    DriverGit git{rerev::testing::recordingGit(seen), rerev::testing::recordingGitGroups(groups)};
    PathPolicies policies;
    auto code = mergeFiles(policies, repo_.path("b.tmp"), repo_.path("o.tmp"), repo_.path("t.tmp"), "", "f.txt", git);
    ASSERT_TRUE(code) << code.error().text();
    EXPECT_EQ(*code, kMergeClean);
    EXPECT_EQ(repo_.read("o.tmp"), c.merged);
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_EQ(groups[0].size(), 3u);
    EXPECT_EQ(groups[0][0].args, (std::vector<std::string>{"rev-parse", "--show-toplevel"}));
    EXPECT_EQ(groups[0][1].args.front(), "diff");
    EXPECT_EQ(groups[0][1].args.back(), repo_.path("o.tmp"));
    EXPECT_EQ(groups[0][2].args.back(), repo_.path("t.tmp"));
    int logs = 0;
    int policyLooks = 0;
    for (const auto& cmd : seen) {
      // The command's name comes after git's own options ("--literal-pathspecs").
      auto name =
          std::find_if(cmd.args.begin(), cmd.args.end(), [](const std::string& a) { return !a.starts_with("--"); });
      logs += name != cmd.args.end() && *name == "log" ? 1 : 0;
      policyLooks += cmd.args == std::vector<std::string>{"cat-file", "--batch-check"} ? 1 : 0;
    }
    EXPECT_EQ(logs, c.logs);
    EXPECT_EQ(policyLooks, 1);  // ours' policy, once the top level is known
    EXPECT_EQ(seen.size(), static_cast<size_t>(c.logs) + 1);  // nothing else ran alone
  }
  ::unsetenv("ZENK_THEIRS_BRANCH");
}

// A path the built-in rows merge as a document starts git once, for the top level: its
// line diffs are started only when the merge goes on to the line merge (a commented
// YAML file, a repository row that makes the path text), and a text file starts all
// three together.
TEST_F(MergeDriverTest, ADocumentMergeStartsTheLineDiffsOnlyWhenItGoesOnToTheLineMerge) {
  struct Case {
    const char* path;
    std::string policy;  // .zenk/merge-policy.json, when not empty
    std::string base, ours, theirs, merged;
    size_t started;
  };
  const std::vector<Case> cases = {
      {"package.json", "", "{\"a\": 1, \"b\": 1}\n", "{\"a\": 2, \"b\": 1}\n", "{\"a\": 1, \"b\": 3}\n",
       "{\n  \"a\": 2,\n  \"b\": 3\n}\n", 1},
      {"ci.yaml", "", "# ci\na: 1\nb: 1\nc: 1\n", "# ci\na: 2\nb: 1\nc: 1\n", "# ci\na: 1\nb: 1\nc: 3\n",
       "# ci\na: 2\nb: 1\nc: 3\n", 3},
      {"data.json", R"({"pathPolicies": [{"pattern": "data.json", "classification": "code", "resolver": "text"}]})",
       "{\n\"a\": 1,\n\"m\": 0,\n\"b\": 1\n}\n", "{\n\"a\": 2,\n\"m\": 0,\n\"b\": 1\n}\n",
       "{\n\"a\": 1,\n\"m\": 0,\n\"b\": 3\n}\n", "{\n\"a\": 2,\n\"m\": 0,\n\"b\": 3\n}\n", 3},
      {"notes.txt", "", "a\nb\nc\n", "A\nb\nc\n", "a\nb\nC\n", "A\nb\nC\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (!c.policy.empty()) repo_.write(".zenk/merge-policy.json", c.policy);
    repo_.write("b.tmp", c.base);
    repo_.write("o.tmp", c.ours);
    repo_.write("t.tmp", c.theirs);
    std::vector<git::GitCommand> seen;
    std::vector<std::vector<git::GitCommand>> groups;
    DriverGit git{rerev::testing::recordingGit(seen), rerev::testing::recordingGitGroups(groups)};
    PathPolicies policies;
    auto code = mergeFiles(policies, repo_.path("b.tmp"), repo_.path("o.tmp"), repo_.path("t.tmp"), "", c.path, git);
    ASSERT_TRUE(code) << code.error().text();
    EXPECT_EQ(*code, kMergeClean);
    EXPECT_EQ(repo_.read("o.tmp"), c.merged);
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_EQ(groups[0].size(), c.started);
    EXPECT_EQ(groups[0][0].args, (std::vector<std::string>{"rev-parse", "--show-toplevel"}));
    for (size_t i = 1; i < c.started; ++i) EXPECT_EQ(groups[0][i].args.front(), "diff");
    if (!c.policy.empty()) { ASSERT_TRUE(fs::removeByPath(repo_.path(".zenk/merge-policy.json"))); }
  }
}

// Both diffs run together, but their failures are reported in order: ours' first.
TEST_F(MergeDriverTest, TheOursDiffsErrorComesBeforeTheTheirsDiffs) {
  repo_.write("b.tmp", "a\n");
  repo_.write("o.tmp", "o\n");
  repo_.write("t.tmp", "t\n");
  auto failingDiffsOf = [&](std::vector<std::string> failing) {
    return git::gitGroupsThrough([failing](const Context& ctx, const git::GitCommand& cmd,
                                           RunResult* partial) -> Result<RunResult> {
      for (const auto& f : failing) {
        if (cmd.args.front() == "diff" && cmd.args.back() == f) return fail(Error("diff of " + f + " failed"));
      }
      return git::systemGitRunner()(ctx, cmd, partial);
    });
  };
  struct Case {
    std::vector<std::string> failing;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{repo_.path("o.tmp"), repo_.path("t.tmp")}, "diff of " + repo_.path("o.tmp") + " failed"},
      {{repo_.path("t.tmp")}, "diff of " + repo_.path("t.tmp") + " failed"},
  };
  for (const Case& c : cases) {
    PathPolicies policies;
    DriverGit git{git::systemGitRunner(), failingDiffsOf(c.failing)};
    auto code = mergeFiles(policies, repo_.path("b.tmp"), repo_.path("o.tmp"), repo_.path("t.tmp"), "", "f.txt", git);
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().text(), c.error);
    EXPECT_EQ(repo_.read("o.tmp"), "o\n");
  }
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

// git's %L is a length: anything else given as --marker-size is a flag error, exit 2
// before any merge.
TEST_F(DriverCommandTest, AMarkerSizeThatIsNoLengthIsAFlagError) {
  sides("x\n", "y\n", "z\n");
  for (const char* bad : {"0", "-3", "seven", "2147483648"}) {
    SCOPED_TRACE(bad);
    int code = 0;
    auto r = runDriver({std::string("--marker-size=") + bad, "b.tmp", "o.tmp", "t.tmp"}, &code);
    EXPECT_EQ(code, 2);
    EXPECT_NE(r.err.find("invalid value \"" + std::string(bad) + "\" for --marker-size: not a length"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(repo_.read("o.tmp"), "y\n");
  }
}

// A policy file that does not read is ignored, and one that names words rerev does not
// know is used as written: either way the driver says so in one line on stderr, where
// git shows it, instead of acting on a typing error without a word.
TEST_F(DriverCommandTest, APolicyFileThatDoesNotReadOrNamesUnknownWordsIsNamedOnStderr) {
  struct Case {
    const char* name;
    std::string policy;
    int code;
    std::string line;  // what stderr's one line about the file holds
  };
  const std::vector<Case> cases = {
      {"cut short", R"({"pathPolicies": [)", 0,
       "zenk merge policy file ignored: it does not read as a merge policy, so the built-in rows apply"},
      {"a text for a flag", R"({"pathPolicies": [{"pattern": "*.json", "classification": "structured",
        "resolver": "json_object", "sourceOfTruth": "yes"}]})",
       0, "zenk merge policy file ignored: it does not read as a merge policy"},
      {"unknown words",
       R"({"pathPolicies": [{"pattern": "*.json", "classification": "structured", "resolver": "jsn_object"}],
         "jsonValueRules": [{"path": "c.json", "pointer": "/v", "strategy": "semvr_max"}]})",
       1, R"(words="resolver \"jsn_object\", strategy \"semvr_max\"")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repo_.write(".zenk/merge-policy.json", c.policy);
    sides("{\"a\": 1, \"b\": 1}\n", "{\"a\": 2, \"b\": 1}\n", "{\"a\": 1, \"b\": 3}\n");
    int code = -1;
    auto r = runDriver({"--file-path", "c.json", "b.tmp", "o.tmp", "t.tmp"}, &code);
    EXPECT_EQ(code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    // One line about the policy file; an unknown resolver also refuses the merge, in a
    // line of its own.
    const bool refusedToo = r.err.find("rerev: c.json: not merged:") != std::string::npos;
    EXPECT_EQ(refusedToo, c.code == 1) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), refusedToo ? 2 : 1) << r.err;
    if (c.code == 0) { EXPECT_EQ(repo_.read("o.tmp"), "{\n  \"a\": 2,\n  \"b\": 3\n}\n"); }
    ::unlink(repo_.path(".zenk/merge-policy.json").c_str());
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((dbUrl_ + suffix).c_str());
  }
}

TEST_F(DriverCommandTest, ThreePathsWriteIntoTheOursFile) {
  sides("a\nb\nc\n", "a\nB\nc\n", "a\nb\nc\nd\n");
  int code = -1;
  runDriver({"--output=", "--file-path", "x.txt", "b.tmp", "o.tmp", "t.tmp"}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(repo_.read("o.tmp"), "a\nB\nc\nd\n");
}

TEST_F(DriverCommandTest, AStructuredConflictOfAManagedFileIsExitTwoWithTheOutputUntouched) {
  sides("{\"x\":1}", "{}", "{\"x\":2}");
  int code = 0;
  auto r = runDriver({"--file-path", "c.json", "b.tmp", "o.tmp", "t.tmp"}, &code);
  EXPECT_EQ(repo_.read("o.tmp"), "{}");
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

// Without --file-path the file is named after the ours path only when that path leads
// from the root into the repository. A relative ours path (git passes its temporary
// ".merge_file_XXXXXX" so) names no file: the temporary name is not the file's.
TEST_F(DriverCommandTest, FilePathFromTheOursPathInsideTheRepository) {
  repo_.write("sub/o.json", "{\"a\":2}");
  rerev::testing::TempDir outside;
  outside.write("o.json", "{}");
  struct Case {
    std::string ours;
    std::string want;
  };
  const std::vector<Case> cases = {
      {repo_.path("sub/o.json"), "sub/o.json"},
      {outside.file("o.json"), ""},
      {"sub/o.json", ""},
      {".merge_file_abc123", ""},
  };
  auto top = [&]() -> Result<std::string> { return repo_.root(); };
  // Where git runs the driver: the top level, in which the relative paths exist.
  std::string before = std::filesystem::current_path().string();
  std::filesystem::current_path(repo_.root());
  for (const Case& c : cases) {
    EXPECT_EQ(inferMergeContext(c.ours, "", top).filePath, c.want) << c.ours;
    EXPECT_EQ(inferMergeContext(c.ours, "given/p.txt", top).filePath, "given/p.txt") << c.ours;
  }
  std::filesystem::current_path(before);
}

// git runs a driver registered as "%O %A %B" in the top level of the work tree with its
// own temporary files: a conflict it leaves is written with markers, but without a file
// path there is nothing to record it under.
TEST_F(MergeDriverTest, ADriverWithoutAFilePathRecordsNoPendingConflict) {
  repo_.git({"config", "merge.zenk.driver", std::string(REREV_BINARY) + " merge-driver %O %A %B"});
  auto run = mergeFile("notes.txt", "a\nb\nc\nd\n", "a\nours\nc\nd\n", "a\nt1\nt2\nd\n");
  EXPECT_FALSE(run.ok());
  EXPECT_NE(repo_.read("notes.txt").find("<<<<<<<"), std::string::npos);
  EXPECT_TRUE(readPendingConflicts(repo_.root()).empty());
}

TEST_F(DriverCommandTest, ASideThatIsNoRegularFileIsRefusedUnread) {
  sides("a\n", "b\n", "c\n");
  ASSERT_EQ(::mkfifo(repo_.path("t.fifo").c_str(), 0644), 0);
  repo_.symlink("/dev/zero", "t.zero");
  repo_.symlink("/proc/self/fd/0", "t.stdin");
  // A link is refused as one, whatever it leads to.
  const std::pair<const char*, const char*> cases[] = {{"t.fifo", ": not a regular file"},
                                                       {"t.zero", ": is a symbolic link, not a regular file"},
                                                       {"t.stdin", ": is a symbolic link, not a regular file"}};
  for (const auto& [theirs, why] : cases) {
    int code = 0;
    auto r = runDriver({"--file-path", "n.txt", "b.tmp", "o.tmp", theirs}, &code);
    EXPECT_EQ(code, 2) << theirs;
    EXPECT_NE(r.err.find(std::string("[ZENK MERGE] open ") + theirs + why), std::string::npos) << r.err;
    EXPECT_EQ(repo_.read("o.tmp"), "b\n") << theirs;
  }
}

}  // namespace
}  // namespace rerev::merge
