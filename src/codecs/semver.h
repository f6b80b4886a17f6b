#pragma once
// Semantic versions as the merge code compares them: "MAJOR.MINOR.PATCH" in ASCII
// digits, optionally followed by "-" or "+" and anything (ignored); no leading "v".
#include <cstdint>
#include <optional>
#include <string_view>

namespace rerev::codecs {

struct Semver {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
};

// The version of the trimmed text, or none.
std::optional<Semver> parseSemver(std::string_view text);

// Negative, zero or positive: by major, minor and patch when both parse, else the two
// texts byte by byte.
int compareSemver(std::string_view a, std::string_view b);

}  // namespace rerev::codecs
