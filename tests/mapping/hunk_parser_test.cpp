/*
 * Checks how hunk headers are read from git diff text, first one line at a time with
 * parseHunkHeader, then over whole outputs with parseDiffOutput. The last test checks that the
 * hunk list encoder writes the same JSON text as the general one.
 */
#include "mapping/hunk_parser.h"

#include <gtest/gtest.h>

#include <limits>

namespace rerev::mapping {
namespace {

struct HeaderCase {
  // The hunk is compared only when matches is true, so rejected rows leave it empty.
  const char* line;
  bool matches;
  DiffHunk hunk;
};

TEST(HunkParser, HeaderLines) {
  // A missing count means 1, so +12 reads as {12, 1}. Whitespace is required before the closing
  // @@, but what follows it is ignored, which is why @@@ passes at the end and not at the start.
  const HeaderCase cases[] = {
      {"@@ -3 +3 @@", true, {3, 1, 3, 1}},
      {"@@ -0,0 +1,4 @@", true, {0, 0, 1, 4}},
      {"@@ -5,2 +4,0 @@ int main() {", true, {5, 2, 4, 0}},
      {"@@\t-10,3\t+12 @@", true, {10, 3, 12, 1}},
      {"@@  -1,2  +1,3  @@\r", true, {1, 2, 1, 3}},
      {"@@ -1,2 +1,3 @@@ combined", true, {1, 2, 1, 3}},
      {"@@@ -1,2 -1,2 +1,3 @@@", false, {}},
      {"@@ -1, +1 @@", false, {}},
      {"@@ -1 +1@@", false, {}},
      {"@@-1 +1 @@", false, {}},
      {"@@ -a +1 @@", false, {}},
      {" @@ -1 +1 @@", false, {}},
      {"--- a/file", false, {}},
      {"+@@ -1 +1 @@", false, {}},
      {"\\ No newline at end of file", false, {}},
      {"@@ -\xd9\xa1 +1 @@", false, {}},  // a non-ASCII digit
  };
  for (const HeaderCase& c : cases) {
    DiffHunk h;
    EXPECT_EQ(parseHunkHeader(c.line, h), c.matches) << c.line;
    if (c.matches) { EXPECT_EQ(h, c.hunk) << c.line; }
  }
}

TEST(HunkParser, HugeNumbersSaturate) {
  DiffHunk h;
  ASSERT_TRUE(parseHunkHeader("@@ -99999999999999999999999 +1 @@", h));
  // A number too large for int64_t stops at the maximum and the header still counts as valid.
  EXPECT_EQ(h.oldStart, std::numeric_limits<int64_t>::max());
}

TEST(HunkParser, WholeDiffOutput) {
  const char* diff =
      "diff --git a/f.txt b/f.txt\n"
      "index 1111111..2222222 100644\n"
      "--- a/f.txt\n"
      "+++ b/f.txt\n"
      "@@ -9 +9,2 @@ context\n"
      "-old\n"
      "+new\n"
      "+@@ -1 +1 @@ looks like a header but is content\n"
      "@@ -2,0 +3 @@\n"
      "+inserted\n"
      "@@ -20 +21 @@\n"
      "-x\n"
      "\\ No newline at end of file\n"
      "+y\n"
      "\\ No newline at end of file";
  // The hunks come back ordered by old start, 2 before 9, though the text has them the other way
  // round. The added line holding @@ -1 +1 @@ yields no hunk because it starts with a plus.
  std::vector<DiffHunk> want{{2, 0, 3, 1}, {9, 1, 9, 2}, {20, 1, 21, 1}};
  EXPECT_EQ(parseDiffOutput(diff), want);
}

TEST(HunkParser, BlankAndCarriageReturnOutput) {
  EXPECT_TRUE(parseDiffOutput("").empty());
  // Output of nothing but whitespace counts as no hunks.
  EXPECT_TRUE(parseDiffOutput(" \n\t\r\n").empty());
  std::vector<DiffHunk> want{{1, 1, 1, 1}, {4, 0, 5, 2}};
  EXPECT_EQ(parseDiffOutput("@@ -1 +1 @@\r\n@@ -4,0 +5,2 @@\r\n"), want);
}

}  // namespace
}  // namespace rerev::mapping

#include "mapping/hunk_json.h"

namespace rerev::mapping {
namespace {

TEST(HunkJson, SameTextAsTheRecordEncoder) {
  const int64_t big = std::numeric_limits<int64_t>::max();
  const int64_t small = std::numeric_limits<int64_t>::min();
  // Covers an empty list, a single hunk and several, with both int64_t limits and a negative
  // number, where hand-written number formatting could differ.
  for (const std::vector<DiffHunk>& hunks : std::vector<std::vector<DiffHunk>>{
           {}, {{1, 0, 2, 3}}, {{0, 0, 1, 30}, {5, 2, 4, 0}, {big, small, -1, 0}}}) {
    auto want = json::toText(hunks);
    ASSERT_TRUE(want);
    EXPECT_EQ(encodeHunkList(hunks), *want);
  }
}

}  // namespace
}  // namespace rerev::mapping
