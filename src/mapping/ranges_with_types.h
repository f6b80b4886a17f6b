#pragma once
// Typed change ranges: the unit in which the editor, regions, markers and the stores
// talk about changed lines.
#include <cstdint>
#include <string>
#include <vector>

#include "common/record.h"
#include "mapping/diff_hunk.h"

namespace rerev::mapping {

// "insertion", "deletion" or "edit".
inline constexpr const char* kChangeInsertion = "insertion";
inline constexpr const char* kChangeDeletion = "deletion";
inline constexpr const char* kChangeEdit = "edit";

struct RangeWithChangeType {
  int64_t start = 0;  // on the side where the lines exist: current, or baseline for deletions
  int64_t end = 0;
  std::string changeKind;
  int64_t baselineStart = 0;  // an insertion: the baseline line it follows (0 at the file's start)
  int64_t baselineEnd = 0;
  int64_t currentStart = 0;  // a deletion: the current line standing where the lines were
  int64_t currentEnd = 0;
  int64_t anchorBaselineBefore = 0;
  int64_t anchorBaselineAfter = 0;
  std::string markerId;
  int64_t markerRev = 0;
  int64_t orderKey = 0;
  std::string anchorLineUuidBefore;
  std::string anchorLineUuidAfter;
  std::string anchorContextHash;
  std::string changeContentHash;

  friend bool operator==(const RangeWithChangeType&, const RangeWithChangeType&) = default;

  static constexpr auto fields() {
    using R = RangeWithChangeType;
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("start", &R::start),
                        field("end", &R::end),
                        field("changeKind", &R::changeKind),
                        field("baselineStart", &R::baselineStart),
                        field("baselineEnd", &R::baselineEnd),
                        field("currentStart", &R::currentStart),
                        field("currentEnd", &R::currentEnd),
                        field("anchorBaselineBefore", &R::anchorBaselineBefore, kOmitEmpty),
                        field("anchorBaselineAfter", &R::anchorBaselineAfter, kOmitEmpty),
                        field("markerId", &R::markerId, kOmitEmpty),
                        field("markerRev", &R::markerRev, kOmitEmpty),
                        field("orderKey", &R::orderKey, kOmitEmpty),
                        field("anchorLineUuidBefore", &R::anchorLineUuidBefore, kOmitEmpty),
                        field("anchorLineUuidAfter", &R::anchorLineUuidAfter, kOmitEmpty),
                        field("anchorContextHash", &R::anchorContextHash, kOmitEmpty),
                        field("changeContentHash", &R::changeContentHash, kOmitEmpty)};
  }
};

// One or two ranges per hunk, in hunk order (no sorting): an insertion, a deletion,
// or an edit over the paired lines followed by the rest as an insertion or deletion.
// Hunks with both counts 0 or a negative count give nothing. Only the first seven
// fields are filled.
std::vector<RangeWithChangeType> buildRangesWithTypesFromHunks(const std::vector<DiffHunk>& hunks);

}  // namespace rerev::mapping
