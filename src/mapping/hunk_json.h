#pragma once
// The wire text of a hunk list, written directly: it is the answer of the editor's most
// frequent request, and this is byte for byte what the record encoder writes for it.
#include <string>
#include <vector>

#include "mapping/diff_hunk.h"

namespace rerev::mapping {

// [{"oldStart":..,"oldCount":..,"newStart":..,"newCount":..},...]; "[]" for none.
std::string encodeHunkList(const std::vector<DiffHunk>& hunks);

}  // namespace rerev::mapping
