/*
 * Builds a refusal whose kind, not its wording, lets startManualPullConflictSession recognise it
 * and fall back to a marker merge.
 */
#include "merge/manual_pull_error.h"

#include <string>

#include "common/text.h"

namespace rerev::merge {

Error newManualPullNoTextualConflictMarkersError(std::string_view detail) {
  std::string text(kNoTextualConflictMarkersText);
  std::string trimmed = trimSpace(detail);
  if (!trimmed.empty()) text += ": " + trimmed;
  return Error(std::move(text), ErrorKind::kManualPullNoTextualConflictMarkers);
}

}  // namespace rerev::merge
