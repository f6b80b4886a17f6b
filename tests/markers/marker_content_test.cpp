/*
 * Checks how marker text is put into one form before it is compared or hashed, when a supplied
 * hash replaces the computed one, and how lightly stash marker paths are cleaned.
 */
#include "markers/marker_content.h"

#include <gtest/gtest.h>

#include "common/digest.h"

namespace rerev::markers {
namespace {

TEST(MarkerContentTest, NormalizeFoldsLineEndsDropsZeroWidthAndTrims) {
  // A CRLF pair folds to one line feed and a lone CR to another, so "\r\r\n" gives two. Zero-width
  // characters must go before the final trim, or the blank between two of them would survive.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\r\nb", "a\nb"},
      {"a\rb\r\r\nc", "a\nb\n\nc"},
      {"  \tx\n\n", "x"},
      {"a\u200Bb\u200Cc\u200Dd", "abcd"},
      {"\u200B \u200B", ""},
      {"caf\u00e9\u2060", "caf\u00e9\u2060"},  // only the three zero-width characters go
      {"\u00a0x\u00a0", "x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeMarkerContent(c.in), c.want) << c.in;
}

TEST(MarkerContentTest, HashIsSha256OfTheText) {
  EXPECT_EQ(markerContentHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(markerContentHash("").size(), 64u);
}

TEST(MarkerContentTest, EffectiveHashPrefersTheGivenOne) {
  // A given hash is trimmed and lower-cased, and the text is then ignored. Without one the
  // normalized text is hashed, and text that normalizes to nothing gives an empty hash, not the
  // digest of an empty string.
  EXPECT_EQ(effectiveContentHash("x", "  ABCDEF "), "abcdef");
  EXPECT_EQ(effectiveContentHash("a\r\nb ", ""), sha256Hex("a\nb"));
  EXPECT_EQ(effectiveContentHash("  ", ""), "");
}

TEST(MarkerContentTest, StashMarkerPathOnlyTrimsAndTurnsBackslashes) {
  EXPECT_EQ(normalizeStashMarkerPath("  src\\a.ts "), "src/a.ts");
  EXPECT_EQ(normalizeStashMarkerPath("./src/a.ts"), "./src/a.ts");
  EXPECT_EQ(normalizeStashMarkerPath("/abs/"), "/abs/");
}

}  // namespace
}  // namespace rerev::markers
