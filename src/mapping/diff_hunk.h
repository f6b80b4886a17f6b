#pragma once
// The records every line-mapping operation speaks in: one hunk header of a
// zero-context unified diff, a placeholder line of the editor's buffer, and one
// unsaved edit of that buffer. Line numbers are 1-based.
#include <cstdint>

#include "common/line_range.h"
#include "common/record.h"

namespace rerev::mapping {

// One "@@ -a,b +c,d @@" header. For a pure insertion (oldCount 0) oldStart is the
// baseline line the lines follow (0: before the first line); for a pure deletion
// (newCount 0) newStart is the current line the deleted lines followed.
struct DiffHunk {
  int64_t oldStart = 0;
  int64_t oldCount = 0;
  int64_t newStart = 0;
  int64_t newCount = 0;

  friend bool operator==(const DiffHunk&, const DiffHunk&) = default;

  static constexpr auto fields() {
    using R = DiffHunk;
    return json::Fields{json::field("oldStart", &R::oldStart), json::field("oldCount", &R::oldCount),
                        json::field("newStart", &R::newStart), json::field("newCount", &R::newCount)};
  }
};

// A line the editor inserted as a placeholder; range requests leave it out of the
// changes. The wire keys are the capitalised member names.
struct PlaceholderInfo {
  int64_t CurrentLine = 0;
  int64_t BaselineAnchor = 0;  // the baseline line the placeholder stands after

  friend bool operator==(const PlaceholderInfo&, const PlaceholderInfo&) = default;

  static constexpr auto fields() {
    using R = PlaceholderInfo;
    return json::Fields{json::field("CurrentLine", &R::CurrentLine),
                        json::field("BaselineAnchor", &R::BaselineAnchor)};
  }
};

// One unsaved edit of the editor's buffer, in the order the editor made them.
struct DocumentLineMutation {
  int64_t startLine = 0;
  int64_t removedLineCount = 0;
  int64_t insertedLineCount = 0;
  int64_t documentVersion = 0;  // not used by the mapping

  static constexpr auto fields() {
    using R = DocumentLineMutation;
    return json::Fields{json::field("startLine", &R::startLine),
                        json::field("removedLineCount", &R::removedLineCount),
                        json::field("insertedLineCount", &R::insertedLineCount),
                        json::field("documentVersion", &R::documentVersion, json::kOmitEmpty)};
  }
};

}  // namespace rerev::mapping
