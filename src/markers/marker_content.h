#pragma once
// The text forms every marker shares: the change-kind words, the normal form of a
// marker's content with its hash, and the path form markers are filed under.
#include <string>
#include <string_view>

#include "common/digest.h"

namespace rerev::markers {

inline constexpr std::string_view kChangeEdit = "edit";
inline constexpr std::string_view kChangeDeletion = "deletion";
inline constexpr std::string_view kChangeInsertion = "insertion";

// "\r\n" and lone "\r" become "\n", the zero-width characters U+200B, U+200C and
// U+200D are removed, then white space is trimmed at both ends.
std::string normalizeMarkerContent(std::string_view text);

// SHA-256 of the text's bytes as 64 lowercase hexadecimal digits.
std::string markerContentHash(std::string_view text);
// The same digits held by value (text()), for comparing without a copy.
inline Sha256HexText markerContentHashDigits(std::string_view text) { return sha256HexText(text); }

// The hash a marker is known by: the given hash trimmed and lower-cased; when that is
// empty and the content is not blank, the hash of the normalised content; else "".
std::string effectiveContentHash(std::string_view content, std::string_view givenHash);

// Trimmed, every backslash turned into "/"; nothing else changes (a leading "./" stays).
std::string normalizeStashMarkerPath(std::string_view path);

}  // namespace rerev::markers
