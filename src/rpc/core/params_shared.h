#pragma once
// The shared line types that several parameter records carry.
#include <cstdint>
#include <string>

#include "common/line_range.h"
#include "common/record.h"
#include "mapping/diff_hunk.h"
#include "mapping/ranges_with_types.h"

namespace rerev::rpc {

using rerev::LineRange;

// The shared line records are the mapping's own; requests carry them as they are.
using rerev::mapping::DiffHunk;
using rerev::mapping::PlaceholderInfo;
using rerev::mapping::RangeWithChangeType;

}  // namespace rerev::rpc
