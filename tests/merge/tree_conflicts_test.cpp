/*
 * Checks how conflicts over whole files (deleted, renamed or added on either side) are found, and
 * how a resolution is suggested, learned and applied. Most detection tests build a real repository
 * through Sides: a base commit, then a commit on "theirs", then one on "main", which detect()
 * compares with their merge base. Recorded resolutions go into a pattern store below the
 * repository root that later detections read, so the order of recording and detecting matters. The
 * parsing and text helpers are tested on plain strings, and the resolution test applies hand-made
 * conflicts to the work tree and the index.
 */
#include "merge/tree_conflicts.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/clock.h"
#include "common/context.h"
#include "common/text.h"
#include "merge/learned_patterns.h"
#include "merge/path_policy.h"
#include "support/git_repo.h"

namespace rerev::merge {
namespace {

using rerev::testing::GitRepo;
using namespace std::chrono_literals;

// A repository on "main" with a base commit, a branch "theirs" from it, and a way to
// commit on either side.
struct Sides {
  GitRepo repo = GitRepo::create();
  PathPolicies policies;

  explicit Sides(const std::vector<std::pair<std::string, std::string>>& base) {
    for (const auto& [path, content] : base) repo.write(path, content);
    // Gives the base commit a file even when the list is empty, as in the add/add test.
    repo.write(".keep", "");
    repo.commitAll("base");
    repo.branch("theirs");
  }
  void onTheirs(const std::function<void(const GitRepo&)>& change) {
    repo.checkout("theirs");
    change(repo);
    repo.commitAll("theirs");
    // Going back to "main" is required: onOurs commits on whatever is checked out, and detect()
    // takes HEAD as ours.
    repo.checkout("main");
  }
  void onOurs(const std::function<void(const GitRepo&)>& change) {
    change(repo);
    repo.commitAll("ours");
  }
  // Git ends its output with a newline, which would otherwise become part of the ref. The result
  // stays the base commit however many commits either side adds.
  std::string base() const { return trimSpace(repo.git({"merge-base", "main", "theirs"})); }
  // A failed detection is recorded as a test failure and returned as an empty list, so callers
  // check the size or use at(0), which throws, before they read an element.
  std::vector<TreeConflictInfo> detect(std::string ours = "HEAD", std::string theirs = "theirs") {
    TreeConflictDetector d(repo.root(), 30s, policies);
    auto r = d.detectTreeConflicts(Context::background(), base(), ours, theirs);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : std::vector<TreeConflictInfo>{};
  }
};

const std::string kTenLines = "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nl10\n";

// Ten lines of its own for each file, so that rename detection pairs files rightly.
std::string tenOf(std::string_view tag) {
  std::string text;
  // tenOf("md") gives "md1" to "md10", so no line is shared between files with different tags.
  for (int i = 1; i <= 10; ++i) text += std::string(tag) + std::to_string(i) + "\n";
  return text;
}
// Five added lines are more than the three changed lines that isDiffTrivial still accepts, so
// appending them makes a change substantive.
const std::string kSubstantive = "w1\nw2\nw3\nw4\nw5\n";

TEST(TreeConflicts, NameStatusZParsesRenamesCopiesAndOddPaths) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes; built from the plain literal, the string would end after
  // "M". Renames and copies take two paths and the other statuses one, which makes six entries.
  std::string out = "M\0a b\0R087\0old\tname\0new\nname\0C75\0src\0dst\0D\0\"q\"\0A\0\xc3\xa9\0R\0x\0y\0"s;
  auto e = parseNameStatusZ(out);
  ASSERT_EQ(e.size(), 6u);
  EXPECT_EQ(e[0].status, "M");
  EXPECT_EQ(e[0].path, "a b");
  EXPECT_EQ(e[1].status, "R");
  EXPECT_EQ(e[1].similarity, 87);
  EXPECT_EQ(e[1].oldPath, "old\tname");
  EXPECT_EQ(e[1].path, "new\nname");
  EXPECT_EQ(e[2].status, "C");
  EXPECT_EQ(e[2].oldPath, "src");
  EXPECT_EQ(e[2].path, "dst");
  EXPECT_EQ(e[3].path, "\"q\"");
  EXPECT_EQ(e[4].path, "\xc3\xa9");
  EXPECT_EQ(e[5].status, "R");  // a bare "R" has similarity 0
  EXPECT_EQ(e[5].similarity, 0);
  EXPECT_EQ(e[5].oldPath, "x");
  // A rename whose second path is missing is dropped, not returned with an empty path.
  EXPECT_TRUE(parseNameStatusZ("R100\0only-one\0"s).empty());
}

TEST(TreeConflicts, TrivialDiffsVersionTextsAndSimilarity) {
  EXPECT_TRUE(isDiffTrivial(""));
  // The file headers and the "@@" line do not count, which leaves three changed lines, the most
  // that is still trivial. The next case has four.
  EXPECT_TRUE(isDiffTrivial("--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n+c\n"));
  EXPECT_FALSE(isDiffTrivial("-a\n+b\n+c\n+d\n"));
  // Only the first three lines count here; blank lines, comments and version lines are passed
  // over.
  EXPECT_TRUE(isDiffTrivial("-a\n+b\n+c\n+  \n+# note\n+// c\n+/* c\n+ * c\n+\"version\": 2\n+ \"1.2.3\",\n"));
  EXPECT_TRUE(looksLikeVersionChange("appVersion = x"));
  EXPECT_TRUE(looksLikeVersionChange("'2.0.1-beta',"));
  EXPECT_TRUE(looksLikeVersionChange("= 1.0.0"));
  // Two numbers are not enough for a version, while the three of "1.0.0" above are.
  EXPECT_FALSE(looksLikeVersionChange("1.0"));
  EXPECT_FALSE(looksLikeVersionChange("let x = 1"));
  // Lines are trimmed, blanks dropped and duplicates merged: the left has a, b, c and d, of which
  // b and d stand on the right, so 2 of 4 gives 0.5. The extra "z" on the right does not lower the
  // result.
  EXPECT_DOUBLE_EQ(contentSimilarity("a\nb\n b \n\nc\nd\n", "b\nd\nz\n"), 0.5);
  // A side without any lines gives 0 instead of a division by zero.
  EXPECT_DOUBLE_EQ(contentSimilarity("", "a"), 0);
  EXPECT_DOUBLE_EQ(contentSimilarity("a", "\n \n"), 0);
}

TEST(TreeConflicts, FiveKindsAndThePairsThatAreNoConflict) {
  Sides s({{"md.txt", tenOf("md")},
           {"dm.txt", tenOf("dm")},
           {"rd.txt", tenOf("rd")},
           {"rr.txt", tenOf("rr")},
           {"same.txt", tenOf("same")},
           {"dr.txt", tenOf("dr")},
           {"mm.txt", tenOf("mm")}});
  // In the two-letter file names the first letter is what ours does and the second what theirs
  // does: m modifies, d deletes, r renames.
  s.onTheirs([](const GitRepo& r) {
    r.remove("md.txt");
    r.write("dm.txt", tenOf("dm") + kSubstantive);
    r.remove("rd.txt");
    r.git({"mv", "rr.txt", "rr-theirs.txt"});
    r.git({"mv", "same.txt", "same-new.txt"});
    r.git({"mv", "dr.txt", "dr-theirs.txt"});
    r.write("mm.txt", tenOf("mm") + "t\n");
    r.write("both.txt", "same\n");
  });
  s.onOurs([](const GitRepo& r) {
    r.write("md.txt", tenOf("md") + kSubstantive);
    r.remove("dm.txt");
    r.git({"mv", "rd.txt", "rd-ours.txt"});
    r.git({"mv", "rr.txt", "rr-ours.txt"});
    r.git({"mv", "same.txt", "same-new.txt"});
    r.remove("dr.txt");
    r.write("mm.txt", "o\n" + tenOf("mm"));
    r.write("both.txt", "same\n");
  });
  auto got = s.detect();
  std::vector<std::string> summary;
  for (const auto& c : got) summary.push_back(c.filePath + " " + c.kind + " " + c.oursStatus + c.theirsStatus);
  // Three files are expected to be absent: same.txt was renamed alike on both sides, mm.txt was
  // modified on both, and dr.txt was deleted by ours but renamed by theirs. both.txt comes last
  // despite its name, so added files follow the conflicts over files of the base.
  EXPECT_EQ(summary, (std::vector<std::string>{"dm.txt delete_modify DM", "md.txt modify_delete MD",
                                                "rd.txt rename_delete RD", "rr.txt rename_rename RR",
                                                "both.txt add_add AA"}));
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].suggestedResolution, "manual");  // ours deleted ten lines: not trivial
  EXPECT_EQ(got[1].suggestedResolution, "manual");
  EXPECT_DOUBLE_EQ(got[1].confidence, 0.3);
  EXPECT_EQ(got[1].reason, "File was modified locally but deleted upstream; modifications may be substantive");
  // The new name on the side that kept the file, where its content can still be found.
  EXPECT_EQ(got[2].relocatedTo, "rd-ours.txt");
  EXPECT_EQ(got[2].suggestedResolution, "content_relocated");
  EXPECT_DOUBLE_EQ(got[2].confidence, 0.7);
  EXPECT_EQ(got[2].reason, "File was renamed on one side and deleted on the other");
  EXPECT_EQ(got[3].suggestedResolution, "manual");
  EXPECT_EQ(got[3].reason, "File was renamed differently on both sides");
  EXPECT_EQ(got[4].suggestedResolution, "accept_both_adds");
  EXPECT_DOUBLE_EQ(got[4].confidence, 1.0);
  EXPECT_EQ(got[4].reason, "Both sides added identical content");
}

TEST(TreeConflicts, ModifyDeleteSuggestionsInTheirOrder) {
  // "img.png": binary by policy; "gone.ts": its content now stands in "merged.ts";
  // "half.ts": only 5 of its 10 lines do; "bump.txt": a version line changed.
  Sides s({{"img.png", tenOf("i")}, {"gone.ts", tenOf("g")}, {"half.ts", tenOf("h")}, {"bump.txt", "a\nversion 1\n"}});
  s.onTheirs([](const GitRepo& r) {
    r.remove("img.png");
    r.remove("gone.ts");
    r.remove("half.ts");
    r.remove("bump.txt");
  });
  s.onOurs([](const GitRepo& r) {
    r.write("img.png", tenOf("i") + kSubstantive);
    // Replacing all ten lines with six others is far from trivial, so only the search for
    // relocated content can give a suggestion.
    r.write("gone.ts", "x0\n" + kSubstantive);
    r.write("half.ts", "x1\n" + kSubstantive);
    // Holds 6 of the 10 lines of gone.ts and 5 of the 10 of half.ts: a share of 0.6 counts as
    // relocated, 0.5 does not.
    r.write("merged.ts", "g1\ng2\ng3\ng4\ng5\ng6\nh1\nh2\nh3\nh4\nh5\nother\n");
    // One line removed and one added stay within the three that count as trivial, so accepting the
    // deletion is suggested.
    r.write("bump.txt", "a\nversion 2\n");
  });
  auto got = s.detect();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].filePath, "bump.txt");
  EXPECT_EQ(got[0].suggestedResolution, "accept_delete");
  EXPECT_DOUBLE_EQ(got[0].confidence, 0.8);
  EXPECT_EQ(got[1].filePath, "gone.ts");
  EXPECT_EQ(got[1].relocatedTo, "merged.ts");
  EXPECT_DOUBLE_EQ(got[1].confidence, 0.85);
  EXPECT_EQ(got[1].reason, "Content appears to have been consolidated into merged.ts");
  EXPECT_EQ(got[2].filePath, "half.ts");
  EXPECT_EQ(got[2].relocatedTo, "");
  EXPECT_EQ(got[2].suggestedResolution, "manual");
  EXPECT_EQ(got[3].filePath, "img.png");
  // img.png got the same five lines that make md.txt "manual" in the test above, so this
  // suggestion comes from the binary policy and not from the size of the change.
  EXPECT_EQ(got[3].suggestedResolution, "accept_delete");
  EXPECT_DOUBLE_EQ(got[3].confidence, 0.9);
  EXPECT_EQ(got[3].reason, "File is classified as binary; deletion is safe");
}

TEST(TreeConflicts, AddAddByContentAndResolver) {
  Sides s({});
  s.onTheirs([](const GitRepo& r) {
    r.write("cfg.json", "{\"a\": 1}\n");
    r.write("notes.txt", "theirs\n");
    r.write("empty.txt", "");
  });
  s.onOurs([](const GitRepo& r) {
    r.write("cfg.json", "{\"b\": 2}\n");
    r.write("notes.txt", "ours\n");
    r.write("empty.txt", "");
  });
  auto got = s.detect();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].filePath, "cfg.json");
  EXPECT_EQ(got[0].suggestedResolution, "accept_both_adds");
  // The contents differ, but JSON has a resolver, so both adds are still suggested, at 0.7 instead
  // of the 1.0 of identical content.
  EXPECT_DOUBLE_EQ(got[0].confidence, 0.7);
  EXPECT_EQ(got[1].filePath, "empty.txt");  // two empty files are not identical
  EXPECT_EQ(got[1].suggestedResolution, "manual");
  EXPECT_EQ(got[2].filePath, "notes.txt");
  EXPECT_EQ(got[2].reason, "Both sides added the same file with different content");
}

TEST(TreeConflicts, PathsWithBlanksTabsNewlinesAndQuotesAreOnePath) {
  // Without its -z form git quotes names with tabs, newlines, double quotes and, by default,
  // non-ASCII bytes, and the quoted text would no longer match the file.
  const std::vector<std::string> names = {"with space.txt", "tab\there.txt", "new\nline.txt", "quo\"te.txt",
                                          "caf\xc3\xa9.txt"};
  std::vector<std::pair<std::string, std::string>> base;
  for (const auto& n : names) base.emplace_back(n, kTenLines);
  Sides s(base);
  s.onTheirs([&](const GitRepo& r) {
    for (const auto& n : names) r.remove(n);
  });
  s.onOurs([&](const GitRepo& r) {
    for (const auto& n : names) r.write(n, kTenLines + "v\n");
  });
  auto got = s.detect();
  std::vector<std::string> paths;
  for (const auto& c : got) {
    paths.push_back(c.filePath);
    EXPECT_EQ(c.kind, "modify_delete");
    EXPECT_EQ(c.suggestedResolution, "accept_delete") << c.filePath;  // one added line: trivial
  }
  auto sorted = names;
  // The conflicts must come in byte order of their paths, which is how std::sort compares strings.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(paths, sorted);
}

TEST(TreeConflicts, OptionLikeRefsAreRefusedAndBadRefsFail) {
  Sides s({{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  TreeConflictDetector d(s.repo.root(), 30s, s.policies);
  // Git would read both of these as options if they reached its command line, so they must be
  // refused with an error that names the ref.
  for (std::string ref : {"--output=/tmp/x", "-p"}) {
    auto r = d.detectTreeConflicts(Context::background(), s.base(), ref, "theirs");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "invalid ref \"" + ref + "\": must not begin with \"-\"");
    // The same rule holds for the base argument.
    EXPECT_FALSE(d.detectTreeConflicts(Context::background(), ref, "HEAD", "theirs").has_value());
  }
  // A ref that names no commit has to be an error; an empty list would read as "no conflicts".
  EXPECT_FALSE(d.detectTreeConflicts(Context::background(), s.base(), "HEAD", "no-such-ref").has_value());
}

// A store git tracks came with the repository: its patterns suggest nothing, staged
// or committed.
TEST(TreeConflicts, ALearnedPatternGitTracksSuggestsNothing) {
  Sides s({{"deps.lock", kTenLines}, {"b.txt", "b\n"}});
  s.onTheirs([](const GitRepo& r) { r.remove("deps.lock"); });
  // Ten lines removed and five added are not trivial, so without a learned pattern the suggestion
  // is "manual".
  s.onOurs([](const GitRepo& r) { r.write("deps.lock", kSubstantive); });
  // Another path with the same extension and kind: a pattern is keyed by these two, not by the
  // file.
  TreeConflictInfo seen{.filePath = "other/x.lock", .kind = "modify_delete"};
  MillisClock clock = [] { return int64_t{1234}; };
  for (int i = 0; i < 3; ++i) recordTreeConflictResolution(s.repo.root(), "accept_delete", seen, clock);
  EXPECT_EQ(s.detect().at(0).suggestedResolution, "accept_delete");
  // Staging alone makes git track the store, which already silences its patterns; -f adds it even
  // where an ignore rule covers it.
  s.repo.git({"add", "-f", ".zenk/merge-patterns.json"});
  EXPECT_EQ(s.detect().at(0).suggestedResolution, "manual");
  s.repo.git({"commit", "-q", "-m", "patterns"});
  // HEAD~1 is the commit of ours, before the store was committed, so the compared commit itself
  // does not contain the store and the pattern still has to be ignored.
  auto got = s.detect("HEAD~1");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.at(0).suggestedResolution, "manual");
}

TEST(TreeConflicts, LearnedPatternAnswersAfterThreeRecordingsAndStopsBelowTheBar) {
  Sides s({{"deps.lock", kTenLines}, {"b.txt", "b\n"}});
  s.onTheirs([](const GitRepo& r) { r.remove("deps.lock"); });
  s.onOurs([](const GitRepo& r) { r.write("deps.lock", kSubstantive); });
  // The upper-case extension must end up as ".lock", or the pattern would not match deps.lock.
  TreeConflictInfo seen{.filePath = "other/x.LOCK", .kind = "modify_delete"};
  MillisClock clock = [] { return int64_t{1234}; };
  for (int i = 0; i < 2; ++i) recordTreeConflictResolution(s.repo.root(), "accept_delete", seen, clock);
  EXPECT_EQ(s.detect().at(0).suggestedResolution, "manual");  // two successes are not enough

  recordTreeConflictResolution(s.repo.root(), "content_relocated", seen, clock);  // the same strategy
  auto got = s.detect();
  ASSERT_EQ(got.size(), 1u);
  // "content_relocated" was recorded last, yet the suggestion is "accept_delete": the store keeps
  // the strategy, not the resolution that was recorded.
  EXPECT_EQ(got[0].suggestedResolution, "accept_delete");
  EXPECT_DOUBLE_EQ(got[0].confidence, 1.0);
  EXPECT_EQ(got[0].reason, "Learned from 3 prior resolutions of similar conflicts");

  // The opposite strategy counts as a failure of the same pattern instead of starting a second
  // one: 3 successes out of 4 give 0.75.
  recordTreeConflictResolution(s.repo.root(), "keep_modified", seen, clock);
  auto store = readMergePatternStore(s.repo.root());
  ASSERT_EQ(store.patterns.size(), 1u);
  const auto& p = store.patterns[0];
  EXPECT_EQ(p.patternHash, computePatternHash({".lock", "tree_modify_delete"}));
  EXPECT_EQ(p.fileExtension, ".lock");
  EXPECT_EQ(p.conflictShape, "tree_modify_delete");
  EXPECT_EQ(p.opKinds, "tree_modify_delete");
  EXPECT_EQ(p.strategy, "theirs_wins");
  EXPECT_EQ(p.successCount, 3);
  EXPECT_EQ(p.failureCount, 1);
  EXPECT_DOUBLE_EQ(p.confidence, 0.75);
  EXPECT_EQ(p.lastSeenAt, 1234);
  // Three successes are still there, but a confidence of 0.75 is below the bar for a suggestion.
  EXPECT_EQ(s.detect().at(0).suggestedResolution, "manual");
}

TEST(TreeConflicts, RecordingPrunesBeyondFiveHundredAndIgnoresAnEmptyRoot) {
  rerev::testing::TempDir dir;
  // Fills the store to its limit, so that one more recording forces an entry out.
  std::vector<LearnedMergePattern> many(kMaxMergePatterns);
  for (size_t i = 0; i < many.size(); ++i) {
    many[i].patternHash = "h" + std::to_string(i);
    many[i].confidence = 0.9;
    many[i].lastSeenAt = 5;
  }
  ASSERT_TRUE(writeMergePatternStore(dir.path(), many));
  recordTreeConflictResolution(dir.path(), "keep_modified", {.filePath = "a.go", .kind = "add_add"},
                               [] { return int64_t{9}; });
  auto store = readMergePatternStore(dir.path());
  ASSERT_EQ(store.patterns.size(), kMaxMergePatterns);
  // The new pattern has one success out of one, so it sorts before the entries at 0.9 and one of
  // those is dropped.
  EXPECT_EQ(store.patterns[0].opKinds, "tree_add_add");  // confidence 1.0 comes first
  EXPECT_EQ(store.patterns[0].strategy, "ours_wins");
  // With an empty root the call only has to return normally; there is no store to look at
  // afterwards.
  recordTreeConflictResolution("", "keep_modified", {.filePath = "a.go", .kind = "add_add"});
}

TEST(TreeConflicts, ResolutionAppliesWhatReachesTheThresholdAndGoesOnAfterAFailure) {
  Sides s({{"keep.txt", "k\n"}, {"drop.txt", "d\n"}});
  s.repo.write("keep.txt", "k2\n");
  // At a threshold of 0.75 the first two are applied. low.txt stays below it, while "manual" and
  // an unknown resolution stay unresolved even at confidence 1.0.
  std::vector<TreeConflictInfo> conflicts = {
      {.filePath = "keep.txt", .suggestedResolution = "keep_modified", .confidence = 0.8},
      {.filePath = "drop.txt", .suggestedResolution = "accept_delete", .confidence = 0.85},
      {.filePath = "low.txt", .suggestedResolution = "content_relocated", .confidence = 0.7},
      {.filePath = "man.txt", .suggestedResolution = "manual", .confidence = 1.0},
      {.filePath = "odd.txt", .suggestedResolution = "something", .confidence = 1.0},
  };
  auto split = resolveTreeConflicts(s.repo.root(), conflicts, 0.75);
  ASSERT_EQ(split.resolved.size(), 2u);
  EXPECT_EQ(split.resolved[0].filePath, "keep.txt");
  EXPECT_EQ(split.resolved[1].filePath, "drop.txt");
  ASSERT_EQ(split.unresolved.size(), 3u);
  EXPECT_EQ(split.unresolved[0].filePath, "low.txt");
  EXPECT_FALSE(s.repo.exists("drop.txt"));
  // In this format "1" marks an ordinary change and "D." a deletion that is staged with nothing
  // further in the work tree. Git lists by path, so the first entry is drop.txt.
  EXPECT_EQ(s.repo.git({"status", "--porcelain=v2", "--untracked-files=no"}).substr(0, 5), "1 D. ");
  // keep.txt was only written to the work tree above; finding it in the cached diff shows that the
  // resolution staged it.
  EXPECT_NE(s.repo.git({"diff", "--cached", "--name-status"}).find("M\tkeep.txt"), std::string::npos);

  // A git whose "add" fails: that conflict stays unresolved, the next is still applied.
  s.repo.write("keep.txt", "k3\n");
  // Passes commands on to the real git except those with "add" among their arguments, so that
  // deletion still works.
  git::GitRunner noAdd = [](const Context& ctx, const git::GitCommand& cmd, RunResult* partial) -> Result<RunResult> {
    if (std::find(cmd.args.begin(), cmd.args.end(), "add") != cmd.args.end()) return fail("add refused");
    return git::systemGitRunner()(ctx, cmd, partial);
  };
  // Brings back drop.txt and clears the index after the first round. It also discards the edit of
  // keep.txt, which is therefore written again.
  s.repo.git({"reset", "-q", "--hard"});
  s.repo.write("keep.txt", "k3\n");
  // The failing conflict comes first on purpose: drop.txt can only be resolved if the loop goes on
  // after the error.
  split = resolveTreeConflicts(s.repo.root(), {conflicts[0], conflicts[1]}, 0.75, noAdd);
  ASSERT_EQ(split.unresolved.size(), 1u);
  EXPECT_EQ(split.unresolved[0].filePath, "keep.txt");
  ASSERT_EQ(split.resolved.size(), 1u);
  EXPECT_FALSE(s.repo.exists("drop.txt"));
}

}  // namespace
}  // namespace rerev::merge
