#include "mapping/hunk_mapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace rerev::mapping {
namespace {

// The mapping computed the plain way, line by line, as a reference: binary searches over
// spans and events for baseline lines, front-to-back scans and a probe-by-probe walk for
// current lines. `probes` bounds the walk.
struct ReferenceMapper {
  explicit ReferenceMapper(const CompiledHunkMapper& m) : m(m) {}
  const CompiledHunkMapper& m;

  int64_t baseline(int64_t line) const {
    if (line < 1) return 1;
    const auto& spans = m.spans();
    auto it = std::upper_bound(spans.begin(), spans.end(), line,
                               [](int64_t l, const HunkSpan& s) { return l < s.oldStart; });
    if (it != spans.begin() && line <= std::prev(it)->oldEnd) {
      const HunkSpan& s = *std::prev(it);
      if (s.newCount == 0) return std::max<int64_t>(s.newStart, 1);
      return std::max<int64_t>(s.newStart + std::min(line - s.oldStart, s.newCount - 1), 1);
    }
    const auto& ev = m.events();
    auto e = std::upper_bound(ev.begin(), ev.end(), line,
                              [](int64_t l, const OffsetEvent& x) { return l < x.atOldLine; });
    if (e == ev.begin()) return line;
    return std::max<int64_t>(line + m.prefix()[static_cast<size_t>(e - ev.begin()) - 1], 1);
  }

  int64_t current(int64_t c, int64_t probes) const {
    if (c < 1) return 1;
    for (const HunkSpan& s : m.spans()) {
      if (s.newCount > 0 && c >= s.newStart && c <= s.newStart + s.newCount - 1) {
        return std::max<int64_t>(s.oldStart + std::min(c - s.newStart, s.oldCount - 1), 1);
      }
    }
    for (const DiffHunk& h : m.hunks()) {
      if (h.oldCount == 0 && h.newCount > 0 && c >= h.newStart && c <= h.newStart + h.newCount - 1) {
        return std::max<int64_t>(h.oldStart, 1);
      }
    }
    if (m.events().empty()) return c;
    int64_t guess = c;
    for (int64_t i = 0; i < probes; ++i) {
      int64_t mapped = baseline(guess);
      if (mapped == c) return guess;
      guess += mapped < c ? 1 : -1;
      if (guess <= 0) return 1;
    }
    return std::max<int64_t>(guess, 1);
  }
};

struct LineCase {
  std::vector<DiffHunk> hunks;
  int64_t line;
  int64_t want;
};

TEST(HunkMapper, BaselineToCurrent) {
  const LineCase cases[] = {
      {{}, 0, 1},
      {{}, -5, 1},
      {{}, 7, 7},
      {{{5, 2, 4, 0}}, 5, 4},  // pure deletion
      {{{5, 2, 4, 0}}, 6, 4},
      {{{5, 2, 4, 0}}, 7, 5},
      {{{5, 2, 4, 0}}, 4, 4},
      {{{1, 2, 0, 0}}, 1, 1},  // deletion at the file's start
      {{{1, 2, 0, 0}}, 2, 1},
      {{{1, 2, 0, 0}}, 3, 1},
      {{{5, 3, 5, 1}}, 5, 5},  // edit, fewer new lines
      {{{5, 3, 5, 1}}, 6, 5},
      {{{5, 3, 5, 1}}, 7, 5},
      {{{5, 3, 5, 1}}, 8, 6},
      {{{5, 1, 5, 3}}, 5, 5},  // edit, more new lines
      {{{5, 1, 5, 3}}, 6, 8},
      {{{3, 0, 4, 2}}, 3, 3},  // insertion
      {{{3, 0, 4, 2}}, 4, 6},
      {{{0, 0, 1, 30}}, 70, 100},
      {{{2, 1, 2, 1}, {10, 0, 11, 3}}, 2, 2},
      {{{2, 1, 2, 1}, {10, 0, 11, 3}}, 11, 14},
      {{{2, 1, 2, 1}, {10, 0, 11, 3}}, 500, 503},  // past the end moves by the total shift
  };
  for (const LineCase& c : cases) {
    CompiledHunkMapper m(c.hunks);
    EXPECT_EQ(m.mapBaselineLine(c.line), c.want) << "line " << c.line;
    EXPECT_EQ(mapBaselineLineToCurrentLine(c.line, c.hunks), c.want) << "line " << c.line;
  }
}

TEST(HunkMapper, CurrentToBaseline) {
  const LineCase cases[] = {
      {{}, 0, 1},
      {{}, 9, 9},
      {{{5, 1, 5, 3}}, 5, 5},  // new lines of an edit map back to the replaced line
      {{{5, 1, 5, 3}}, 6, 5},
      {{{5, 1, 5, 3}}, 7, 5},
      {{{5, 1, 5, 3}}, 8, 6},
      {{{3, 0, 4, 2}}, 4, 3},  // inserted lines map to the line they follow
      {{{3, 0, 4, 2}}, 5, 3},
      {{{3, 0, 4, 2}}, 6, 4},  // found by the walk
      {{{3, 0, 4, 2}}, 3, 3},
      {{{0, 0, 1, 3}}, 2, 1},  // insertion at the start: baseline 0 raised to 1
      {{{5, 2, 4, 0}}, 5, 7},
      {{{5, 2, 4, 0}}, 4, 4},
      {{{5, 3, 5, 1}}, 6, 8},
      // 30 lines inserted at the top: the walk is bounded by the total shift, not by
      // 20 probes, so current 100 maps back to 70.
      {{{0, 0, 1, 30}}, 100, 70},
      {{{0, 0, 1, 30}}, 31, 1},
      {{{0, 0, 1, 30}}, 30, 1},
      // 40 lines deleted at the top.
      {{{1, 40, 0, 0}}, 1, 1},
      {{{1, 40, 0, 0}}, 60, 100},
      // Several hunks whose shifts add up past 20.
      {{{10, 0, 11, 15}, {50, 0, 66, 15}, {80, 5, 101, 0}}, 200, 175},
  };
  for (const LineCase& c : cases) {
    CompiledHunkMapper m(c.hunks);
    EXPECT_EQ(m.mapCurrentToBaseline(c.line), c.want) << "line " << c.line;
  }
}

TEST(HunkMapper, EmptyListMapsEveryLineToItself) {
  CompiledHunkMapper m = compileHunks({});
  EXPECT_TRUE(m.hunks().empty());
  EXPECT_TRUE(m.spans().empty());
  EXPECT_TRUE(m.events().empty());
  EXPECT_EQ(m.mapBaselineLines({}), std::vector<int64_t>{});
  EXPECT_EQ(m.mapBaselineLines({-1, 0, 1, 42}), (std::vector<int64_t>{1, 1, 1, 42}));
  EXPECT_EQ(m.mapCurrentToBaselineLines({0, 3}), (std::vector<int64_t>{1, 3}));
}

TEST(HunkMapper, CompiledStructure) {
  CompiledHunkMapper m({{10, 2, 10, 5}, {3, 0, 4, 2}, {3, 1, 3, 1}, {20, 0, 26, 0}, {25, 4, 31, 1}});
  std::vector<DiffHunk> sorted{{3, 1, 3, 1}, {3, 0, 4, 2}, {10, 2, 10, 5}, {20, 0, 26, 0}, {25, 4, 31, 1}};
  EXPECT_EQ(m.hunks(), sorted);
  ASSERT_EQ(m.spans().size(), 3u);
  EXPECT_EQ(m.spans()[2].oldEnd, 28);
  // Events: insertion at 4 (+2), edit ends at 12 (+3), deletion side at 29 (-3); the
  // hunk with both counts 0 adds nothing.
  ASSERT_EQ(m.events().size(), 3u);
  EXPECT_EQ(m.events()[0].atOldLine, 4);
  EXPECT_EQ(m.prefix(), (std::vector<int64_t>{2, 5, 2}));
  EXPECT_EQ(m.walkProbes(), 20);
}

TEST(HunkMapper, EventsAtOneLineMerge) {
  CompiledHunkMapper m({{4, 0, 5, 2}, {2, 3, 2, 1}});  // both take effect at line 5
  ASSERT_EQ(m.events().size(), 1u);
  EXPECT_EQ(m.events()[0].delta, 0);
}

TEST(HunkMapper, BatchMappingKeepsOrder) {
  CompiledHunkMapper m({{3, 0, 4, 2}, {10, 2, 12, 0}});
  std::vector<int64_t> lines{12, 1, 4, 4, 100, 0, 11, 10};
  std::vector<int64_t> want;
  for (int64_t l : lines) want.push_back(m.mapBaselineLine(l));
  EXPECT_EQ(m.mapBaselineLines(lines), want);
}

// Hunks as git writes them for a file of `lines` lines: disjoint, in order, with
// consistent new-side positions.
std::vector<DiffHunk> consistentHunks(std::mt19937_64& rng, int count, int64_t maxGap, int64_t maxCount) {
  std::vector<DiffHunk> hunks;
  int64_t oldPos = 0, newPos = 0;  // last line consumed on each side
  std::uniform_int_distribution<int64_t> gap(0, maxGap), n(0, maxCount), kind(0, 2);
  for (int i = 0; i < count; ++i) {
    int64_t g = gap(rng) + (i == 0 ? 0 : 1);
    oldPos += g;
    newPos += g;
    int64_t k = kind(rng);
    int64_t oc = k == 0 ? 0 : n(rng) + 1;
    int64_t nc = k == 1 ? 0 : n(rng) + 1;
    DiffHunk h;
    h.oldCount = oc;
    h.newCount = nc;
    h.oldStart = oc == 0 ? oldPos : oldPos + 1;
    h.newStart = nc == 0 ? newPos : newPos + 1;
    hunks.push_back(h);
    oldPos += oc;
    newPos += nc;
  }
  return hunks;
}

// Anything a client could send: overlapping, unordered, negative, zero.
std::vector<DiffHunk> arbitraryHunks(std::mt19937_64& rng, int count) {
  std::uniform_int_distribution<int64_t> pos(-3, 60), cnt(-2, 12);
  std::vector<DiffHunk> hunks;
  for (int i = 0; i < count; ++i) hunks.push_back({pos(rng), cnt(rng), pos(rng), cnt(rng)});
  return hunks;
}

void expectMatchesReference(const std::vector<DiffHunk>& hunks, int64_t upTo) {
  CompiledHunkMapper m(hunks);
  ReferenceMapper ref(m);
  for (int64_t line = -2; line <= upTo; ++line) {
    ASSERT_EQ(m.mapBaselineLine(line), ref.baseline(line)) << "baseline line " << line;
    ASSERT_EQ(m.mapCurrentToBaseline(line), ref.current(line, m.walkProbes())) << "current line " << line;
  }
}

TEST(HunkMapper, MatchesLineByLineReferenceOnGitShapedHunks) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 300; ++round) {
    auto hunks = consistentHunks(rng, 1 + round % 12, round % 3 == 0 ? 40 : 4, round % 5 == 0 ? 30 : 3);
    expectMatchesReference(hunks, 400);
  }
}

TEST(HunkMapper, MatchesLineByLineReferenceOnArbitraryHunks) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 1500; ++round) {
    expectMatchesReference(arbitraryHunks(rng, 1 + round % 7), 150);
  }
}

// Many hunks close together and one far away: the close ones share one bucket of the
// line index, which is then searched rather than scanned.
TEST(HunkMapper, DenseHunksWithOneFarAway) {
  std::mt19937_64 rng(13);
  auto hunks = consistentHunks(rng, 60, 2, 2);
  hunks.push_back({1'000'000'000'000, 3, 1'000'000'000'050, 1});
  CompiledHunkMapper m(hunks);
  ReferenceMapper ref(m);
  for (int64_t line = 1; line <= 400; ++line) {
    ASSERT_EQ(m.mapBaselineLine(line), ref.baseline(line)) << "baseline line " << line;
    ASSERT_EQ(m.mapCurrentToBaseline(line), ref.current(line, m.walkProbes())) << "current line " << line;
  }
  for (int64_t line = 999'999'999'990; line <= 1'000'000'000'010; ++line) {
    ASSERT_EQ(m.mapBaselineLine(line), ref.baseline(line)) << "baseline line " << line;
  }
}

// The old walk stopped after 20 probes. Wherever it found its match, the answer stays
// the same; where it did not, the longer walk finds the line that maps exactly.
TEST(HunkMapper, LongerWalkKeepsEveryAnswerTheShortWalkFound) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 200; ++round) {
    auto hunks = consistentHunks(rng, 1 + round % 6, 30, 25);
    CompiledHunkMapper m(hunks);
    ReferenceMapper ref(m);
    for (int64_t c = 1; c <= 300; ++c) {
      int64_t got = m.mapCurrentToBaseline(c);
      int64_t shortWalk = ref.current(c, 20);
      if (m.mapBaselineLine(shortWalk) == c) { EXPECT_EQ(got, shortWalk) << "current line " << c; }
    }
  }
}

// On hunks git writes, every current line outside the changed lines maps back to a
// baseline line that maps forward to it again.
TEST(HunkMapper, UnchangedLinesRoundTrip) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 100; ++round) {
    auto hunks = consistentHunks(rng, 20, 50, 60);
    CompiledHunkMapper m(hunks);
    std::vector<bool> changed(8000, false);
    for (const DiffHunk& h : hunks) {
      for (int64_t i = 0; i < h.newCount; ++i) changed[static_cast<size_t>(h.newStart + i)] = true;
    }
    for (int64_t c = 1; c < 8000; ++c) {
      if (changed[static_cast<size_t>(c)]) continue;
      ASSERT_EQ(m.mapBaselineLine(m.mapCurrentToBaseline(c)), c) << "current line " << c;
    }
  }
}

TEST(HunkMapper, ExtremeNumbersDoNotOverflow) {
  const int64_t big = std::numeric_limits<int64_t>::max();
  const int64_t small = std::numeric_limits<int64_t>::min();
  std::vector<std::vector<DiffHunk>> lists{
      {{big, big, big, big}},
      {{1, big, 1, 0}},
      {{0, 0, 1, big}},
      {{small, 5, small, 1}},
      {{5, 2, big, small}},
      {{big - 1, 0, 1, big}, {1, 0, 1, big}},
  };
  for (const auto& hunks : lists) {
    CompiledHunkMapper m(hunks);
    for (int64_t line : {small, int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{2}, int64_t{1000}, big - 1, big}) {
      EXPECT_GE(m.mapBaselineLine(line), 1);
      EXPECT_GE(m.mapCurrentToBaseline(line), 1);
    }
  }
}

}  // namespace
}  // namespace rerev::mapping
