/*
 * Checks how a diff hunk, given as old and new starts and counts, becomes typed line ranges that
 * carry both baseline and current positions, and how such a range is written as JSON.
 */
#include "mapping/ranges_with_types.h"

#include <gtest/gtest.h>

#include "common/record.h"

namespace rerev::mapping {
namespace {

// Leaves the marker and anchor fields at their defaults, which the JSON test relies on to see them
// left out.
RangeWithChangeType R(const char* kind, int64_t start, int64_t end, int64_t bs, int64_t be, int64_t cs, int64_t ce) {
  RangeWithChangeType r;
  r.changeKind = kind;
  r.start = start;
  r.end = end;
  r.baselineStart = bs;
  r.baselineEnd = be;
  r.currentStart = cs;
  r.currentEnd = ce;
  return r;
}

TEST(RangesWithTypes, OneHunkEach) {
  struct Case {
    DiffHunk hunk;
    std::vector<RangeWithChangeType> want;
  };
  const Case cases[] = {
      {{10, 2, 10, 5}, {R("edit", 10, 11, 10, 11, 10, 11), R("insertion", 12, 14, 11, 11, 12, 14)}},
      {{10, 5, 10, 2}, {R("edit", 10, 11, 10, 11, 10, 11), R("deletion", 12, 14, 12, 14, 12, 12)}},
      {{0, 0, 1, 3}, {R("insertion", 1, 3, 0, 0, 1, 3)}},
      {{5, 2, 4, 0}, {R("deletion", 5, 6, 5, 6, 4, 4)}},
      {{3, 1, 3, 1}, {R("edit", 3, 3, 3, 3, 3, 3)}},
      {{3, 0, 3, 0}, {}},
      {{3, -1, 3, 2}, {}},
      {{3, 2, 3, -1}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buildRangesWithTypesFromHunks({c.hunk}), c.want)
        << c.hunk.oldStart << "," << c.hunk.oldCount << " " << c.hunk.newStart << "," << c.hunk.newCount;
  }
}

TEST(RangesWithTypes, KeepsHunkOrder) {
  // Ranges come out in the order of the hunks, not sorted by line: 22 stays ahead of 1.
  auto got = buildRangesWithTypesFromHunks({{20, 1, 22, 1}, {1, 0, 1, 2}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].start, 22);
  EXPECT_EQ(got[1].start, 1);
  EXPECT_TRUE(buildRangesWithTypesFromHunks({}).empty());
}

TEST(RangesWithTypes, JsonLeavesOutEmptyExtras) {
  auto text = json::toText(R("insertion", 1, 3, 0, 0, 1, 3));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"start":1,"end":3,"changeKind":"insertion","baselineStart":0,"baselineEnd":0,"currentStart":1,)"
            R"("currentEnd":3})");
  RangeWithChangeType full = R("edit", 2, 2, 2, 2, 2, 2);
  full.markerId = "m";
  full.markerRev = 5;
  full.anchorLineUuidAfter = "u";
  text = json::toText(full);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"start":2,"end":2,"changeKind":"edit","baselineStart":2,"baselineEnd":2,"currentStart":2,)"
            R"("currentEnd":2,"markerId":"m","markerRev":5,"anchorLineUuidAfter":"u"})");
}

}  // namespace
}  // namespace rerev::mapping
