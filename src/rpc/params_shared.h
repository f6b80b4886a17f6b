#pragma once
// Request forms of the shared line types that several parameter records carry. When the
// subsystem that owns a type provides it, its definition here gives way to an alias.
#include <cstdint>
#include <string>
#include <tuple>

#include "common/line_range.h"
#include "common/record.h"

namespace rerev::rpc {

using rerev::LineRange;

// One zero-context unified-diff hunk.
struct DiffHunk {
  int64_t oldStart = 0;
  int64_t oldCount = 0;
  int64_t newStart = 0;
  int64_t newCount = 0;

  static constexpr auto fields() {
    using R = DiffHunk;
    return std::tuple{json::field("oldStart", &R::oldStart), json::field("oldCount", &R::oldCount),
                      json::field("newStart", &R::newStart), json::field("newCount", &R::newCount)};
  }
};

// A placeholder insertion; its keys are the capitalised member names.
struct PlaceholderInfo {
  int64_t CurrentLine = 0;
  int64_t BaselineAnchor = 0;

  static constexpr auto fields() {
    using R = PlaceholderInfo;
    return std::tuple{json::field("CurrentLine", &R::CurrentLine), json::field("BaselineAnchor", &R::BaselineAnchor)};
  }
};

// One typed change range.
struct RangeWithChangeType {
  int64_t start = 0;
  int64_t end = 0;
  std::string changeKind;
  int64_t baselineStart = 0;
  int64_t baselineEnd = 0;
  int64_t currentStart = 0;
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

  static constexpr auto fields() {
    using R = RangeWithChangeType;
    using json::field;
    using json::kOmitEmpty;
    return std::tuple{field("start", &R::start),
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

// The text of one changed range as a client sends it.
struct RangeContent {
  int64_t start = 0;
  int64_t end = 0;
  std::string content;

  static constexpr auto fields() {
    using R = RangeContent;
    return std::tuple{json::field("start", &R::start), json::field("end", &R::end),
                      json::field("content", &R::content)};
  }
};

}  // namespace rerev::rpc
