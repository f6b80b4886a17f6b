/*
 * Parsing walks one index through the trimmed text, number by number, and comparison parses both
 * sides before choosing between numeric and byte order.
 */
#include "codecs/semver.h"

#include <string>

#include "common/text.h"

namespace rerev::codecs {
namespace {

// Reads ASCII digits at `i`; none, or a number past 64 bits, fails.
bool readNumber(std::string_view s, size_t& i, uint64_t& out) {
  size_t start = i;
  uint64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently: with v at
    // 1844674407370955161, a next digit of 5 just fits and 6 fails.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
    ++i;
  }
  out = v;
  return i > start;
}

}  // namespace

std::optional<Semver> parseSemver(std::string_view text) {
  std::string t = trimSpace(text);
  std::string_view s = t;
  Semver v;
  size_t i = 0;
  // readNumber leaves i on the first non-digit, so the bounds check must precede reading s[i].
  if (!readNumber(s, i, v.major) || i >= s.size() || s[i] != '.') return std::nullopt;
  ++i;
  if (!readNumber(s, i, v.minor) || i >= s.size() || s[i] != '.') return std::nullopt;
  ++i;
  if (!readNumber(s, i, v.patch)) return std::nullopt;
  if (i == s.size()) return v;
  if (s[i] != '-' && s[i] != '+') return std::nullopt;
  // What follows the separator is free text on one line.
  if (s.substr(i).find('\n') != std::string_view::npos) return std::nullopt;
  return v;
}

int compareSemver(std::string_view a, std::string_view b) {
  auto va = parseSemver(a);
  auto vb = parseSemver(b);
  if (va && vb) {
    auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(va->major, vb->major)) return c;
    if (int c = cmp(va->minor, vb->minor)) return c;
    return cmp(va->patch, vb->patch);
  }
  // One unparsable side is enough to land here, with untrimmed texts: "1.10" sorts before "1.9",
  // though "1.10.0" sorts after "1.9.0" above.
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace rerev::codecs
