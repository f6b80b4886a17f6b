#pragma once
// An inclusive range of 1-based line numbers: the unit of regions, conflicts, claims
// and mappings.
#include <cstdint>

#include "common/record.h"

namespace rerev {

struct LineRange {
  int64_t start = 0;
  int64_t end = 0;

  friend bool operator==(const LineRange&, const LineRange&) = default;

  static constexpr auto fields() {
    using R = LineRange;
    return json::Fields{json::field("start", &R::start), json::field("end", &R::end)};
  }
};

}  // namespace rerev
