#pragma once
// File texts made of numbered lines, for tests that map or merge lines.
#include <string>
#include <string_view>

namespace rerev::testing {

// "<tag> <from>\n" ... "<tag> <to>\n" (nothing when `to` < `from`).
inline std::string numberedLines(int from, int to, std::string_view tag = "line") {
  std::string text;
  for (int i = from; i <= to; ++i) text.append(tag).append(1, ' ').append(std::to_string(i)).append(1, '\n');
  return text;
}

}  // namespace rerev::testing
