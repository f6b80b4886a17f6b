// The "resolve-tree-conflicts" mode on real repositories: exit codes, the printed line
// and what the working tree and index look like afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/json.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace rerev::testing {
namespace {

RunOutcome runMode(const std::vector<std::string>& flags) {
  std::vector<std::string> args{"resolve-tree-conflicts"};
  args.insert(args.end(), flags.begin(), flags.end());
  return runDaemonWith("", DaemonOptions{.args = args});
}

std::vector<std::string> pathsOf(const json::Value& list) {
  std::vector<std::string> paths;
  if (list.is_array()) {
    for (const auto& c : list) paths.push_back(c["filePath"].get<std::string>());
  }
  return paths;
}

// main and theirs diverge: ours bumps a version line of "ver.txt" that theirs deletes
// (trivial, resolved), rewrites "core.txt" that theirs deletes (manual), and both add
// "same.txt" with one content. The merge of theirs into main has stopped on conflicts.
struct StoppedMerge {
  GitRepo repo = GitRepo::create();
  StoppedMerge() {
    repo.write("ver.txt", "name\nversion 1\n");
    repo.write("core.txt", "c1\nc2\nc3\nc4\nc5\n");
    repo.commitAll("base");
    repo.branch("theirs");
    repo.checkout("theirs");
    repo.remove("ver.txt");
    repo.remove("core.txt");
    repo.write("same.txt", "s\n");
    repo.commitAll("theirs");
    repo.checkout("main");
    repo.write("ver.txt", "name\nversion 2\n");
    repo.write("core.txt", "d1\nd2\nd3\nd4\nd5\n");
    repo.write("same.txt", "s\n");
    repo.commitAll("ours");
    EXPECT_FALSE(repo.tryGit({"merge", "--no-edit", "theirs"}).ok());
  }
};

TEST(ResolveTreeConflictsMode, ResolvesWhatItCanAndLearnsIt) {
  StoppedMerge m;
  auto r = runMode({"--workspace", m.repo.root(), "--theirs", "theirs"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  auto lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(lines[0].rfind("{\"resolved\":[", 0), 0u) << lines[0];
  auto v = *json::parse(lines[0]);
  EXPECT_EQ(pathsOf(v["treeConflicts"]), (std::vector<std::string>{"core.txt", "ver.txt", "same.txt"}));
  EXPECT_EQ(pathsOf(v["resolved"]), (std::vector<std::string>{"ver.txt", "same.txt"}));
  EXPECT_EQ(pathsOf(v["unresolved"]), (std::vector<std::string>{"core.txt"}));

  std::string status = m.repo.git({"status", "--porcelain=v2", "--untracked-files=no"});
  std::vector<std::string> unmerged;
  for (const auto& line : splitLines(status)) {
    if (line.starts_with("u ")) unmerged.push_back(line.substr(line.rfind(' ') + 1));
    if (line.ends_with(" ver.txt")) {
      EXPECT_EQ(line.substr(0, 5), "1 D. ") << line;  // deletion staged
    }
  }
  EXPECT_EQ(unmerged, (std::vector<std::string>{"core.txt"})) << status;
  EXPECT_FALSE(m.repo.exists("ver.txt"));
  EXPECT_TRUE(m.repo.exists("core.txt"));
  std::string store = m.repo.read(".zenk/merge-patterns.json");
  EXPECT_NE(store.find("\"conflictShape\": \"tree_modify_delete\""), std::string::npos) << store;
  EXPECT_NE(store.find("\"conflictShape\": \"tree_add_add\""), std::string::npos) << store;
}

TEST(ResolveTreeConflictsMode, DryRunChangesNothing) {
  StoppedMerge m;
  std::string before = m.repo.git({"status", "--porcelain=v2"});
  auto r = runMode({"--dry-run", "--workspace=" + m.repo.root(), "-theirs=theirs"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto v = *json::parse(splitLines(r.out).at(0));
  EXPECT_TRUE(v["resolved"].is_array() && v["resolved"].empty());
  EXPECT_EQ(pathsOf(v["unresolved"]), pathsOf(v["treeConflicts"]));
  EXPECT_EQ(pathsOf(v["treeConflicts"]).size(), 3u);
  EXPECT_EQ(m.repo.git({"status", "--porcelain=v2"}), before);
  EXPECT_FALSE(m.repo.exists(".zenk/merge-patterns.json"));
}

TEST(ResolveTreeConflictsMode, AllResolvedPrintsNullForTheEmptyPartAndExitsZero) {
  StoppedMerge m;
  auto r = runMode({"--workspace", m.repo.root(), "--theirs", "theirs", "--threshold", "0.2"});
  // core.txt is "manual": never applied, whatever the threshold.
  EXPECT_EQ(r.exitCode, 1);
  GitRepo clean = GitRepo::create();
  clean.commitFile("a.txt", "a\n", "base");
  clean.branch("theirs");
  clean.checkout("theirs");
  clean.commitFile("b.txt", "b\n", "theirs");
  clean.checkout("main");
  clean.commitFile("c.txt", "c\n", "ours");
  r = runMode({"--workspace", clean.root(), "--theirs", "theirs"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "{\"resolved\":[],\"treeConflicts\":[],\"unresolved\":[]}\n");

  GitRepo one = GitRepo::create();
  one.commitFile("v.txt", "version 1\n", "base");
  one.branch("theirs");
  one.checkout("theirs");
  one.remove("v.txt");
  one.commitAll("theirs");
  one.checkout("main");
  one.commitFile("v.txt", "version 2\n", "ours");
  EXPECT_FALSE(one.tryGit({"merge", "--no-edit", "theirs"}).ok());
  r = runMode({"--workspace", one.root(), "--theirs", "theirs"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto v = *json::parse(splitLines(r.out).at(0));
  EXPECT_TRUE(v["unresolved"].is_null()) << r.out;
  EXPECT_EQ(pathsOf(v["resolved"]), (std::vector<std::string>{"v.txt"}));
  EXPECT_EQ(one.git({"status", "--porcelain=v2", "--untracked-files=no"}).find("u "), std::string::npos);
}

// The theirs side lives only as the remote-tracking ref origin/<name>: the merge base
// is found through it, while the detection lists the plain name.
TEST(ResolveTreeConflictsMode, TheirsOnlyAsARemoteTrackingRef) {
  GitRepo repo = GitRepo::create();
  repo.write("core.txt", "c1\nc2\nc3\nc4\nc5\n");
  repo.commitAll("base");
  repo.branch("feature");
  repo.checkout("feature");
  repo.remove("core.txt");
  std::string theirs = repo.commitAll("theirs");
  repo.checkout("main");
  repo.write("core.txt", "d1\nd2\nd3\nd4\nd5\n");
  repo.commitAll("ours");
  repo.git({"update-ref", "refs/remotes/origin/main", theirs});
  repo.git({"update-ref", "refs/remotes/origin/feature", theirs});
  repo.git({"branch", "-D", "feature"});

  struct Case {
    std::vector<std::string> flags;
    int exitCode;
    std::vector<std::string> detected;  // paths of the printed treeConflicts
    std::string err;                    // expected in standard error; empty: nothing of the mode's own
  } cases[] = {
      // The default theirs "origin/main": "origin/origin/main" fails, the plain name finds
      // the base, and the detection runs against origin/main.
      {{"--dry-run"}, 0, {"core.txt"}, ""},
      // "feature" itself does not exist: the base comes from origin/feature, the listing fails.
      {{"--theirs", "feature"}, 2, {}, "[ZENK TREE] detection failed: exit status 128\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> flags{"--workspace", repo.root()};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    auto r = runMode(flags);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.flags[0] << ": " << r.err;
    if (c.err.empty()) {
      EXPECT_EQ(r.err.find("[ZENK TREE]"), std::string::npos) << r.err;
      auto v = *json::parse(splitLines(r.out).at(0));
      EXPECT_EQ(pathsOf(v["treeConflicts"]), c.detected) << r.out;
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    }
  }
  EXPECT_TRUE(repo.exists("core.txt"));
}

TEST(ResolveTreeConflictsMode, NoMergeBaseAndBadRefs) {
  TempDir plain;
  // Positional arguments are ignored; a directory without a repository has no base.
  auto r = runMode({"--threshold=0.5", "--dry-run", "--workspace", plain.path(), "extra", "--bogus"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("[ZENK TREE] no merge base found\n"), std::string::npos) << r.err;

  StoppedMerge m;
  for (std::string ref : {"--upload-pack=touch", "-x"}) {
    r = runMode({"--workspace", m.repo.root(), "--theirs", ref});
    EXPECT_EQ(r.exitCode, 1) << ref;
    EXPECT_NE(r.err.find("[ZENK TREE] no merge base found\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("must not begin with"), std::string::npos) << r.err;
  }
}

// A working tree whose folder "d" was made a link to a folder elsewhere, while a merge
// stopped on "d/x.png", modified on ours and deleted on theirs: the deletion is
// accepted for a binary file, but nothing is removed through the link.
TEST(ResolveTreeConflictsMode, RemovesNothingThroughAFolderLink) {
  namespace sfs = std::filesystem;
  GitRepo repo = GitRepo::create();
  repo.write("d/x.png", "p1\np2\np3\n");
  repo.commitAll("base");
  repo.branch("theirs");
  repo.checkout("theirs");
  repo.remove("d/x.png");
  repo.commitAll("theirs");
  repo.checkout("main");
  repo.write("d/x.png", "q1\nq2\nq3\nq4\nq5\nq6\n");
  repo.commitAll("ours");
  EXPECT_FALSE(repo.tryGit({"merge", "--no-edit", "theirs"}).ok());
  TempDir out("rerev-tree-out-");
  out.write("x.png", "not the workspace's\n");
  sfs::remove_all(repo.root() + "/d");
  sfs::create_symlink(out.path(), repo.root() + "/d");

  auto r = runMode({"--workspace", repo.root(), "--theirs", "theirs"});
  auto lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out << r.err;
  auto v = *json::parse(lines[0]);
  ASSERT_EQ(pathsOf(v["treeConflicts"]), (std::vector<std::string>{"d/x.png"})) << lines[0];
  EXPECT_EQ(v["treeConflicts"][0]["suggestedResolution"], "accept_delete") << lines[0];
  EXPECT_EQ(out.read("x.png"), "not the workspace's\n");
  EXPECT_TRUE(sfs::is_symlink(repo.root() + "/d"));
}

// main edits "src/app.c" (more than a trivial edit); topic deletes it. Where the policy
// that calls "*.c" binary (so that a deletion would be "safe") comes from decides
// whether the user's edit may be dropped: a policy the incoming side adds or changes is
// the incoming side deciding for ours, and does not count; ours' committed policy and
// the user's own untracked one do.
TEST(ResolveTreeConflictsMode, APolicyTheIncomingSideBringsDoesNotJudgeTheMerge) {
  const std::string binaryC = R"({"pathPolicies":[{"pattern":"**/*.c","classification":"binary","resolver":"manual"}]})";
  const std::string textC = R"({"pathPolicies":[{"pattern":"**/*.c","classification":"code","resolver":"text"}]})";
  const std::string myWork = "int main(){\n  /* MY WORK */\n  int a = 1;\n  int b = 2;\n  int c = a + b;\n  return c;\n}\n";
  struct Case {
    const char* name;
    std::string basePolicy;    // committed at the base ("" none)
    std::string theirsPolicy;  // committed by topic ("" unchanged)
    std::string localPolicy;   // untracked in the work tree ("" none)
    bool deleted;
  } cases[] = {
      {"theirs adds it", "", binaryC, "", false},
      {"theirs changes ours'", textC, binaryC, "", false},
      {"ours has it", binaryC, "", "", true},
      {"the user's own, untracked", "", "", binaryC, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo = GitRepo::create();
    repo.write("src/app.c", "int main(){return 0;}\n");
    if (!c.basePolicy.empty()) repo.write(".zenk/merge-policy.json", c.basePolicy);
    repo.commitAll("base");
    repo.branch("topic");
    repo.checkout("topic");
    repo.remove("src/app.c");
    if (!c.theirsPolicy.empty()) repo.write(".zenk/merge-policy.json", c.theirsPolicy);
    repo.commitAll("topic");
    repo.checkout("main");
    repo.write("src/app.c", myWork);
    repo.commitAll("ours");
    if (!c.localPolicy.empty()) repo.write(".zenk/merge-policy.json", c.localPolicy);
    EXPECT_FALSE(repo.tryGit({"merge", "--no-edit", "topic"}).ok());

    auto r = runMode({"--workspace", repo.root(), "--theirs", "topic"});
    auto lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out << r.err;
    auto v = *json::parse(lines[0]);
    ASSERT_EQ(pathsOf(v["treeConflicts"]), (std::vector<std::string>{"src/app.c"})) << lines[0];
    const json::Value& found = v["treeConflicts"][0];
    const bool hasStore = repo.exists(".zenk/merge-patterns.json");
    const std::string store = hasStore ? repo.read(".zenk/merge-patterns.json") : "";
    if (c.deleted) {
      EXPECT_EQ(found["suggestedResolution"], "accept_delete") << lines[0];
      EXPECT_EQ(found["reason"], "File is classified as binary; deletion is safe") << lines[0];
      EXPECT_FALSE(repo.exists("src/app.c"));
      EXPECT_NE(store.find("theirs_wins"), std::string::npos) << store;
      continue;
    }
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(found["suggestedResolution"], "manual") << lines[0];
    EXPECT_EQ(pathsOf(v["unresolved"]), (std::vector<std::string>{"src/app.c"})) << lines[0];
    EXPECT_EQ(repo.read("src/app.c"), myWork);
    std::string status = repo.git({"status", "--porcelain=v2", "--untracked-files=no", "--", "src/app.c"});
    EXPECT_EQ(status.rfind("u ", 0), 0u) << status;  // still unmerged: nothing staged
    EXPECT_EQ(store.find("theirs_wins"), std::string::npos) << store;
  }
}

}  // namespace
}  // namespace rerev::testing
