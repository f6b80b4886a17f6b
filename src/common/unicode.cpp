/*
 * Classifies code points as white space or printable and maps letters between cases, using
 * arithmetic on ranges plus one sorted table. Printability beyond Latin-1 is a binary search of
 * that table, while case mapping relies on the fixed distance or the odd and even pairing inside
 * each alphabet block. Folding chains the two mappings, upper first and then lower, so a change to
 * either one also changes which code points fold together.
 */
#include "common/unicode.h"

#include <cstddef>
#include <cstdint>

namespace rerev::unicode {
namespace {

// Both ends are inclusive, so a single code point has lo equal to hi.
struct Range {
  char32_t lo;
  char32_t hi;
};

// Code points above Latin-1 that are not printable: space and line
// separators, format characters, surrogates, private use, noncharacters and the
// unassigned planes. Sorted, not overlapping.
constexpr Range kNonPrint[] = {
    {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},
    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},
    {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF},
    {0x323B0, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

// Binary search over the half-open index window [lo, hi), right only while the table stays sorted
// and free of overlaps. U+2029 probes entries 13, 6, 10 and 8 before it hits entry 9, 0x2028 to
// 0x202F.
bool inRanges(char32_t r) {
  size_t lo = 0, hi = sizeof(kNonPrint) / sizeof(kNonPrint[0]);
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (r < kNonPrint[mid].lo) {
      hi = mid;
    } else if (r > kNonPrint[mid].hi) {
      lo = mid + 1;
    } else {
      return true;
    }
  }
  return false;
}

bool odd(char32_t r) { return (r & 1) != 0; }

}  // namespace

bool isSpace(char32_t r) {
  if (r <= 0xFF) return r == ' ' || (r >= 0x09 && r <= 0x0D) || r == 0x85 || r == 0xA0;
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

bool isPrint(char32_t r) {
  if (r <= 0xFF) return (r >= 0x20 && r <= 0x7E) || (r >= 0xA1 && r != 0xAD);
  // The table ends at 0x10FFFF, so larger values would miss it and pass as printable.
  if (r > 0x10FFFF) return false;
  return !inRanges(r);
}

char32_t toUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  if (r == 0xB5) return 0x39C;
  if (r >= 0xE0 && r <= 0xFE && r != 0xF7) return r - 32;
  if (r == 0xFF) return 0x178;
  if (r >= 0x100 && r <= 0x17F) {
    if (r == 0x131) return 'I';
    if (r == 0x17F) return 'S';
    // In these stretches the capital is even and its small letter the next odd value, as 0x100 and
    // 0x101; the next test covers those paired the other way, as 0x139 and 0x13A.
    if ((r <= 0x12F || (r >= 0x132 && r <= 0x137) || (r >= 0x14A && r <= 0x177)) && odd(r)) return r - 1;
    if (((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) && !odd(r)) return r - 1;
    return r;
  }
  if (r >= 0x3AC && r <= 0x3CE) {
    if (r == 0x3AC) return 0x386;
    if (r <= 0x3AF) return r - 37;
    // Final sigma shares its capital with 0x3C3; subtracting 32 would give the unassigned 0x3A2.
    if (r == 0x3C2) return 0x3A3;
    if (r >= 0x3B1 && r <= 0x3CB) return r - 32;
    if (r == 0x3CC) return 0x38C;
    if (r >= 0x3CD) return r - 63;
    return r;
  }
  if (r >= 0x430 && r <= 0x44F) return r - 32;
  if (r >= 0x450 && r <= 0x45F) return r - 80;
  if (r == 0x4CF) return 0x4C0;
  if (((r >= 0x460 && r <= 0x481) || (r >= 0x48A && r <= 0x4BF) || (r >= 0x4D0 && r <= 0x52F)) && odd(r)) {
    return r - 1;
  }
  if (r >= 0x4C1 && r <= 0x4CE && !odd(r)) return r - 1;
  return r;
}

char32_t toLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
  if (r >= 0x100 && r <= 0x17F) {
    if (r == 0x130) return 'i';
    if (r == 0x178) return 0xFF;
    if ((r <= 0x12F || (r >= 0x132 && r <= 0x137) || (r >= 0x14A && r <= 0x177)) && !odd(r)) return r + 1;
    if (((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) && odd(r)) return r + 1;
    return r;
  }
  if (r >= 0x386 && r <= 0x3AB) {
    if (r == 0x386) return 0x3AC;
    if (r >= 0x388 && r <= 0x38A) return r + 37;
    if (r == 0x38C) return 0x3CC;
    if (r == 0x38E || r == 0x38F) return r + 63;
    if (r >= 0x391 && r != 0x3A2) return r + 32;
    return r;
  }
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if (r == 0x4C0) return 0x4CF;
  if (((r >= 0x460 && r <= 0x481) || (r >= 0x48A && r <= 0x4BF) || (r >= 0x4D0 && r <= 0x52F)) && !odd(r)) {
    return r + 1;
  }
  if (r >= 0x4C1 && r <= 0x4CE && odd(r)) return r + 1;
  if (r == 0x2126) return 0x3C9;
  if (r == 0x212A) return 'k';
  if (r == 0x212B) return 0xE5;
  return r;
}

char32_t fold(char32_t r) {
  // The dotted and dotless i are alone in their orbits.
  if (r == 0x130 || r == 0x131) return r;
  // Going up first merges small letters that share a capital: 0x3C2 and 0x3C3 both reach 0x3A3 and
  // come back as 0x3C3. Lowering then catches signs that only it maps, such as 0x212A to 'k'.
  return toLower(toUpper(r));
}

}  // namespace rerev::unicode
