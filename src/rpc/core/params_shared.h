#pragma once
// The shared line types that several parameter records carry.
#include <cstdint>
#include <string>
#include <tuple>

#include "common/line_range.h"
#include "common/record.h"
#include "mapping/diff_hunk.h"
#include "mapping/ranges_with_types.h"

namespace rerev::rpc {

using rerev::LineRange;

// The shared line records are the mapping's own; requests carry them as they are.
using rerev::DiffHunk;
using rerev::PlaceholderInfo;
using rerev::RangeWithChangeType;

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
