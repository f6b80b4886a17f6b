#pragma once
// Finding the first byte of a kind in a text eight bytes at a time: each word of eight
// bytes is tested at once for the kinds of bytes that stop a scan, and only the word
// that holds one is looked at byte by byte.
#include <bit>
#include <cstdint>
#include <cstring>

namespace rerev::bytes {

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHigh = 0x8080808080808080ULL;

// The masks below flag a byte by its high bit. A flag may also stand on a byte above a
// truly flagged one (a borrow runs on), never below: the lowest flag is always true.

// Bytes equal to `c`.
constexpr uint64_t equalTo(uint64_t w, unsigned char c) {
  const uint64_t x = w ^ (kOnes * c);
  return (x - kOnes) & ~x & kHigh;
}
// Bytes below `c` (c at most 0x80).
constexpr uint64_t below(uint64_t w, unsigned char c) { return (w - kOnes * c) & ~w & kHigh; }
// Bytes of 0x80 and above.
constexpr uint64_t high(uint64_t w) { return w & kHigh; }

inline uint64_t load(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The first byte in [p, end) that stops the scan: `word(w)` flags the stopping bytes of
// a word, `stops(c)` tells one byte (for the last bytes, fewer than eight).
template <class Word, class Byte>
inline const char* findFirst(const char* p, const char* end, Word word, Byte stops) {
  static_assert(std::endian::native == std::endian::little, "the lowest byte of a word comes first");
  while (end - p >= 8) {
    const uint64_t hit = word(load(p));
    if (hit != 0) return p + std::countr_zero(hit) / 8;
    p += 8;
  }
  while (p < end && !stops(static_cast<unsigned char>(*p))) ++p;
  return p;
}

}  // namespace rerev::bytes
