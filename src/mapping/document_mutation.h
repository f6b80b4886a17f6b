#pragma once
// Moving a line through the editor's unsaved edits, in the order the editor made them.
#include <cstdint>
#include <utility>
#include <vector>

#include "mapping/diff_hunk.h"

namespace rerev::mapping {

// The line after one edit (start raised to 1, counts raised to 0): lines before the
// edit stay; with nothing removed, lines at or after the start move down by the
// inserted count; a removed line goes to the inserted line at the same offset (the
// last inserted line past their end, the start when nothing was inserted); lines
// after the removed block move by inserted minus removed.
int64_t mapLineThroughDocumentMutation(int64_t line, const DocumentLineMutation& m);

// A line below 1 is returned unchanged; otherwise the edits apply one after another
// and the result is at least 1.
int64_t mapLineThroughDocumentMutations(int64_t line, const std::vector<DocumentLineMutation>& mutations);

// Both ends mapped, smaller first.
std::pair<int64_t, int64_t> mapRangeThroughDocumentMutations(int64_t start, int64_t end,
                                                             const std::vector<DocumentLineMutation>& mutations);

}  // namespace rerev::mapping
