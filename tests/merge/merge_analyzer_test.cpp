/*
 * Runs the merge analyzer against small git repositories and checks how it tells a clean merge
 * from a conflicting or an unknown one. The first test feeds the hunk parser and the overlap
 * finder by hand. Most others commit a base, edit it on "feature" and on "main" through Branches,
 * then compare the record that comes back. Some swap in a git runner that counts, fails or cancels
 * at a chosen command, which shows what the analyzer does when a step gives no answer. The last
 * test sends the same kind of repository through the daemon and reads the record as JSON.
 */
#include "merge/merge_analyzer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/context.h"
#include "common/text.h"
#include "merge/path_policy.h"
#include "support/git_repo.h"
#include "support/harness.h"

namespace rerev::merge {
namespace {

using rerev::testing::GitRepo;
using namespace std::chrono_literals;

// Both ends are included, so numbered(1, 3) gives "line1\nline2\nline3\n"; a `from` above `to`
// gives an empty text.
std::string numbered(int from, int to, std::string_view tag = "line") {
  std::string text;
  for (int i = from; i <= to; ++i) text += std::string(tag) + std::to_string(i) + "\n";
  return text;
}

// A twenty-line file with lines `from`..`to` replaced by the tag.
std::string edited(int from, int to, std::string_view tag) {
  std::string text;
  for (int i = 1; i <= 20; ++i) text += (i >= from && i <= to ? std::string(tag) : "line") + std::to_string(i) + "\n";
  return text;
}

// main and a branch "feature" from a common base; origin/feature is made to point at
// feature when `remote` is set.
struct Branches {
  GitRepo repo = GitRepo::create();
  PathPolicies policies;
  // Git commands run through analyze(). It adds up over successive calls, so a test that counts
  // one analysis among several has to set it back to 0.
  int calls = 0;

  explicit Branches(const std::vector<std::pair<std::string, std::string>>& base) {
    // Gives the base commit a file even when `base` is empty.
    repo.write(".keep", "");
    for (const auto& [p, c] : base) repo.write(p, c);
    repo.commitAll("base");
    // The branch starts at the base commit, before either side changes anything, which makes that
    // commit the merge base later.
    repo.branch("feature");
  }
  void theirs(const std::function<void(const GitRepo&)>& change, bool remote = true) {
    repo.checkout("feature");
    change(repo);
    repo.commitAll("theirs");
    // Back to main, because ours() and analyze() work on whatever is checked out.
    repo.checkout("main");
    // Writes the tracking ref directly, with no remote and no fetch. It holds the commit feature
    // has now and does not follow later ones.
    if (remote) repo.git({"update-ref", "refs/remotes/origin/feature", "feature"});
  }
  void ours(const std::function<void(const GitRepo&)>& change) {
    change(repo);
    repo.commitAll("ours");
  }
  MergeAnalysisResult analyze(const std::string& ours = "main", const std::string& theirs = "feature") {
    // Passes each command on unchanged and only counts it. The lambda holds `this`, so it must not
    // outlive the fixture; here it is local to the call.
    git::GitRunner counting = [this](const Context& ctx, const git::GitCommand& cmd, RunResult* partial) {
      ++calls;
      return git::systemGitRunner()(ctx, cmd, partial);
    };
    MergeAnalyzer a(repo.root(), 30s, policies, counting);
    auto r = a.analyzeMerge(Context::background(), ours, theirs);
    if (!r) {
      // Marks the test as failed but lets it run on. The empty record returned next has canMerge
      // true, so without this mark a failed call could pass for a clean merge.
      ADD_FAILURE() << "the analysis failed as a call: " << r.error().text();
      return {};
    }
    return std::move(*r);
  }
};

TEST(MergeAnalyzer, HunkHeadersAndOverlaps) {
  // Covers the header forms: text after the closing @@ is ignored, a missing count is read as 1,
  // an explicit 0 is kept, and the malformed "@@ bad" is skipped without losing the hunks before
  // it.
  auto hunks = parseHunksFromDiff("diff --git a/x b/x\n@@ -5 +5 @@ ctx\n-a\n+b\n@@ -9,0 +10,2 @@\n@@ -3,2 +1 @@\n@@ bad\n");
  ASSERT_EQ(hunks.size(), 3u);
  EXPECT_EQ(hunks[0], (mapping::DiffHunk{5, 1, 5, 1}));  // absent counts are 1
  EXPECT_EQ(hunks[1], (mapping::DiffHunk{9, 0, 10, 2}));
  EXPECT_EQ(hunks[2], (mapping::DiffHunk{3, 2, 1, 1}));  // text order kept

  struct Case {
    mapping::DiffHunk ours, theirs;
    std::vector<ConflictRange> want;
  } cases[] = {
      {{10, 1, 10, 1}, {8, 5, 8, 5}, {{10, 10, 10, 10, 8, 12}}},
      {{5, 0, 6, 2}, {5, 0, 6, 1}, {}},  // two insertions after one line
      {{5, 0, 6, 2}, {5, 1, 5, 1}, {{5, 5, 5, 5, 5, 5}}},
      {{1, 3, 1, 3}, {4, 2, 4, 2}, {}},
      {{1, 4, 1, 4}, {4, 2, 4, 2}, {{4, 4, 1, 4, 4, 5}}},
  };
  for (const auto& c : cases) EXPECT_EQ(findOverlappingHunks({c.ours}, {c.theirs}), c.want);
  // The theirs hunks are deliberately out of order. Ours 1..10 meets 2 and 5, then ours 20 meets
  // 20, giving 2, 5, 20; looping over theirs first would give 2, 20, 5.
  auto many = findOverlappingHunks({{1, 10, 1, 10}, {20, 1, 20, 1}}, {{2, 1, 2, 1}, {20, 1, 20, 1}, {5, 1, 5, 1}});
  ASSERT_EQ(many.size(), 3u);  // ours-major, theirs-minor
  EXPECT_EQ(many[0].start, 2);
  EXPECT_EQ(many[1].start, 5);
  EXPECT_EQ(many[2].start, 20);
}

TEST(MergeAnalyzer, OverlappingEditsAreOneFileConflict) {
  Branches b({{"a.txt", numbered(1, 20)}, {"b.txt", numbered(1, 20)}});
  b.theirs([](const GitRepo& r) {
    r.write("a.txt", edited(8, 12, "theirs"));
    r.write("b.txt", edited(1, 1, "theirs"));
  });
  b.ours([](const GitRepo& r) {
    r.write("a.txt", edited(10, 10, "ours"));
    r.write("b.txt", edited(20, 20, "ours"));
  });
  auto r = b.analyze();
  EXPECT_FALSE(r.canMerge);
  EXPECT_EQ(r.conflictCount, 1);
  EXPECT_EQ(r.conflictFiles, (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(r.ahead, 1);
  EXPECT_EQ(r.behind, 1);
  // ours() added exactly one commit to main, so main~1 is the base commit.
  EXPECT_EQ(r.mergeBase, b.repo.revParse("main~1"));
  EXPECT_EQ(r.error, "");
  ASSERT_EQ(r.fileConflicts.size(), 1u);
  const auto& f = r.fileConflicts[0];
  EXPECT_EQ(f.filePath, "a.txt");
  // Ranges include both ends, and each side reports its whole edit; only `overlaps` is cut down to
  // the shared part.
  EXPECT_EQ(f.oursChanges, (std::vector<LineRange>{{10, 10}}));
  EXPECT_EQ(f.theirsChanges, (std::vector<LineRange>{{8, 12}}));
  EXPECT_EQ(f.overlaps, (std::vector<ConflictRange>{{10, 10, 10, 10, 8, 12}}));
  EXPECT_TRUE(r.treeConflicts.empty());
  auto text = json::toText(r);
  ASSERT_TRUE(text.has_value());
  // rfind with position 0 can match only at the start, so this checks a prefix and with it the
  // order of the first keys.
  EXPECT_EQ(text->rfind("{\"canMerge\":false,\"conflictCount\":1,\"conflictFiles\":[\"a.txt\"],\"fileConflicts\":[", 0),
            0u)
      << *text;
  // Empty tree conflicts and an empty error are left out of the JSON rather than written as empty
  // values.
  EXPECT_EQ(text->find("treeConflicts"), std::string::npos);
  EXPECT_EQ(text->find("\"error\""), std::string::npos);
}

TEST(MergeAnalyzer, NothingNewOnTheirsIsCleanAndRunsFewCommands) {
  Branches b({{"a.txt", numbered(1, 20)}});
  b.theirs([](const GitRepo& r) { r.write("a.txt", edited(3, 3, "t")); });
  b.repo.git({"merge", "-q", "--no-edit", "feature"});
  b.ours([](const GitRepo& r) { r.write("a.txt", edited(3, 3, "o")); });
  auto r = b.analyze();
  EXPECT_TRUE(r.canMerge);
  EXPECT_EQ(r.conflictCount, 0);
  EXPECT_EQ(r.behind, 0);
  EXPECT_GT(r.ahead, 0);
  EXPECT_TRUE(r.fileConflicts.empty());
  EXPECT_EQ(b.calls, 2);  // the merge base and the divergence
  // conflictFiles is written even when empty, unlike the other lists, the merge base and the
  // error.
  EXPECT_EQ(*json::toText(MergeAnalysisResult{}), "{\"canMerge\":true,\"conflictCount\":0,\"conflictFiles\":[],"
                                                  "\"ahead\":0,\"behind\":0}");
}

// Two local branches that conflict, with no origin/<theirs>: the divergence is counted
// by the plain names as the merge base is found, so the conflict is seen (it used to be
// answered clean, ahead 0 and behind 0, because the count failed).
TEST(MergeAnalyzer, WithoutARemoteTrackingRefTheLocalBranchesAreCompared) {
  Branches b({{"a.txt", numbered(1, 20)}});
  b.theirs([](const GitRepo& r) { r.write("a.txt", edited(3, 3, "t")); }, /*remote=*/false);
  b.ours([](const GitRepo& r) { r.write("a.txt", edited(3, 3, "o")); });
  // Checks the setup first: git's own merge has to fail on these branches, or a conflict reported
  // below would prove nothing.
  ASSERT_FALSE(b.repo.tryGit({"merge-tree", "--write-tree", "main", "feature"}).ok()) << "git sees no conflict";
  auto r = b.analyze();
  EXPECT_EQ(r.mergeBase, b.repo.revParse("main~1"));
  EXPECT_FALSE(r.canMerge);
  EXPECT_EQ(r.conflictFiles, (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(r.ahead, 1);
  EXPECT_EQ(r.behind, 1);
  EXPECT_EQ(r.error, "");
}

// A step git cannot answer leaves the merge unknown: the result says why and never
// says the branches merge cleanly, whichever step it was.
TEST(MergeAnalyzer, AFailedStepIsNeverClean) {
  struct Case {
    const char* name;
    std::vector<std::string> failAt;  // the git commands whose arguments hold all of these fail
    std::string error;                // the start of the result's error
  } cases[] = {
      {"merge base", {"merge-base"}, "Failed to get merge base: exit status 128"},
      {"divergence", {"rev-list"}, "Failed to count divergence: exit status 128"},
      {"ours changes", {"--name-only", "main"}, "Failed to get ours changes: exit status 128"},
      {"theirs changes", {"--name-only", "feature"}, "Failed to get theirs changes: exit status 128"},
      {"one file", {"-U0", "b.txt"}, "Failed to analyze \"b.txt\": "},
      {"tree conflicts", {"--name-status"}, "Failed to detect tree conflicts: "},
  };
  Branches b({{"a.txt", numbered(1, 20)}, {"b.txt", numbered(1, 20)}});
  b.theirs([](const GitRepo& r) {
    r.write("a.txt", edited(1, 1, "theirs"));
    r.write("b.txt", edited(1, 1, "theirs"));
  });
  b.ours([](const GitRepo& r) {
    r.write("a.txt", edited(20, 20, "ours"));
    r.write("b.txt", edited(20, 20, "ours"));
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    git::GitRunner failing = [&](const Context& ctx, const git::GitCommand& cmd, RunResult* partial) {
      // Words are compared with whole arguments, not parts of them, and all must be present. That
      // is how "--name-only" with "main" picks out the ours listing and leaves the theirs listing
      // alone.
      bool all = std::all_of(c.failAt.begin(), c.failAt.end(), [&](const std::string& word) {
        return std::find(cmd.args.begin(), cmd.args.end(), word) != cmd.args.end();
      });
      if (!all) return git::systemGitRunner()(ctx, cmd, partial);
      return Result<RunResult>(fail(Error("exit status 128", ErrorKind::kExit).setExitCode(128)));
    };
    MergeAnalyzer a(b.repo.root(), 30s, b.policies, failing);
    auto r = a.analyzeMerge(Context::background(), "main", "feature");
    // A failing git command is reported inside the record, in `error`; the call itself still
    // succeeds. An ended context, tested further down, fails the call instead.
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_FALSE(r->canMerge);
    EXPECT_EQ(r->error.rfind(c.error, 0), 0u) << r->error;
    // The count stays 0 although the merge is not clean, so a count of 0 alone does not mean the
    // branches merge.
    EXPECT_EQ(r->conflictCount, 0);
  }
}

TEST(MergeAnalyzer, UncommittedEditsCountAsOurs) {
  Branches b({{"a.txt", numbered(1, 20)}});
  b.theirs([](const GitRepo& r) { r.write("a.txt", edited(5, 5, "t")); });
  b.ours([](const GitRepo& r) { r.write("b.txt", "b\n"); r.write("a.txt", edited(15, 15, "o")); });
  EXPECT_TRUE(b.analyze().canMerge);
  b.repo.write("a.txt", edited(5, 5, "dirty"));
  auto r = b.analyze();
  EXPECT_FALSE(r.canMerge);
  ASSERT_EQ(r.fileConflicts.size(), 1u);
  EXPECT_EQ(r.fileConflicts[0].oursChanges, (std::vector<LineRange>{{5, 5}}));
}

TEST(MergeAnalyzer, TreeConflictsCountOnlyWhenManual) {
  Branches b({{"x.txt", numbered(1, 20)},
              {"y.txt", numbered(1, 20)},
              {"rd.txt", numbered(1, 10, "rd")},
              {"rr.txt", numbered(1, 10, "rr")}});
  // Each file gets its own case: x.txt and y.txt are edited on both sides, rd.txt is deleted here
  // and renamed by ours, and rr.txt is renamed to a different name on each side.
  b.theirs([](const GitRepo& r) {
    r.write("y.txt", edited(2, 2, "t"));
    r.write("x.txt", edited(2, 2, "t"));
    r.remove("rd.txt");
    r.git({"mv", "rr.txt", "rr-theirs.txt"});
  });
  b.ours([](const GitRepo& r) {
    r.write("x.txt", edited(2, 2, "o"));
    r.write("y.txt", edited(2, 3, "o"));
    r.git({"mv", "rd.txt", "rd-ours.txt"});
    r.git({"mv", "rr.txt", "rr-ours.txt"});
  });
  auto r = b.analyze();
  EXPECT_FALSE(r.canMerge);
  // Two files with overlapping edits plus the one tree conflict that needs a manual choice,
  // rr.txt. conflictFiles lists them in that order, overlapping files first.
  EXPECT_EQ(r.conflictCount, 3);
  EXPECT_EQ(r.conflictFiles, (std::vector<std::string>{"x.txt", "y.txt", "rr.txt"}));
  EXPECT_EQ(r.fileConflicts.size(), 2u);
  ASSERT_EQ(r.treeConflicts.size(), 2u);
  EXPECT_EQ(r.treeConflicts[0].filePath, "rd.txt");
  EXPECT_EQ(r.treeConflicts[0].suggestedResolution, "content_relocated");  // listed, not counted
  EXPECT_EQ(r.treeConflicts[1].filePath, "rr.txt");
  EXPECT_EQ(r.treeConflicts[1].kind, "rename_rename");
}

TEST(MergeAnalyzer, AModifyDeleteIsAlsoAnOverlappingFile) {
  // The deletion's hunk covers every line, so ours' edit overlaps it, and the tree
  // conflict suggested "manual" counts the path a second time.
  Branches b({{"gone.txt", numbered(1, 10, "g")}});
  b.theirs([](const GitRepo& r) { r.remove("gone.txt"); });
  b.ours([](const GitRepo& r) { r.write("gone.txt", numbered(1, 10, "rewritten")); });
  auto r = b.analyze();
  EXPECT_EQ(r.conflictFiles, (std::vector<std::string>{"gone.txt", "gone.txt"}));
  ASSERT_EQ(r.fileConflicts.size(), 1u);
  EXPECT_EQ(r.fileConflicts[0].theirsChanges, (std::vector<LineRange>{{1, 10}}));
  ASSERT_EQ(r.treeConflicts.size(), 1u);
  EXPECT_EQ(r.treeConflicts[0].kind, "modify_delete");
}

TEST(MergeAnalyzer, PathsWithTabsNewlinesAndQuotes) {
  // Names that git quotes or escapes in its default path output, or that would break splitting on
  // lines, tabs or spaces. The analyzer has to give them back byte for byte.
  const std::vector<std::string> names = {"tab\tname.txt", "new\nline.txt", "quo\"te.txt", "sp ace.txt",
                                          "\xc3\xa9t\xc3\xa9.txt"};
  std::vector<std::pair<std::string, std::string>> base;
  for (const auto& n : names) base.emplace_back(n, numbered(1, 20));
  Branches b(base);
  b.theirs([&](const GitRepo& r) {
    for (const auto& n : names) r.write(n, edited(4, 4, "t"));
  });
  b.ours([&](const GitRepo& r) {
    for (const auto& n : names) r.write(n, edited(4, 4, "o"));
  });
  auto r = b.analyze();
  auto sorted = names;
  // std::string compares bytes as unsigned, so the name starting with byte 0xc3 sorts after the
  // ASCII ones.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(r.conflictFiles, sorted);
  ASSERT_EQ(r.fileConflicts.size(), names.size());
  for (const auto& f : r.fileConflicts) EXPECT_EQ(f.overlaps.size(), 1u) << f.filePath;
}

TEST(MergeAnalyzer, OptionLikeAndUnknownRefs) {
  Branches b({{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  // Git would read a name starting with "-" as an option, so such a ref has to be refused on
  // either side before a command is built from it.
  for (auto [ours, theirs] : std::vector<std::pair<std::string, std::string>>{
           {"--output=/tmp/owned", "feature"}, {"main", "-p"}, {"-", "feature"}}) {
    b.calls = 0;
    auto r = b.analyze(ours, theirs);
    std::string bad = ours.starts_with("-") ? ours : theirs;
    EXPECT_EQ(r.error, "Failed to get merge base: invalid ref \"" + bad + "\": must not begin with \"-\"");
    EXPECT_EQ(r.mergeBase, "");
    EXPECT_FALSE(r.canMerge);
    EXPECT_EQ(b.calls, 0) << "no git runs for a refused ref";
  }
  // A well-formed name gets past the check on its form, so here git itself has to reject it.
  auto r = b.analyze("main", "no-such-branch");
  EXPECT_EQ(r.error, "Failed to get merge base: exit status 128");
  EXPECT_FALSE(r.canMerge);
  EXPECT_EQ(r.mergeBase, "");
  // The last loop pass left the counter at 0, so both commands belong to this analysis.
  EXPECT_EQ(b.calls, 2);
}

TEST(MergeAnalyzer, AnEndedContextStopsTheAnalysis) {
  Branches b({{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  Context ended = Context::withCancel(Context::background());
  ended.cancel();
  MergeAnalyzer a(b.repo.root(), 30s, b.policies);
  auto r = a.analyzeMerge(ended, "main", "feature");
  // Unlike a failed git step, a cancelled context gives no record at all, only an error.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Merge analysis stopped: the operation was canceled");
}

// An analysis whose call ends part-way (its deadline passes, or it is cancelled) stops
// there and fails: what it did not look at is no answer, clean or not.
TEST(MergeAnalyzer, ACallEndedPartWayIsNoCleanAnswer) {
  struct Case {
    const char* name;
    std::vector<std::string> cutAt;  // the git commands, from the first whose arguments hold all of these
  } cases[] = {
      {"merge base", {"merge-base"}},
      {"divergence", {"rev-list"}},
      {"first file", {"diff", "-U0", "a.txt"}},
      {"last file", {"diff", "-U0", "c.txt"}},
      {"tree conflicts", {"diff", "--name-status"}},
  };
  // Only c.txt conflicts, and it comes last. A cut at a.txt happens before that conflict is seen,
  // so returning what was found so far would look clean; a cut at the tree conflicts comes after
  // it, and the call must fail all the same.
  Branches b({{"a.txt", numbered(1, 20)}, {"b.txt", numbered(1, 20)}, {"c.txt", numbered(1, 20)}});
  b.theirs([](const GitRepo& r) {
    r.write("a.txt", edited(1, 1, "theirs"));
    r.write("b.txt", edited(1, 1, "theirs"));
    r.write("c.txt", edited(10, 10, "theirs"));
  });
  b.ours([](const GitRepo& r) {
    r.write("a.txt", edited(20, 20, "ours"));
    r.write("b.txt", edited(20, 20, "ours"));
    r.write("c.txt", edited(10, 10, "ours"));
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, since a cancelled context stays cancelled.
    Context call = Context::withCancel(Context::background());
    git::GitRunner cutting = [&](const Context& ctx, const git::GitCommand& cmd, RunResult* partial) {
      bool all = std::all_of(c.cutAt.begin(), c.cutAt.end(), [&](const std::string& word) {
        return std::find(cmd.args.begin(), cmd.args.end(), word) != cmd.args.end();
      });
      if (!all) return git::systemGitRunner()(ctx, cmd, partial);
      // As the deadline does: the call ends while this git runs, which is killed.
      call.cancel();
      // This is the same error kind as an ordinary git failure, which would end up in the record's
      // `error`. The analyzer can tell the two apart only by looking at the context after the
      // command fails.
      return Result<RunResult>(fail(Error("ended by SIGKILL", ErrorKind::kExit)));
    };
    MergeAnalyzer a(b.repo.root(), 30s, b.policies, cutting);
    auto r = a.analyzeMerge(call, "main", "feature");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "Merge analysis stopped: the operation was canceled");
  }
}

// "git.analyzeMerge" through the daemon answers the analyzer's record.
TEST(MergeAnalyzer, ThroughTheDaemon) {
  Branches b({{"a.txt", numbered(1, 20)}});
  b.theirs([](const GitRepo& r) { r.write("a.txt", edited(8, 12, "t")); });
  b.ours([](const GitRepo& r) { r.write("a.txt", edited(10, 10, "o")); });
  rerev::testing::Daemon daemon;
  json::Value params{{"workspaceRoot", b.repo.root()}, {"oursBranch", "main"}, {"theirsBranch", "feature"}};
  // Both method names must reach the same handler and give the same record.
  for (std::string method : {"git.analyzeMerge", "analyzeMerge"}) {
    auto answer = daemon.call(method, method, params);
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->contains("result")) << answer->dump();
    const auto& res = (*answer)["result"];
    EXPECT_EQ(res["canMerge"], false);
    EXPECT_EQ(res["conflictFiles"], json::Value::array({"a.txt"}));
    EXPECT_EQ(res["fileConflicts"][0]["overlaps"][0],
              (json::Value{{"start", 10}, {"end", 10}, {"oursStart", 10}, {"oursEnd", 10}, {"theirsStart", 8},
                           {"theirsEnd", 12}}));
    EXPECT_EQ(res["mergeBase"], b.repo.revParse("main~1"));
    EXPECT_FALSE(res.contains("error"));
  }
  // theirsBranch is left out, and the error still names the ours ref. A refused ref comes back as
  // a normal result with `error` filled in, not as an error of the request.
  auto answer = daemon.call(3, "git.analyzeMerge", json::Value{{"workspaceRoot", b.repo.root()}, {"oursBranch", "-x"}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["result"]["error"], "Failed to get merge base: invalid ref \"-x\": must not begin with \"-\"");
  EXPECT_EQ((*answer)["result"]["conflictFiles"], json::Value::array());
}

}  // namespace
}  // namespace rerev::merge
