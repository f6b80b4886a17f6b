#pragma once
// The refusal of a manual pull that would leave no textual conflict markers to resolve.
// It keeps its kind through every wrapping, so the transport can answer it with its own
// JSON-RPC code wherever it sits in a chain of causes.
#include <string_view>

#include "common/error.h"

namespace rerev::merge {

inline constexpr std::string_view kNoTextualConflictMarkersText =
    "manual pull conflict resolver found no textual conflict markers; Zenk blocked the pull before textual "
    "conflicts were introduced";

// The fixed text, then ": " and the trimmed detail when there is one.
Error newManualPullNoTextualConflictMarkersError(std::string_view detail);

}  // namespace rerev::merge
