/*
 * Decodes, encodes, checks and repairs UTF-8, with one decoder setting the rules for both the
 * check and the repair. Failure is the pair U+FFFD and width 1; a real U+FFFD in the text takes
 * three bytes and has width 3, so callers must test both values. The width is at least 1, so
 * stepping by it ends the loops on malformed input too.
 */
#pragma once
// UTF-8 decoding: an invalid or truncated sequence, an overlong form
// or an encoded surrogate decodes as U+FFFD of width one byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rerev::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the rune at s[i]; `width` receives its length (1 for an invalid byte).
inline char32_t decode(std::string_view s, size_t i, size_t& width) {
  // The byte at i must exist, because the lead byte is read before any length check.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  size_t n = s.size() - i;
  unsigned char c0 = p[0];
  width = 1;
  if (c0 < 0x80) return c0;
  // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only begin overlong forms, and leads
  // above 0xF4 would pass U+10FFFF.
  if (c0 < 0xC2 || c0 > 0xF4) return kRuneError;
  if (c0 < 0xE0) {
    if (n < 2 || (p[1] & 0xC0) != 0x80) return kRuneError;
    width = 2;
    return (char32_t(c0 & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (c0 < 0xF0) {
    if (n < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return kRuneError;
    if (c0 == 0xE0 && p[1] < 0xA0) return kRuneError;  // overlong
    if (c0 == 0xED && p[1] >= 0xA0) return kRuneError;  // surrogate
    width = 3;
    // The bytes E2 82 AC give 0x2000 | 0x80 | 0x2C = 0x20AC.
    return (char32_t(c0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  if (n < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return kRuneError;
  if (c0 == 0xF0 && p[1] < 0x90) return kRuneError;  // overlong
  if (c0 == 0xF4 && p[1] >= 0x90) return kRuneError;  // above U+10FFFF
  width = 4;
  return (char32_t(c0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

// Picks the shortest form by the size of r, which is not checked for surrogates or range, so
// callers pass a valid code point.
inline void append(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

inline bool isValid(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      __builtin_memcpy(&w, s.data() + i, 8);
      // A set top bit in one of the eight bytes means non-ASCII, and the single steps below take
      // over.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The fast path may have used up the string, and s[i] is read next.
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t width;
    if (decode(s, i, width) == kRuneError && width == 1) return false;
    i += width;
  }
  return true;
}

// Every invalid byte replaced by U+FFFD.
inline std::string replaceInvalid(std::string_view s) {
  std::string out;
  // Only a starting size: each bad byte grows to three, so a truncated E2 82 becomes six bytes.
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t width;
    char32_t r = decode(s, i, width);
    if (r == kRuneError && width == 1) {
      append(out, kRuneError);
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  return out;
}

}  // namespace rerev::utf8
