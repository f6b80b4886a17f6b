/*
 * Pins how the text of a stash diff becomes stash markers. Builder functions make the expected
 * markers from one shared origin, and the tests compare them with results from a hunk header's
 * numbers, a hunk's body lines, path text and whole patches. Within a run of changes, added lines
 * pair with removed ones as an edit, and the side with lines left over gives an insertion or a
 * deletion. The last test pins the text key that tells markers apart.
 */
#include "markers/stash_patch.h"

#include <gtest/gtest.h>

#include "markers/marker_content.h"

namespace rerev::markers {
namespace {

const StashOrigin kOrigin{"main", "abc123", "stash@{0}"};

// The hash is set only when there is content; the deletion and insertion builders start from this
// marker and change its kind.
StashMarker edit(const std::string& path, int64_t start, int64_t end, const std::string& content = "") {
  StashMarker m;
  m.filePath = path;
  m.changeKind = "edit";
  m.sourceStart = start;
  m.sourceEnd = end;
  m.sourceBranch = kOrigin.sourceBranch;
  m.sourceRevision = kOrigin.sourceRevision;
  m.stashRef = kOrigin.stashRef;
  m.changeContent = content;
  if (!content.empty()) m.changeContentHash = markerContentHash(content);
  return m;
}

StashMarker deletion(const std::string& path, int64_t start, int64_t end) {
  StashMarker m = edit(path, start, end);
  m.changeKind = "deletion";
  return m;
}

// Start, end and anchor hold the same number: the old line after which the text goes, or 0 for the
// top of the file.
StashMarker insertion(const std::string& path, int64_t anchor, const std::string& content = "") {
  StashMarker m = edit(path, anchor, anchor, content);
  m.changeKind = "insertion";
  m.sourceAnchor = anchor;
  return m;
}

std::vector<StashMarker> body(int64_t oldStart, int64_t oldCount, int64_t newCount,
                              std::vector<std::string_view> lines) {
  return buildStashMarkersFromHunkBody("f.txt", kOrigin, oldStart, oldCount, newCount, lines);
}

TEST(StashPatchTest, HunkBodiesGiveEditsDeletionsAndInsertions) {
  struct Case {
    const char* name;
    int64_t oldStart, oldCount, newCount;
    std::vector<std::string_view> lines;
    std::vector<StashMarker> want;
  } cases[] = {
      {"edit then insertion", 10, 2, 3, {"-a", "-b", "+A", "+B", "+C"},
       {edit("f.txt", 10, 11, "A\nB"), insertion("f.txt", 11, "C")}},
      {"pure insertion after a line", 5, 0, 2, {"+x", "+y"}, {insertion("f.txt", 5, "x\ny")}},
      {"pure deletion", 7, 3, 0, {"-a", "-b", "-c"}, {deletion("f.txt", 7, 9)}},
      {"new file", 0, 0, 1, {"+first"}, {insertion("f.txt", 0, "first")}},
      {"edit then deletion", 3, 3, 1, {"-a", "-b", "-c", "+A"}, {edit("f.txt", 3, 3, "A"), deletion("f.txt", 4, 5)}},
      {"interleaved runs", 4, 2, 2, {"-a", "+A", "-b", "+B"}, {edit("f.txt", 4, 4, "A"), edit("f.txt", 5, 5, "B")}},
      {"context lines advance the cursor", 2, 3, 3, {"-a", "+A", " ctx", "-c", "+C"},
       {edit("f.txt", 2, 2, "A"), edit("f.txt", 4, 4, "C")}},
      {"a removed line that looks like a header", 1, 1, 1, {"--- x", "+++ y"}, {edit("f.txt", 1, 1, "++ y")}},
      {"only backslash notes: header rule", 6, 2, 3, {"\\ No newline at end of file"},
       {edit("f.txt", 6, 7), insertion("f.txt", 7)}},
      {"carriage returns and zero-width characters", 1, 1, 1, {"-a", "+A\u200B\r"}, {edit("f.txt", 1, 1, "A")}},
      {"an added line of only a zero-width character has no content", 1, 1, 2, {"-a", "+A", "+\u200B"},
       {edit("f.txt", 1, 1, "A"), insertion("f.txt", 1)}},
  };
  for (const auto& c : cases) EXPECT_EQ(body(c.oldStart, c.oldCount, c.newCount, c.lines), c.want) << c.name;
}

// With counts alone, the smaller count is the edit and the rest one insertion or deletion. For old
// start 4 with three old lines and one new, min(3, 1) = 1 gives an edit of 4 and a deletion of 5
// to 6.
TEST(StashPatchTest, HeaderOnlyRule) {
  auto hdr = [](int64_t s, int64_t o, int64_t n) { return buildStashMarkersFromHunk("f.txt", kOrigin, s, o, n); };
  EXPECT_EQ(hdr(5, 0, 2), std::vector<StashMarker>{insertion("f.txt", 5)});
  EXPECT_TRUE(hdr(5, 0, 0).empty());
  EXPECT_EQ(hdr(7, 3, 0), std::vector<StashMarker>{deletion("f.txt", 7, 9)});
  // Lines count from 1, so a start of 0 with an old line to edit is raised to 1.
  EXPECT_EQ(hdr(0, 1, 1), std::vector<StashMarker>{edit("f.txt", 1, 1)});
  // The outer parentheses keep the comma between the two elements from splitting the macro's
  // arguments.
  EXPECT_EQ(hdr(4, 3, 1), (std::vector<StashMarker>{edit("f.txt", 4, 4), deletion("f.txt", 5, 6)}));
}

TEST(StashPatchTest, DiffPaths) {
  EXPECT_EQ(parseDiffPath("a/src/x.ts"), "src/x.ts");
  EXPECT_EQ(parseDiffPath(" b/src\\x.ts "), "src/x.ts");
  EXPECT_EQ(parseDiffPath("/dev/null"), std::nullopt);
  EXPECT_EQ(parseDiffPath("  "), std::nullopt);
  EXPECT_EQ(parseDiffPath("a/"), std::nullopt);
  // Git quotes such names in C style: octal escapes are single bytes, and the two here form one
  // UTF-8 letter.
  EXPECT_EQ(parseDiffPath("\"a/t\\303\\251st \\\"q\\\".txt\""), "t\u00e9st \"q\".txt");
  EXPECT_EQ(parseDiffPath("plain.txt"), "plain.txt");

  using Pair = std::pair<std::optional<std::string>, std::optional<std::string>>;
  EXPECT_EQ(parseDiffGitLine("a/x.txt b/y.txt"), (Pair{"x.txt", "y.txt"}));
  // An unquoted name may hold blanks, so the first blank can't be taken as the split between the
  // two paths.
  EXPECT_EQ(parseDiffGitLine("a/my file.txt b/my file.txt"), (Pair{"my file.txt", "my file.txt"}));
  EXPECT_EQ(parseDiffGitLine("\"a/\\303\\244 b\" \"b/\\303\\244 b\""), (Pair{"\u00e4 b", "\u00e4 b"}));
  EXPECT_EQ(parseDiffGitLine("a/x \"b/q\\\"\""), (Pair{"x", "q\""}));
}

TEST(StashPatchTest, PatchSectionsTakeTheirPathFromTheFileHeaders) {
  // A new file has /dev/null as its old side and a deleted one as its new side, so the path comes
  // from the other side. The tab after a name with blanks is not part of it, and a count left out,
  // as in -3 +3, means 1.
  const std::string patch =
      "diff --git a/new.txt b/new.txt\n"
      "new file mode 100644\n"
      "index 0000000..e69de29\n"
      "--- /dev/null\n"
      "+++ b/new.txt\n"
      "@@ -0,0 +1 @@\n"
      "+hello\n"
      "diff --git a/old.txt b/old.txt\n"
      "deleted file mode 100644\n"
      "--- a/old.txt\n"
      "+++ /dev/null\n"
      "@@ -1,2 +0,0 @@\n"
      "-one\n"
      "-two\n"
      "diff --git a/my file.txt b/my file.txt\n"
      "--- a/my file.txt\t\n"
      "+++ b/my file.txt\t\n"
      "@@ -3 +3 @@\n"
      "-x\n"
      "+y\n"
      "\\ No newline at end of file\n"
      "diff --git \"a/caf\\303\\251.txt\" \"b/caf\\303\\251.txt\"\n"
      "--- \"a/caf\\303\\251.txt\"\n"
      "+++ \"b/caf\\303\\251.txt\"\n"
      "@@ -1 +1,2 @@\n"
      "-a\n"
      "+b\n"
      "+c\n";
  std::vector<StashMarker> want{insertion("new.txt", 0, "hello"), deletion("old.txt", 1, 2),
                                edit("my file.txt", 3, 3, "y"), edit("caf\u00e9.txt", 1, 1, "b"),
                                insertion("caf\u00e9.txt", 1, "c")};
  EXPECT_EQ(parseStashPatchMarkers(patch, kOrigin), want);
}

TEST(StashPatchTest, RenamedFileIsFiledUnderItsNewName) {
  const std::string patch =
      "diff --git a/before.txt b/after.txt\n"
      "similarity index 80%\n"
      "rename from before.txt\n"
      "rename to after.txt\n"
      "--- a/before.txt\n"
      "+++ b/after.txt\n"
      "@@ -2 +2 @@\n"
      "-x\n"
      "+y\n";
  EXPECT_EQ(parseStashPatchMarkers(patch, kOrigin), std::vector<StashMarker>{edit("after.txt", 2, 2, "y")});
}

TEST(StashPatchTest, MalformedTextGivesNothing) {
  EXPECT_TRUE(parseStashPatchMarkers("", kOrigin).empty());
  EXPECT_TRUE(parseStashPatchMarkers("  \n ", kOrigin).empty());
  EXPECT_TRUE(parseStashPatchMarkers("@@ -1 +1 @@\n-a\n+b\n", kOrigin).empty());  // no path yet
  EXPECT_TRUE(parseStashPatchMarkers("garbage\n@@ nonsense @@\n", kOrigin).empty());
}

TEST(StashPatchTest, DedupeKeyTellsChangesApart) {
  StashMarker a = edit("f.txt", 1, 2, "x");
  StashMarker b = a;
  EXPECT_EQ(dedupeStashMarkerKey(a), dedupeStashMarkerKey(b));
  b.changeContentHash = "";  // derived again from the content
  EXPECT_EQ(dedupeStashMarkerKey(a), dedupeStashMarkerKey(b));
  b.stashRef = "stash@{1}";
  EXPECT_NE(dedupeStashMarkerKey(a), dedupeStashMarkerKey(b));
  StashMarker i = insertion("f.txt", 4);
  // The key ends with the anchor for an insertion, and with start and end for a deletion; these
  // two markers have no content, and nothing follows their line numbers.
  EXPECT_EQ(dedupeStashMarkerKey(i), "insertion|f.txt|main|abc123|stash@{0}|4");
  EXPECT_EQ(dedupeStashMarkerKey(deletion("f.txt", 3, 5)), "deletion|f.txt|main|abc123|stash@{0}|3|5");
}

}  // namespace
}  // namespace rerev::markers
