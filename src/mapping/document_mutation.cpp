/*
 * Carries line numbers through buffer edits by plain arithmetic, folding the single-edit mapping
 * over the list. Each edit's startLine is read against the result of the edits before it, so their
 * order matters.
 */
#include "mapping/document_mutation.h"

#include <algorithm>

#include "common/text.h"

namespace rerev::mapping {

int64_t mapLineThroughDocumentMutation(int64_t line, const DocumentLineMutation& m) {
  const int64_t s = std::max<int64_t>(m.startLine, 1);
  const int64_t r = std::max<int64_t>(m.removedLineCount, 0);
  const int64_t i = std::max<int64_t>(m.insertedLineCount, 0);
  if (r == 0) return line >= s ? saturatingAdd(line, i) : line;
  if (line < s) return line;
  const int64_t lastRemoved = saturatingAdd(s, r - 1);
  if (line <= lastRemoved) {
    if (i == 0) return s;
    return saturatingAdd(s, std::min(line - s, i - 1));
  }
  return saturatingAdd(line, saturatingSub(i, r));
}

int64_t mapLineThroughDocumentMutations(int64_t line, const std::vector<DocumentLineMutation>& mutations) {
  if (line < 1) return line;
  for (const DocumentLineMutation& m : mutations) line = mapLineThroughDocumentMutation(line, m);
  return std::max<int64_t>(line, 1);
}

std::pair<int64_t, int64_t> mapRangeThroughDocumentMutations(int64_t start, int64_t end,
                                                             const std::vector<DocumentLineMutation>& mutations) {
  int64_t a = mapLineThroughDocumentMutations(start, mutations);
  int64_t b = mapLineThroughDocumentMutations(end, mutations);
  return {std::min(a, b), std::max(a, b)};
}

}  // namespace rerev::mapping
