#pragma once
// One run of lines changed in an auto-stash, located by the line numbers of the
// commit the stash was made on.
#include <cstdint>
#include <optional>
#include <string>

#include "common/record.h"

namespace rerev::markers {

struct StashMarker {
  std::string filePath;    // repository-relative, "/" separators
  std::string changeKind;  // "edit", "deletion" or "insertion"
  int64_t sourceStart = 0;
  int64_t sourceEnd = 0;
  std::optional<int64_t> sourceAnchor;  // insertions only; 0 = before the first line
  std::string sourceBranch;
  std::string sourceRevision;  // the stash commit's first parent; "" when unknown
  std::string stashRef;        // stash@{N} as listed at collection time
  std::string changeContent;   // normalised new lines (edits and insertions)
  std::string changeContentHash;

  friend bool operator==(const StashMarker&, const StashMarker&) = default;

  static constexpr auto fields() {
    using R = StashMarker;
    using json::field;
    return json::Fields{field("filePath", &R::filePath),
                        field("changeKind", &R::changeKind),
                        field("sourceStart", &R::sourceStart),
                        field("sourceEnd", &R::sourceEnd),
                        field("sourceAnchor", &R::sourceAnchor, json::kOmitEmpty),
                        field("sourceBranch", &R::sourceBranch),
                        field("sourceRevision", &R::sourceRevision, json::kOmitEmpty),
                        field("stashRef", &R::stashRef),
                        field("changeContent", &R::changeContent, json::kOmitEmpty),
                        field("changeContentHash", &R::changeContentHash, json::kOmitEmpty)};
  }
};

}  // namespace rerev::markers
