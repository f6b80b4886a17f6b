#pragma once
// Character classes for the text helpers, the
// quoting of log values and %q. Printability is exact for ASCII and Latin-1 and
// covers the separators, format characters, private-use and unassigned planes
// beyond them; rarely met unassigned code points inside assigned blocks count as
// printable.
namespace rerev::unicode {

// White space: \t \n \v \f \r, space, U+0085, U+00A0 and the Unicode spaces.
bool isSpace(char32_t r);
// Printable (letters, marks, numbers, punctuation, symbols and U+0020).
bool isPrint(char32_t r);
// Lower and upper case for Latin, Greek and Cyrillic letters; other
// runes map to themselves.
char32_t toLower(char32_t r);
char32_t toUpper(char32_t r);
// A representative of r's simple case-folding orbit: two runes fold to the same
// value exactly when strings.EqualFold treats them as equal.
char32_t fold(char32_t r);

}  // namespace rerev::unicode
