/*
 * Turns diff hunks into typed line ranges in one pass, each hunk judged by its two line counts
 * alone. When both sides have lines, the first min(old, new) of them pair up as an edit and the
 * rest of the longer side follows as an insertion or a deletion. Range ends are inclusive, and the
 * sums saturate so that extreme positions do not overflow.
 */
#include "mapping/ranges_with_types.h"

#include <algorithm>

#include "common/text.h"

namespace rerev::mapping {
namespace {

RangeWithChangeType typed(const char* kind, int64_t start, int64_t end, int64_t baselineStart, int64_t baselineEnd,
                          int64_t currentStart, int64_t currentEnd) {
  RangeWithChangeType r;
  r.start = start;
  r.end = end;
  r.changeKind = kind;
  r.baselineStart = baselineStart;
  r.baselineEnd = baselineEnd;
  r.currentStart = currentStart;
  r.currentEnd = currentEnd;
  return r;
}

// start + count - 1 without overflow.
int64_t lastOf(int64_t start, int64_t count) { return saturatingAdd(start, count - 1); }

}  // namespace

std::vector<RangeWithChangeType> buildRangesWithTypesFromHunks(const std::vector<DiffHunk>& hunks) {
  std::vector<RangeWithChangeType> out;
  out.reserve(hunks.size());
  for (const DiffHunk& h : hunks) {
    if (h.oldCount < 0 || h.newCount < 0) continue;
    if (h.oldCount == 0 && h.newCount >= 1) {
      int64_t last = lastOf(h.newStart, h.newCount);
      out.push_back(typed(kChangeInsertion, h.newStart, last, h.oldStart, h.oldStart, h.newStart, last));
    } else if (h.oldCount >= 1 && h.newCount == 0) {
      int64_t last = lastOf(h.oldStart, h.oldCount);
      out.push_back(typed(kChangeDeletion, h.oldStart, last, h.oldStart, last, h.newStart, h.newStart));
    } else if (h.oldCount >= 1 && h.newCount >= 1) {
      // Old 10+2 against new 20+5: the edit takes baseline 10-11 and current 20-21, then the
      // insertion takes current 22-24, anchored at baseline 11.
      int64_t m = std::min(h.oldCount, h.newCount);
      int64_t newLast = lastOf(h.newStart, m);
      out.push_back(typed(kChangeEdit, h.newStart, newLast, h.oldStart, lastOf(h.oldStart, m), h.newStart, newLast));
      if (h.newCount > h.oldCount) {
        int64_t from = saturatingAdd(h.newStart, h.oldCount);
        int64_t to = lastOf(h.newStart, h.newCount);
        int64_t anchor = std::max<int64_t>(lastOf(h.oldStart, h.oldCount), 0);
        out.push_back(typed(kChangeInsertion, from, to, anchor, anchor, from, to));
      } else if (h.oldCount > h.newCount) {
        int64_t from = saturatingAdd(h.oldStart, h.newCount);
        int64_t to = lastOf(h.oldStart, h.oldCount);
        // The current line just after the paired ones: old 10+5 against new 20+2 deletes baseline
        // 12-14 and stands at 22.
        int64_t at = saturatingAdd(h.newStart, h.newCount);
        out.push_back(typed(kChangeDeletion, from, to, from, to, at, at));
      }
    }
  }
  return out;
}

}  // namespace rerev::mapping
