/*
 * Checks the steps that decide where a marker is drawn and whether it is drawn at all. Request
 * words, branch names and file filters are normalized first, then insertion points and ranges are
 * fitted to the document. Working tree lines are read through a per-request cache and compared
 * with the marker's content, and gradeProjectedMarker combines these findings into one outcome
 * with a method, a confidence and a reason for refusal.
 */
#include "markers/marker_projection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "common/text.h"
#include "markers/marker_content.h"
#include "support/temp_dir.h"

namespace rerev::markers {
namespace {

using rerev::testing::TempDir;

TEST(MarkerProjectionTest, PurposeWords) {
  // Case and surrounding blanks do not matter. Words that are not recognised, such as "reload",
  // fall back to interactive rendering.
  EXPECT_EQ(normalizeProjectionPurpose(" Reload_Reconcile "), "reload_reconcile");
  EXPECT_EQ(normalizeProjectionPurpose(""), "interactive_render");
  EXPECT_EQ(normalizeProjectionPurpose("interactive"), "interactive_render");
  EXPECT_EQ(normalizeProjectionPurpose("reload"), "interactive_render");
}

TEST(MarkerProjectionTest, BranchRefAttempts) {
  using V = std::vector<std::string>;
  // A plain branch name is tried as given and then under origin/. HEAD, a name already under
  // origin/ and a commit-like run of hex digits are tried alone: 7 and 8 digits count as a commit,
  // 5 and 41 do not.
  EXPECT_EQ(branchRefAttempts("main"), (V{"main", "origin/main"}));
  EXPECT_EQ(branchRefAttempts(" main "), (V{"main", "origin/main"}));
  EXPECT_EQ(branchRefAttempts("origin/main"), V{"origin/main"});
  EXPECT_EQ(branchRefAttempts("HEAD"), V{"HEAD"});
  EXPECT_EQ(branchRefAttempts("a1b2c3d"), V{"a1b2c3d"});
  EXPECT_EQ(branchRefAttempts("A1B2C3D4"), V{"A1B2C3D4"});
  EXPECT_EQ(branchRefAttempts("abc12"), (V{"abc12", "origin/abc12"}));
  std::string hex41(41, 'a');
  EXPECT_EQ(branchRefAttempts(hex41), (V{hex41, "origin/" + hex41}));
  EXPECT_TRUE(branchRefAttempts("  ").empty());
}

TEST(MarkerProjectionTest, VisibleFilesAndDocumentStates) {
  // No list and a list of blanks differ: the first gives no set, meaning no filter was asked for,
  // while the second gives a set that contains nothing.
  EXPECT_FALSE(fileSet({}).has_value());
  auto set = fileSet({" a\\b.ts ", "", "c.ts"});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), 2u);
  EXPECT_TRUE(set->contains("a/b.ts"));
  auto blanks = fileSet({" ", ""});
  ASSERT_TRUE(blanks);
  EXPECT_TRUE(blanks->empty());

  // States with a blank path are skipped, and paths are trimmed before they become keys. The first
  // and third therefore share "a.ts", and the later one wins with 9 lines.
  std::vector<RenderableStashMarkerDocumentState> states(3);
  states[0].filePath = "a.ts";
  states[0].lineCount = 1;
  states[1].filePath = "  ";
  states[2].filePath = "a.ts ";
  states[2].lineCount = 9;
  auto map = stashDocumentStateMap(states);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("a.ts")->lineCount, 9);
}

TEST(MarkerProjectionTest, InsertionPlacement) {
  struct Case {
    int64_t anchor, next, offset, lineCount;
    ProjectedInsertion want;
  } cases[] = {
      {4, 5, 0, 0, {4, 5, false}},   {4, 4, 0, 0, {4, 4, false}},  {5, 3, 0, 0, {5, 5, true}},
      {0, 0, 0, 0, {0, 1, true}},    {4, 9, 2, 0, {4, 7, false}},  {4, 9, 7, 0, {4, 5, true}},
      {10, 11, 0, 8, {8, 8, true}},  {-2, 3, 0, 0, {0, 3, true}},  {0, 1, 0, 0, {0, 1, false}},
  };
  for (const auto& c : cases) {
    auto got = normalizeProjectedInsertion(c.anchor, c.next, c.offset, c.lineCount);
    EXPECT_EQ(got.anchorLine, c.want.anchorLine) << c.anchor << "," << c.next << "," << c.offset;
    EXPECT_EQ(got.insertionLine, c.want.insertionLine) << c.anchor << "," << c.next << "," << c.offset;
    EXPECT_EQ(got.clamped, c.want.clamped) << c.anchor << "," << c.next << "," << c.offset;
  }
}

TEST(MarkerProjectionTest, RangeClamping) {
  // The start is raised to 1, the end is raised to the start, and both are cut at the line count,
  // so 12 to 14 in 10 lines becomes 10 to 10. A count of 0 sets no upper limit, which is why 3 to
  // 3 passes unchanged.
  struct Case {
    int64_t s, e, n;
    ClampedRange want;
  } cases[] = {
      {2, 4, 10, {2, 4, false}}, {0, 3, 10, {1, 3, true}}, {5, 3, 0, {5, 5, true}},
      {8, 12, 10, {8, 10, true}}, {12, 14, 10, {10, 10, true}}, {3, 3, 0, {3, 3, false}},
  };
  for (const auto& c : cases) {
    auto got = clampDisplayRange(c.s, c.e, c.n);
    EXPECT_EQ(got.start, c.want.start);
    EXPECT_EQ(got.end, c.want.end);
    EXPECT_EQ(got.clamped, c.want.clamped) << c.s << "," << c.e << "," << c.n;
  }
}

TEST(MarkerProjectionTest, WorkingTreeLinesAndSlices) {
  TempDir dir;
  // A final line break opens one more, empty line. An empty file likewise has one empty line,
  // which keeps it apart from a file that cannot be read and gives no value.
  dir.write("crlf.txt", "a\r\nb\rc\n");
  dir.write("empty.txt", "");
  auto lines = loadWorkingTreeLines(dir.path(), "crlf.txt");
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->toVector(), (std::vector<std::string>{"a", "b", "c", ""}));
  EXPECT_EQ(loadWorkingTreeLines(dir.path(), "empty.txt")->toVector(), std::vector<std::string>{""});
  EXPECT_FALSE(loadWorkingTreeLines(dir.path(), "missing.txt"));

  WorkingTreeLines l("a\nb\nc");
  EXPECT_EQ(sliceWorkingTreeLines(l, 0, 2), "a\nb");
  EXPECT_EQ(sliceWorkingTreeLines(l, 2, 1), "b");
  EXPECT_EQ(sliceWorkingTreeLines(l, 3, 9), "c");
  EXPECT_EQ(sliceWorkingTreeLines(l, 4, 9), "");
  EXPECT_EQ(sliceWorkingTreeLines(WorkingTreeLines(""), 1, 1), "");
}

// The lines and windows of random texts (line breaks of every kind, lines shorter and
// longer than the block the scan reads) against splitting the text line by line.
TEST(MarkerProjectionTest, WorkingTreeLinesAgreeWithASplitLineByLine) {
  // The fixed seed makes each run draw the same texts, so a failure can be repeated.
  std::mt19937_64 rng(3);
  const std::string alphabet = "ab \n\n\r\xc3\xa9";
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const size_t length = rng() % (round < 200 ? 40 : 400);
    // Bytes are drawn one at a time, so the two bytes of the accented letter can land apart and
    // the text need not be valid UTF-8. The line scan has to work on bytes alone.
    for (size_t i = 0; i < length; ++i) text.push_back(alphabet[rng() % alphabet.size()]);
    // The slow reference first folds line breaks: a CR becomes a line feed and swallows a line
    // feed right after it, so CRLF counts once.
    std::string folded;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r') {
        folded.push_back('\n');
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      } else {
        folded.push_back(text[i]);
      }
    }
    std::vector<std::string> want{""};
    for (char c : folded) {
      if (c == '\n') {
        want.emplace_back();
      } else {
        want.back().push_back(c);
      }
    }
    WorkingTreeLines lines(text);
    ASSERT_EQ(lines.toVector(), want) << quote(text);
    const int64_t n = static_cast<int64_t>(want.size());
    std::vector<std::pair<int64_t, int64_t>> ranges;
    // Starts below 1 and past the end, and ends before the start, are included on purpose. Up to
    // 12 lines every pair is tried; beyond that about one in 40 is kept to bound the quadratic
    // number of windows.
    for (int64_t start = -1; start <= n + 1; ++start) {
      for (int64_t end = start - 2; end <= n + 2; ++end) {
        if (n <= 12 || rng() % 40 == 0) ranges.emplace_back(start, end);
      }
    }
    for (auto [start, end] : ranges) {
      {
        std::string joined;
        int64_t from = std::max<int64_t>(start, 1);
        int64_t to = std::min(std::max(end, from), n);
        for (int64_t k = from; k <= to; ++k) {
          if (k > from) joined.push_back('\n');
          joined += want[static_cast<size_t>(k - 1)];
        }
        ASSERT_EQ(lines.window(start, end), joined) << quote(text) << " " << start << ".." << end;
      }
    }
  }
}

TEST(MarkerProjectionTest, PathsLeavingTheWorkspaceAreNeverRead) {
  TempDir outside;
  outside.write("secret.txt", "secret\n");
  TempDir ws;
  ws.write("inside.txt", "ok\n");
  // Links are judged by where they lead: the two that point outside are refused below, while
  // inner-link.txt, which stays inside the root, is read.
  std::filesystem::create_symlink(outside.file("secret.txt"), ws.file("link.txt"));
  std::filesystem::create_symlink(outside.path(), ws.file("linkdir"));
  std::filesystem::create_symlink(ws.file("inside.txt"), ws.file("inner-link.txt"));
  const std::string escapes[] = {"../" + std::filesystem::path(outside.path()).filename().string() + "/secret.txt",
                                 "sub/../../x/secret.txt", outside.file("secret.txt"), "link.txt",
                                 "linkdir/secret.txt", "..\\secret.txt"};
  for (const auto& p : escapes) EXPECT_FALSE(loadWorkingTreeLines(ws.path(), p)) << p;
  EXPECT_TRUE(loadWorkingTreeLines(ws.path(), "inside.txt"));
  // The directory sub is not created here, so this path opens only if "sub/.." is folded away as
  // text before the file system sees it.
  EXPECT_TRUE(loadWorkingTreeLines(ws.path(), "./sub/../inside.txt"));
  EXPECT_TRUE(loadWorkingTreeLines(ws.path(), ws.file("inside.txt")));
  EXPECT_TRUE(loadWorkingTreeLines(ws.path(), "inner-link.txt"));

  // The materialisation test treats such a path as unreadable.
  WorkingTreeFileCache cache;
  // The content equals the first line of the link's target, so only the refusal to read through
  // the link can make this false.
  EXPECT_FALSE(isProjectedMarkerMaterializedWithCache(ws.path(), "link.txt", "edit", 1, 1, &cache, "secret", ""));
}

TEST(MarkerProjectionTest, MaterialisationWindows) {
  TempDir ws;
  ws.write("f.txt", "one\ntwo\nthree\nfour\n");
  WorkingTreeFileCache cache;
  auto mat = [&](std::string_view kind, int64_t s, int64_t e, std::string_view content, std::string_view hash = "") {
    return isProjectedMarkerMaterializedWithCache(ws.path(), "f.txt", kind, s, e, &cache, content, hash);
  };
  EXPECT_TRUE(mat("edit", 2, 3, "two\nthree"));
  EXPECT_TRUE(mat("edit", 2, 4, " two\r\nthree "));  // the content-length window
  EXPECT_FALSE(mat("deletion", 2, 4, "two\nthree"));
  EXPECT_TRUE(mat("deletion", 2, 3, "two\nthree"));  // the display window itself
  EXPECT_FALSE(mat("edit", 2, 3, ""));
  EXPECT_TRUE(mat("insertion", 1, 1, "nothing like it", markerContentHash("one")));
  EXPECT_FALSE(mat("insertion", 1, 1, "nothing like it", markerContentHash("two")));

  // A missing file is read once per request and counts as not materialised.
  EXPECT_FALSE(isProjectedMarkerMaterializedWithCache(ws.path(), "gone.txt", "edit", 1, 1, &cache, "x", ""));
  // The file now exists, yet the shared cache still holds the failed read. One cache therefore
  // gives one consistent view per request, and only a fresh cache sees the new file.
  ws.write("gone.txt", "x\n");
  EXPECT_FALSE(isProjectedMarkerMaterializedWithCache(ws.path(), "gone.txt", "edit", 1, 1, &cache, "x", ""));
  WorkingTreeFileCache fresh;
  EXPECT_TRUE(isProjectedMarkerMaterializedWithCache(ws.path(), "gone.txt", "edit", 1, 1, &fresh, "x", ""));
}

TEST(MarkerProjectionTest, OutcomeRule) {
  TempDir ws;
  ws.write("f.txt", "A\nB\n");
  struct Case {
    const char* name;
    OutcomeInputs in;
    ProjectionOutcome want;
  };
  auto base = [] {
    OutcomeInputs in;
    in.purpose = kPurposeInteractive;
    in.changeKind = "edit";
    in.changeContent = "zzz";
    in.displayStart = 1;
    in.displayEnd = 1;
    return in;
  };
  std::vector<Case> cases;
  cases.push_back({"plain", base(), {"baseline", "exact", true, false, ""}});
  {
    auto in = base();
    in.clamped = true;
    cases.push_back({"clamped interactive", in, {"clamp", "clamped", true, false, ""}});
    // The same clamped position is drawn for interactive use without a reason but refused when
    // reconciling. Earlier cases keep their own copy of the inputs, so changing them here does not
    // affect those.
    in.purpose = kPurposeReconcile;
    cases.push_back({"clamped reconcile", in, {"clamp", "clamped", false, false, "out_of_bounds"}});
  }
  {
    auto in = base();
    in.crossBranchMiss = true;
    cases.push_back({"miss interactive", in, {"baseline", "context_fallback", true, false, ""}});
    in.purpose = kPurposeReconcile;
    cases.push_back({"miss reconcile", in, {"baseline", "context_fallback", false, false, "mapping_miss"}});
    // The mapping miss is still set, so this fixes the precedence: an invalid payload is reported
    // ahead of it.
    in.invalidPayload = true;
    cases.push_back({"invalid payload first", in, {"baseline", "context_fallback", false, false, "invalid_payload"}});
  }
  {
    auto in = base();
    in.invalidAnchor = true;
    in.changeContent = "A";
    cases.push_back({"invalid anchor before materialised", in, {"baseline", "exact", false, false, "invalid_anchor"}});
  }
  {
    auto in = base();
    in.changeContent = "A";
    cases.push_back({"materialised", in, {"baseline", "exact", false, true, "materialized"}});
    in.changeKind = "deletion";
    cases.push_back({"deletions never materialise", in, {"baseline", "exact", true, false, ""}});
  }
  for (const auto& c : cases) {
    WorkingTreeFileCache cache;
    auto got = gradeProjectedMarker(c.in, ws.path(), "f.txt", &cache);
    EXPECT_EQ(got.projectionMethod, c.want.projectionMethod) << c.name;
    EXPECT_EQ(got.projectionConfidence, c.want.projectionConfidence) << c.name;
    EXPECT_EQ(got.isRenderable, c.want.isRenderable) << c.name;
    EXPECT_EQ(got.isMaterializedInTarget, c.want.isMaterializedInTarget) << c.name;
    EXPECT_EQ(got.staleReason, c.want.staleReason) << c.name;
  }
}

}  // namespace
}  // namespace rerev::markers
