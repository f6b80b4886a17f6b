/*
 * Exercises merging two sides of a text file by line ops taken from git diffs, and the steps used
 * when ops alone don't settle it. Hunks are parsed into inserts, replaces and deletes against base
 * line numbers, the two sides' ops are united, and the result is applied to the base. Further
 * tests cover the rule that picks a winning side, learned patterns that resolve a conflict, and
 * the capped JSON list of pending conflicts. Several behaviours depend on environment variables of
 * the whole process, so the tests that set them unset them again before they end.
 */
#include "merge/line_ops.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/subprocess.h"
#include "merge/learned_merge.h"
#include "merge/local_first_scope.h"
#include "merge/local_first.h"
#include "merge/pending_conflicts.h"
#include "pending_conflicts_list.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace rerev::merge {
namespace {

// Replace and delete count base lines from 1. An insert goes after the line it names, so 0 puts it
// at the top of the file, and its count is 0.
MergeOp op(const char* kind, int64_t start, int64_t count, Lines add = {}) { return MergeOp{kind, start, count, add}; }

TEST(LineOps, ParsesHunkHeaders) {
  // The op's kind follows from the hunk's counts: no old lines is an insert, no new lines a
  // delete, anything else a replace. A count left out of the header, as in "-5 +5", means 1.
  // Inside a hunk only the first character is the marker, so "+++x" adds the line "++x" and is not
  // taken for a file header.
  auto ops = parseDiffOps(
      "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -3,0 +4,2 @@\n+a\n+b\n@@ -5 +5 @@ ctx\n-old\n+++x\n@@ -7,2 +6,0 @@\n-p\n-q\n"
      "@@ -9 +8 @@\n-z\n+last\r\n\\ No newline at end of file\n");
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops[0], op("insert", 3, 0, {"a\n", "b\n"}));
  EXPECT_EQ(ops[1], op("replace", 5, 1, {"++x\n"}));
  EXPECT_EQ(ops[2], op("delete", 7, 2));
  // The carriage return stays; git's note that the line ends the file without a line
  // feed leaves it without one.
  EXPECT_EQ(ops[3], op("replace", 9, 1, {"last\r"}));
  // An op without added lines writes an empty list here, unlike the pending conflicts below, whose
  // empty sides are written as null.
  EXPECT_EQ(json::toText(ops[2]).value(), R"({"kind":"delete","start":7,"old_count":2,"add_lines":[]})");
}

// A side's last line keeps what it ends with: no line feed where the side has none, one
// where the side added it to a base without one.
TEST(LineOps, DiffsFilesWithoutAFinalNewline) {
  const struct {
    Lines base, other;
    MergeOp want;
  } rows[] = {
      {{"a\n", "b\n"}, {"a\n", "c"}, op("replace", 2, 1, {"c"})},
      {{"a\n", "b\n"}, {"a\n", "b"}, op("replace", 2, 1, {"b"})},
      {{"a\n", "b"}, {"a\n", "b\n"}, op("replace", 2, 1, {"b\n"})},
      {{"a\n", "b"}, {"a\n", "b\n", "c"}, op("replace", 2, 1, {"b\n", "c"})},
      {{"a\n"}, {"a\n", "\n", "x"}, op("insert", 1, 0, {"\n", "x"})},
  };
  for (const auto& row : rows) {
    auto ops = getDiffOpsFromLines(row.base, row.other);
    ASSERT_TRUE(ops) << ops.error().text();
    ASSERT_EQ(ops->size(), 1u) << joinLines(row.other);
    EXPECT_EQ((*ops)[0], row.want) << joinLines(row.other);
  }
}

// git's diff of every pair reproduces the other side from the base; a diff of anything
// else (a side git read after it was replaced, by a link whose text git diffs) does not.
TEST(LineOps, OpsReproduceOnlyTheSideTheyWereTakenFrom) {
  const std::pair<Lines, Lines> pairs[] = {
      {{"a\n", "b\n", "c\n"}, {"a\n", "B\n", "c\n", "d\n"}},
      {{"a\n", "b\n"}, {"a\n", "c"}},                       // no final newline on the side
      {{"a"}, {"a\n", "b\n"}},                              // nor on the base
      {{"x\r\n", "y\r\n"}, {"new\r\n", "x\r\n", "z\r\n"}},  // carriage returns, an insert at the top
      {{"a\n", "b\n", "c\n", "d\n"}, {"d\n"}},              // deletions only
      {{}, {"only\n"}},
  };
  for (const auto& [base, other] : pairs) {
    auto ops = getDiffOpsFromLines(base, other);
    ASSERT_TRUE(ops) << ops.error().text();
    EXPECT_TRUE(opsReproduce(base, *ops, other)) << joinLines(other);
    // A line the ops don't account for must make the comparison fail, even when everything before
    // it matches.
    Lines changed = other;
    changed.push_back("/elsewhere/secret.txt");
    EXPECT_FALSE(opsReproduce(base, *ops, changed)) << joinLines(other);
    // The range below starts at begin() + 1, which is valid only for a side that has at least one
    // line.
    if (!other.empty()) {
      EXPECT_FALSE(opsReproduce(base, *ops, Lines(other.begin() + 1, other.end())));
    }
  }
  // Ops that reach past the base, or go backwards, reproduce nothing.
  EXPECT_FALSE(opsReproduce({"a\n"}, {op("delete", 1, 2)}, {}));
  // Both deletes lie within the two-line base, so it is their descending order alone that is
  // refused. applyOpsToBase, by contrast, takes ops in any of the orders tested below.
  EXPECT_FALSE(opsReproduce({"a\n", "b\n"}, {op("delete", 2, 1), op("delete", 1, 1)}, {}));
}

// The callback gives mergeOps a fixed answer for overlapping ops: false leaves the overlap a
// conflict, true lets one op stand for both.
MergedOps unite(const std::vector<MergeOp>& o, const std::vector<MergeOp>& t, const char* winner, bool covered) {
  MergeOpsContext ctx;
  ctx.winner = winner;
  return mergeOps(o, t, ctx, [covered] { return covered; });
}

TEST(LineOps, UnitingOps) {
  // The same insert made by both sides is applied once, not doubled.
  auto same = unite({op("insert", 4, 0, {"x\n", "y\n"})}, {op("insert", 4, 0, {"x\n", "y\n"})}, "theirs", false);
  ASSERT_EQ(same.ops.size(), 1u);
  // Different inserts after the same line become one op holding ours, a blank line, then theirs.
  // The winner plays no part, since both blocks are kept.
  auto both = unite({op("insert", 4, 0, {"x\n"})}, {op("insert", 4, 0, {"y\n"})}, "theirs", false);
  ASSERT_EQ(both.ops.size(), 1u);
  EXPECT_EQ(both.ops[0].addLines, (Lines{"x\n", "\n", "y\n"}));
  // A block that ended its side's file without a line feed gets one when another follows.
  both = unite({op("insert", 4, 0, {"x"})}, {op("insert", 4, 0, {"y"})}, "theirs", false);
  ASSERT_EQ(both.ops.size(), 1u);
  EXPECT_EQ(both.ops[0].addLines, (Lines{"x\n", "\n", "y"}));
  // Blocks that differ only in that last line feed are one, the side without it kept.
  for (const auto& [o, t] : {std::pair{Lines{"x\n"}, Lines{"x"}}, std::pair{Lines{"x"}, Lines{"x\n"}}}) {
    auto one = unite({op("insert", 4, 0, o)}, {op("insert", 4, 0, t)}, "theirs", false);
    ASSERT_EQ(one.ops.size(), 1u);
    EXPECT_EQ(one.ops[0].addLines, Lines{"x"});
  }
  // Replaces of exactly the same range are settled by the winner alone, and the other side's lines
  // are dropped.
  auto replaces = unite({op("replace", 2, 2, {"o\n"})}, {op("replace", 2, 2, {"t\n"})}, "ours", false);
  ASSERT_EQ(replaces.ops.size(), 1u);
  EXPECT_EQ(replaces.ops[0].addLines, Lines{"o\n"});
  replaces = unite({op("replace", 2, 2, {"o\n"})}, {op("replace", 2, 2, {"t\n"})}, "theirs", false);
  EXPECT_EQ(replaces.ops[0].addLines, Lines{"t\n"});
  auto overlap = unite({op("delete", 6, 1)}, {op("replace", 5, 2, {"t\n"})}, "theirs", false);
  EXPECT_EQ(overlap.conflictReason, "baseline_overlap_between_ops");
  EXPECT_TRUE(overlap.ops.empty());
  auto covered = unite({op("delete", 6, 1)}, {op("replace", 5, 2, {"t\n"})}, "theirs", true);
  ASSERT_EQ(covered.ops.size(), 1u);
  EXPECT_EQ(covered.ops[0].kind, "replace");
  EXPECT_TRUE(unite({}, {}, "theirs", false).ops.empty());
}

TEST(LineOps, ApplyingOps) {
  Lines base = {"1\n", "2\n", "3\n", "4\n", "5\n", "6\n", "7\n"};
  auto out = applyOpsToBase(base, {op("replace", 6, 2, {"six\n"}), op("insert", 5, 0, {"ins\n"})});
  EXPECT_EQ(out, (Lines{"1\n", "2\n", "3\n", "4\n", "5\n", "ins\n", "six\n"}));
  EXPECT_EQ(applyOpsToBase(base, {}), base);
  EXPECT_EQ(applyOpsToBase(base, {op("delete", 1, 1), op("insert", 0, 0, {"0\n"})}).front(), "0\n");
  // An op past the end touches only what exists.
  EXPECT_EQ(applyOpsToBase({"a\n"}, {op("delete", 1, 5)}), Lines{});
  // Only the last line may lack its line feed: lines never run into the next one.
  EXPECT_EQ(applyOpsToBase({"a\n", "b"}, {op("replace", 2, 1, {"B"}), op("insert", 0, 0, {"z\n"})}),
            (Lines{"z\n", "a\n", "B"}));
  // The inserted "x" is no longer at the end of a file, so it gets a line feed; the base's own
  // last line "b" stays without one.
  EXPECT_EQ(applyOpsToBase({"a\n", "b"}, {op("insert", 1, 0, {"x"})}), (Lines{"a\n", "x\n", "b"}));
}

TEST(LineOps, ComposingBothSides) {
  ::unsetenv("ZENK_MERGE_ORDER");
  // With the variable unset the order depends on the blocks: one line against one keeps ours
  // first, while two lines against four put theirs first.
  EXPECT_EQ(composeBothSides({"o\n"}, {"t\n"}), (Lines{"o\n", "\n", "t\n"}));
  EXPECT_EQ(composeBothSides({"o\n", "o\n"}, {"t\n", "t\n", "t\n", "t\n"}),
            (Lines{"t\n", "t\n", "t\n", "t\n", "\n", "o\n", "o\n"}));
  ::setenv("ZENK_MERGE_ORDER", "  THEIRS_FIRST ", 1);
  // The setting is read without regard to case or surrounding spaces, and it overrides the order
  // that the same two blocks got above.
  EXPECT_EQ(composeBothSides({"o\n"}, {"t\n"}), (Lines{"t\n", "\n", "o\n"}));
  ::unsetenv("ZENK_MERGE_ORDER");
  // With one side empty there is nothing to separate, so no blank line is added.
  EXPECT_EQ(composeBothSides({}, {"t\n"}), Lines{"t\n"});
  EXPECT_EQ(composeBothSides({"s\n"}, {"s\n"}), Lines{"s\n"});
  // The first side's last line is no longer the file's: it gets its line feed.
  EXPECT_EQ(composeBothSides({"o"}, {"t"}), (Lines{"o\n", "\n", "t"}));
}

TEST(LineOps, GitMergeFileMarksConflicts) {
  // A conflict still counts as a successful run: ok and conflict are separate answers, and the
  // text then carries git's markers.
  auto r = mergeWithGit({"a\n", "b\n", "c\n"}, {"a\n", "B1\n", "c\n"}, {"a\n", "B2\n", "c\n"});
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.conflict);
  EXPECT_NE(r.text.find("<<<<<<<"), std::string::npos);
}

TEST(LineOps, WinnerFromLocalFirstAndCommitTimes) {
  ::unsetenv("GIT_MERGE_HEAD");
  ::unsetenv("MERGE_HEAD");
  ::unsetenv("ZENK_MERGE_LOCAL_FIRST");
  auto repo = rerev::testing::GitRepo::create();
  ::setenv("GIT_COMMITTER_DATE", "1700000000 +0000", 1);
  ::setenv("GIT_AUTHOR_DATE", "1700000000 +0000", 1);
  // With the dates fixed and "other" branched from this very commit, both sides report the same
  // time for f.txt, which gives ours.
  repo.commitFile("f.txt", "a\n", "one");
  repo.branch("other");
  EXPECT_EQ(resolveAutoAdoptWinner(repo.root(), "f.txt", ""), "theirs");      // no ref
  EXPECT_EQ(resolveAutoAdoptWinner(repo.root(), "f.txt", "other"), "ours");   // equal times
  // Two missing times do not count as a tie in favour of ours: a path without commits on either
  // side goes to theirs.
  EXPECT_EQ(resolveAutoAdoptWinner(repo.root(), "nope.txt", "other"), "theirs");  // both 0
  repo.checkout("other");
  ::setenv("GIT_AUTHOR_DATE", "1700000100 +0000", 1);
  // Only the author date has moved, by 100 seconds; the committer date is still the first one.
  // Theirs can win the next check only if author times are compared.
  repo.commitFile("f.txt", "b\n", "two");
  repo.checkout("main");
  EXPECT_EQ(resolveAutoAdoptWinner(repo.root(), "f.txt", "other"), "theirs");
  ::setenv("ZENK_MERGE_LOCAL_FIRST", " 1 ", 1);
  // Local-first beats the newer commit on the other branch, and the spaces around the 1 are
  // ignored.
  EXPECT_EQ(resolveAutoAdoptWinner(repo.root(), "f.txt", "other"), "ours");
  ::setenv("ZENK_MERGE_LOCAL_FIRST", "true", 1);
  // Only "1" was seen to switch it on; "true" does not, and this repository has no marker file
  // that could.
  EXPECT_FALSE(isMergeLocalFirstActive(repo.root()));
  ::unsetenv("ZENK_MERGE_LOCAL_FIRST");
  ::unsetenv("GIT_AUTHOR_DATE");
  ::unsetenv("GIT_COMMITTER_DATE");
}

TEST(LocalFirst, MarkerNamesItsWriterAndDeadWritersAreIgnored) {
  ::unsetenv("ZENK_MERGE_LOCAL_FIRST");
  auto repo = rerev::testing::GitRepo::create();
  EXPECT_FALSE(isMergeLocalFirstActive(repo.root()));
  ASSERT_TRUE(writeMergeLocalFirstMarker(repo.root()));
  // The marker holds "1" and then the process id of its writer, which is how a marker left behind
  // by a process that has ended can be told apart.
  EXPECT_EQ(repo.read(".git/zenk_merge_local_first"), "1\n" + std::to_string(::getpid()) + "\n");
  EXPECT_TRUE(isMergeLocalFirstActive(repo.root()));
  // This number is above the largest process id Linux hands out, so the writer counts as dead and
  // the marker is ignored.
  repo.write(".git/zenk_merge_local_first", "1\n999999999\n");
  EXPECT_FALSE(isMergeLocalFirstMarkerPresent(repo.root()));
  // Without a process id there is no writer to look up, and the marker counts as present.
  repo.write(".git/zenk_merge_local_first", "1\n");
  EXPECT_TRUE(isMergeLocalFirstMarkerPresent(repo.root()));
  clearMergeLocalFirstMarker(repo.root());
  EXPECT_FALSE(isMergeLocalFirstMarkerPresent(repo.root()));
  EXPECT_FALSE(isMergeLocalFirstMarkerPresent("  "));
  rerev::testing::TempDir worktree;
  // In a linked worktree .git is a file, not a directory. The write still returns true there
  // although no marker is present afterwards, so its result doesn't prove that local-first is on.
  worktree.write(".git", "gitdir: elsewhere\n");
  EXPECT_TRUE(writeMergeLocalFirstMarker(worktree.path()));
  EXPECT_FALSE(isMergeLocalFirstMarkerPresent(worktree.path()));
}

// The hash is taken from the extension and shape only, so patterns that differ just in their op
// kinds share it.
LearnedMergePattern pattern(const std::string& ext, const std::string& shape, const std::string& opKinds,
                            double confidence, int64_t successes) {
  LearnedMergePattern p;
  p.patternHash = computePatternHash({ext, shape});
  p.fileExtension = ext;
  p.conflictShape = shape;
  p.opKinds = opKinds;
  p.strategy = "union";
  p.confidence = confidence;
  p.successCount = successes;
  return p;
}

TEST(LearnedMerge, MatchingPasses) {
  std::string reason = "baseline_overlap_between_ops";
  // When the op kinds match as well, a confidence of 0.8 is enough with three successes but not
  // with two.
  EXPECT_NE(findMatchingPattern({pattern(".ts", reason, reason, 0.8, 3)}, ".ts", reason, false, reason, false), nullptr);
  EXPECT_EQ(findMatchingPattern({pattern(".ts", reason, reason, 0.8, 2)}, ".ts", reason, false, reason, false), nullptr);
  // The op kinds now differ, so only the looser pass can match, and it asks for more: 0.95 with
  // six successes is accepted, 0.85 is not, though the exact match above passed with 0.8.
  auto second = pattern(".ts", reason, "other", 0.95, 6);
  EXPECT_NE(findMatchingPattern({second}, ".ts", reason, false, reason, false), nullptr);
  second.confidence = 0.85;
  EXPECT_EQ(findMatchingPattern({second}, ".ts", reason, false, reason, false), nullptr);
}

TEST(LearnedMerge, Strategies) {
  LearnedMergePattern p;
  p.strategy = "union";
  // Union keeps the first appearance of each line, ours before theirs. Ours gives "a" and the
  // blank line, its second "a" is dropped, and theirs adds only "b"; blank lines are deduplicated
  // like the rest.
  EXPECT_EQ(applyLearnedPattern(p, {}, {"a\n", "\n", "a\n"}, {"a\n", "b\n", "\n"}).value(), (Lines{"a\n", "\n", "b\n"}));
  p.strategy = "interleave";
  // The braces both sides share stay first and last, and the lines between them come out sorted,
  // so theirs' "a" precedes ours' "b".
  EXPECT_EQ(applyLearnedPattern(p, {}, {"{\n", "b\n", "}\n"}, {"{\n", "a\n", "}\n"}).value(),
            (Lines{"{\n", "a\n", "b\n", "}\n"}));
  p.strategy = "reformat";
  // Ours differs from the base only in indentation and quote style, so theirs, which changes the
  // value, is taken whole.
  EXPECT_EQ(applyLearnedPattern(p, {"x = 'a'\n"}, {"  x = \"a\"\n"}, {"x = 'b'\n"}).value(), Lines{"x = 'b'\n"});
  p.strategy = "custom";
  // The custom strategy needs a template; without one it yields no result rather than a guess.
  EXPECT_FALSE(applyLearnedPattern(p, {}, {"a\n"}, {"b\n"}));
  // The range 1 to 9 reaches past the two lines of each side without failing. The result lacks
  // ours' first line "z" and holds the shared "c" once, after "b".
  p.resolutionTemplate = ResolutionTemplate{{{1, 9}}, {}, true, true};
  EXPECT_EQ(applyLearnedPattern(p, {}, {"z\n", "c\n"}, {"b\n", "c\n"}).value(), (Lines{"b\n", "c\n"}));
  p.strategy = "bogus";
  EXPECT_FALSE(applyLearnedPattern(p, {}, {}, {}));
}

TEST(LearnedMerge, LineTests) {
  auto keys = [](int n) {
    Lines l;
    for (int i = 0; i < n; ++i) l.push_back(std::string(1, static_cast<char>('a' + i)) + "\n");
    return l;
  };
  // One descent is too many for two lines, while three lines may have one.
  EXPECT_FALSE(looksLikeSortedBlock({"b\n", "a\n"}));
  EXPECT_TRUE(looksLikeSortedBlock({"a\n", "c\n", "b\n"}));
  // The swaps give a c b d f e g h, with descents at c-b and f-e. Swapping the last two adds h-g,
  // the third, and the block no longer counts as sorted.
  Lines eight = keys(8);
  std::swap(eight[1], eight[2]);
  std::swap(eight[4], eight[5]);
  EXPECT_TRUE(looksLikeSortedBlock(eight));  // two descents allowed
  std::swap(eight[6], eight[7]);
  EXPECT_FALSE(looksLikeSortedBlock(eight));
  EXPECT_TRUE(looksLikeImportBlock({"import a\n", "(\n", "\"fmt\"\n", "x := 1\n"}));
  // One name with a trailing comma, as found in an import list over several lines, carries a block
  // of two. One import line among three, as in the next check, does not.
  EXPECT_TRUE(looksLikeImportBlock({"  name_1,\n", "x\n"}));
  EXPECT_FALSE(looksLikeImportBlock({"x\n", "y\n", "import z\n"}));
  // The key drops surrounding blanks and the trailing comma and is in lower case; a comment line
  // has an empty key.
  EXPECT_EQ(sortKeyForLine("  Foo, \t"), "foo");
  EXPECT_EQ(sortKeyForLine("# c"), "");
}

TEST(PendingConflicts, UpsertKeepsPlaceAndCapsAtFifty) {
  rerev::testing::TempDir root;
  ASSERT_TRUE(writePendingConflict(root.path(), PendingConflict{"a.txt", {"b\n"}, {}, {"t\n"}, "r", 1}));
  ASSERT_TRUE(writePendingConflict(root.path(), PendingConflict{"b.txt", {}, {}, {}, "r", 2}));
  // Recording a path again replaces its entry where it stands, so a.txt stays ahead of b.txt with
  // the new timestamp.
  ASSERT_TRUE(writePendingConflict(root.path(), PendingConflict{"a.txt", {"b2\n"}, {}, {}, "r", 3}));
  auto list = readPendingConflicts(root.path());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].filePath, "a.txt");
  EXPECT_EQ(list[0].timestamp, 3);
  EXPECT_NE(root.read(".zenk/pending-conflicts.json").find("\"oursLines\": null"), std::string::npos);
  // The 50 new paths make 52 entries with the two already there. The cap drops a.txt and b.txt
  // from the front, which leaves f0 first.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(writePendingConflict(root.path(), PendingConflict{"f" + std::to_string(i), {}, {}, {}, "r", i}));
  }
  list = readPendingConflicts(root.path());
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list[0].filePath, "f0");
  ASSERT_TRUE(writePendingConflicts(root.path(), {}));
  EXPECT_TRUE(readPendingConflicts(root.path()).empty());
}

TEST(PendingConflicts, FileTextIsIndentedJsonWithNullForNoLines) {
  rerev::testing::TempDir root;
  // The whole text is compared, so key order, the two-space indent and the final line feed are all
  // fixed by this test.
  ASSERT_TRUE(writePendingConflicts(
      root.path(), {PendingConflict{"src/a \"q\".js", {"x\n", "\ty\n"}, {}, {"z"}, "overlap", 1700000000123},
                    PendingConflict{"b.txt", {}, {}, {}, "", 0}}));
  EXPECT_EQ(root.read(".zenk/pending-conflicts.json"),
            "[\n"
            "  {\n"
            "    \"filePath\": \"src/a \\\"q\\\".js\",\n"
            "    \"baseLines\": [\n"
            "      \"x\\n\",\n"
            "      \"\\ty\\n\"\n"
            "    ],\n"
            "    \"oursLines\": null,\n"
            "    \"theirsLines\": [\n"
            "      \"z\"\n"
            "    ],\n"
            "    \"conflictReason\": \"overlap\",\n"
            "    \"timestamp\": 1700000000123\n"
            "  },\n"
            "  {\n"
            "    \"filePath\": \"b.txt\",\n"
            "    \"baseLines\": null,\n"
            "    \"oursLines\": null,\n"
            "    \"theirsLines\": null,\n"
            "    \"conflictReason\": \"\",\n"
            "    \"timestamp\": 0\n"
            "  }\n"
            "]\n");
}

// A list of a few large files would pass the size at which state files stop being read,
// and a list that is not read is replaced by the next conflict. So the writer keeps the
// list within that size: the oldest entries go first, and the one just recorded keeps
// its sides as long as they fit by themselves.
TEST(PendingConflicts, ALargeListStaysReadableAndKeepsItsNewestEntries) {
  rerev::testing::TempDir root;
  // Each side of 40 lines takes 40 MiB. Two such entries pass the 64 MiB limit, so one.js is
  // already gone after the first write.
  const std::vector<std::string> megabyteLines(40, std::string(size_t{1} << 20, 'x') + "\n");
  ASSERT_TRUE(writePendingConflicts(root.path(), {PendingConflict{"one.js", megabyteLines, {}, {}, "r", 1},
                                                  PendingConflict{"two.js", {}, megabyteLines, {}, "r", 2}}));
  ASSERT_LE(root.read(".zenk/pending-conflicts.json").size(), size_t{64} << 20);
  const std::vector<std::string> tenMegabytes(megabyteLines.begin(), megabyteLines.begin() + 10);
  // Ten more MiB beside two.js make about 50, so both entries fit and nothing is dropped.
  ASSERT_TRUE(writePendingConflict(root.path(), PendingConflict{"three.txt", tenMegabytes, {}, {}, "r", 3}));
  auto list = readPendingConflicts(root.path());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].filePath, "two.js");
  EXPECT_EQ(list[0].oursLines, megabyteLines);
  EXPECT_EQ(list[1].filePath, "three.txt");
  // Recorded again in its place, the first entry stays and what comes after it goes.
  const std::vector<std::string> thirty(megabyteLines.begin(), megabyteLines.begin() + 30);
  // The two sides of 30 MiB make 60, and three.txt's 10 would bring the list to 70. The entry
  // being recorded has precedence, so three.txt goes although it stands later in the list.
  ASSERT_TRUE(writePendingConflict(root.path(), PendingConflict{"two.js", thirty, thirty, {}, "r", 4}));
  list = readPendingConflicts(root.path());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].filePath, "two.js");
  EXPECT_EQ(list[0].baseLines, thirty);
  EXPECT_EQ(list[0].oursLines, thirty);
  EXPECT_FALSE(std::filesystem::exists(root.file(".zenk/pending-conflicts.json.set-aside")));
}

// Sides that alone pass the limit are left out, largest first; the entry stays, with
// its path, reason and time.
TEST(PendingConflicts, SidesPastTheLimitAreLeftOutOfTheirEntry) {
  rerev::testing::TempDir root;
  // "<" is written as six bytes: 120 MiB of base, 60 MiB of theirs.
  const std::vector<std::string> lines(20, std::string(size_t{1} << 20, '<') + "\n");
  const std::vector<std::string> half(lines.begin(), lines.begin() + 10);
  ASSERT_TRUE(writePendingConflict(root.path(), PendingConflict{"small.txt", {"a\n"}, {}, {}, "r", 1}));
  ASSERT_TRUE(writePendingConflict(root.path(), PendingConflict{"big.js", lines, {"o\n"}, half, "overlap", 2}));
  ASSERT_LE(root.read(".zenk/pending-conflicts.json").size(), size_t{64} << 20);
  auto list = readPendingConflicts(root.path());
  // small.txt is gone too, even though big.js without its base would have left room for it.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].filePath, "big.js");
  EXPECT_EQ(list[0].conflictReason, "overlap");
  EXPECT_EQ(list[0].timestamp, 2);
  // A side left out reads back as empty, just like one that had no lines, so a reader can't tell
  // the two apart from the lines.
  EXPECT_TRUE(list[0].baseLines.empty());
  EXPECT_EQ(list[0].oursLines, std::vector<std::string>{"o\n"});
  EXPECT_EQ(list[0].theirsLines, half);
}

// Sides of several megabytes are written in pieces; the seams between them must not
// show in the file.
TEST(PendingConflicts, LargeSidesRoundTripWhole) {
  rerev::testing::TempDir root;
  PendingConflict big{"big.js", {}, {}, {}, "overlap", 5};
  for (int i = 0; i < 60000; ++i) {
    // The line holds both a literal backslash escape and the real letter, so the writer must
    // escape the backslash yet return the letter's bytes unchanged. The varying lengths on theirs'
    // side keep the seams from falling at the same place in every line.
    std::string line = "function f" + std::to_string(i) + "() { return \"\\u00e9\u00e9\"; }\n";
    big.baseLines.push_back(line);
    big.oursLines.push_back(i % 7 == 0 ? "changed\n" : line);
    big.theirsLines.push_back(line + "// " + std::string(static_cast<size_t>(i % 300), 'x') + "\n");
  }
  ASSERT_TRUE(writePendingConflict(root.path(), PendingConflict{"small.txt", {"a\n"}, {}, {}, "r", 1}));
  ASSERT_TRUE(writePendingConflict(root.path(), big));
  const std::string text = root.read(".zenk/pending-conflicts.json");
  EXPECT_GT(text.size(), size_t{8} << 20);
  EXPECT_EQ(text.back(), '\n');
  auto list = readPendingConflicts(root.path());
  ASSERT_EQ(list.size(), 2u);
  // The small entry must survive beside the large one, whose pieces are written after it.
  EXPECT_EQ(list[0].baseLines, std::vector<std::string>{"a\n"});
  EXPECT_EQ(list[1].baseLines, big.baseLines);
  EXPECT_EQ(list[1].oursLines, big.oursLines);
  EXPECT_EQ(list[1].theirsLines, big.theirsLines);
  EXPECT_EQ(list[1].timestamp, 5);
}

}  // namespace
}  // namespace rerev::merge

namespace rerev::merge {
namespace {

TEST(LocalFirstScopeTest, NestedScopesReachChildrenAndNeverTheDaemon) {
  ::setenv("ZENK_MERGE_LOCAL_FIRST", "0", 1);
  LocalFirstScope scope;
  // Reads the variable as a child process sees it, which may differ from what getenv returns in
  // this process.
  auto childValue = [] {
    auto r = runProcess(Context::background(), {"sh", "-c", "printf %s \"$ZENK_MERGE_LOCAL_FIRST\""});
    return r ? r->out : std::string("failed");
  };
  EXPECT_EQ(childValue(), "0");
  scope.enter();
  scope.enter();
  EXPECT_EQ(childValue(), "1");
  EXPECT_STREQ(std::getenv("ZENK_MERGE_LOCAL_FIRST"), "0");  // the daemon's own value stays
  scope.leave();
  // Scopes are counted: after two enters, one leave still keeps the value 1 for children, and only
  // the second brings back the inherited 0.
  EXPECT_EQ(childValue(), "1");
  scope.leave();
  EXPECT_EQ(childValue(), "0");
  scope.leave();  // without a matching enter: nothing changes
  // The depth stops at 0 and doesn't go negative, which would make a later enter fall short.
  EXPECT_EQ(scope.depth(), 0);
  ::unsetenv("ZENK_MERGE_LOCAL_FIRST");
}

}  // namespace
}  // namespace rerev::merge
