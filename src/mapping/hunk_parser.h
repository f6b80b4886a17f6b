#pragma once
// Reading hunk headers out of a zero-context unified diff. Only the "@@" header lines
// count; file headers, content lines and "\ No newline at end of file" are skipped,
// so diff content is never stored.
#include <string_view>
#include <vector>

#include "mapping/diff_hunk.h"

namespace rerev::mapping {

// The hunks of every line matching ^@@\s+-(\d+)(?:,(\d+))?\s+\+(\d+)(?:,(\d+))?\s+@@
// (an absent count is 1), sorted by oldStart. Blank text gives no hunks.
std::vector<DiffHunk> parseDiffOutput(std::string_view diff);

// One header line matched as above; false when it is not a hunk header. Numbers too
// large for 64 bits saturate.
bool parseHunkHeader(std::string_view line, DiffHunk& out);

}  // namespace rerev::mapping
