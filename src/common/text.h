#pragma once
// Text helpers: case folding, quoting, number parsing and formatting, as the wire's
// text forms spell them.
#include <cstdint>
#include <optional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace rerev {

// strings.TrimSpace: Unicode white space (ASCII blanks, U+0085, U+00A0 and the
// other Unicode space characters) removed at both ends.
std::string trimSpace(std::string_view s);
bool isBlank(std::string_view s);  // trimSpace(s).empty()
// The first value that is not blank, trimmed; "" when every one is blank.
std::string firstNonEmptyValue(std::initializer_list<std::string_view> values);
// Each value trimmed; blank values and repeats dropped, the first occurrence kept in
// input order (the path and name lists a caller hands in: stash paths, conflict files).
std::vector<std::string> uniqueTrimmed(const std::vector<std::string>& values);
std::string toLower(std::string_view s);   // ASCII letters and the Unicode letters unicode.h folds
std::string toUpper(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);  // strings.EqualFold
bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view sub);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::vector<std::string> split(std::string_view s, std::string_view sep);          // strings.Split
std::vector<std::string> splitN(std::string_view s, std::string_view sep, int n);  // strings.SplitN
std::vector<std::string> fields(std::string_view s);                               // strings.Fields
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// %q of a string: double-quoted, \u/\U for non-printables, \x for invalid bytes.
std::string quote(std::string_view s);
// fmt's %v of numbers and booleans.
std::string formatInt(int64_t v);
std::string formatFloat(double v);  // %v of a float64 ('g' with shortest repr, exponent with at least two digits)
std::string formatBool(bool v);

// Number parsing (base prefixes and underscores between digits allowed); nullopt on any error, never throws.
std::optional<int64_t> parseInt(std::string_view s);
std::optional<double> parseFloat(std::string_view s);
std::optional<bool> parseBool(std::string_view s);  // 1 t T TRUE true True, 0 f F FALSE false False

// Checked int64 arithmetic: nullopt on overflow.
std::optional<int64_t> addInt64(int64_t a, int64_t b);
std::optional<int64_t> subInt64(int64_t a, int64_t b);
std::optional<int64_t> mulInt64(int64_t a, int64_t b);
// Saturating forms.
int64_t saturatingAdd(int64_t a, int64_t b);
int64_t saturatingSub(int64_t a, int64_t b);

// Valid UTF-8, invalid sequences replaced by U+FFFD (one per invalid byte).
bool isValidUtf8(std::string_view s);
std::string toValidUtf8(std::string_view s);

// A workspace-relative path trimmed, backslashes made "/", one leading "./", one
// leading "/" and one trailing "/" removed.
std::string normalizeZenkPath(std::string_view p);

}  // namespace rerev
