#pragma once
// The time stamp the room tests' updates carry (2100-01-01T00:00:00Z), declared once for
// every test file of the program, which compiles its files in batches.
#include <cstdint>

namespace rerev::testing {

inline constexpr int64_t kT = 4102444800000;

}  // namespace rerev::testing
