#pragma once
// Finding the first byte of a kind in a text eight bytes at a time: each word of eight
// bytes is tested at once for the kinds of bytes that stop a scan, and only the word
// that holds one is looked at byte by byte.
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The stops of JSON string content, sixteen bytes at a time where the processor has
// the instructions for it (every x86-64 does), else through findFirst.

// A quote or a backslash.
inline const char* findQuoteOrBackslash(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (mask != 0) return p + std::countr_zero(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  return findFirst(
      p, end, [](uint64_t w) { return equalTo(w, '"') | equalTo(w, '\\'); },
      [](unsigned char c) { return c == '"' || c == '\\'; });
}

// A quote, a backslash or a control character (below 0x20).
inline const char* findStringStop(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v);  // v <= 0x1F, unsigned
    const int mask = _mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control));
    if (mask != 0) return p + std::countr_zero(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  return findFirst(
      p, end, [](uint64_t w) { return equalTo(w, '"') | equalTo(w, '\\') | below(w, 0x20); },
      [](unsigned char c) { return c == '"' || c == '\\' || c < 0x20; });
}

// findStringStop, and also <, >, & and every byte of 0x80 and above: the bytes that the
// JSON writer does not always copy as they are.
inline const char* findWrittenStringStop(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i ampersand = _mm_set1_epi8('&');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed, below 0x20 takes the control characters and every byte of 0x80 and above.
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    hit = _mm_or_si128(hit, _mm_cmplt_epi8(v, space));
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, less), _mm_cmpeq_epi8(v, greater)));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, ampersand));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + std::countr_zero(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  return findFirst(
      p, end,
      [](uint64_t w) {
        return equalTo(w, '"') | equalTo(w, '\\') | below(w, 0x20) | equalTo(w, '<') | equalTo(w, '>') |
               equalTo(w, '&') | high(w);
      },
      [](unsigned char c) {
        return c == '"' || c == '\\' || c < 0x20 || c == '<' || c == '>' || c == '&' || c >= 0x80;
      });
}

}  // namespace rerev::bytes
