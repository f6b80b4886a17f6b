#pragma once
// The program's one JSON layer. Values are nlohmann::json (objects keep their keys in
// byte order, the order maps are written in); texts are read by RapidJSON's iterative
// SAX reader and written in the wire's text forms (json_writer.h).
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace rerev::json {

using Value = nlohmann::json;

// Nesting deeper than this is a parse error.
inline constexpr int kMaxDepth = 10000;

// Parses exactly one JSON value (white space around it allowed). Invalid UTF-8 inside
// strings, and each lone surrogate escape, becomes U+FFFD. A number beyond the float64
// range fails. Errors have kind kJsonSyntax; empty input gives "empty JSON text".
Result<Value> parse(std::string_view text);

// Whether a JSON text holds a lone surrogate escape ("\ud800" without its low half, or a
// low half alone), which parse() reads as U+FFFD. Escapes are told apart as the reader
// tells them ("\\ud800" is none); the text is not otherwise checked.
bool holdsLoneSurrogateEscape(std::string_view text);

// parse(), except that a number no float64 holds (an integer beyond 64 bits, a decimal
// with more digits than a double keeps) stays its own text, as a literal number.
Result<Value> parseKeepingDigits(std::string_view text);

// A literal number: a binary value of subtype kLiteralNumberSubtype whose bytes are the
// number's text. The writer writes the text as it stands.
inline constexpr std::uint8_t kLiteralNumberSubtype = 0x6e;
Value literalNumber(std::string_view text);
// The text of a literal number; false for any other value.
bool literalNumberText(const Value& v, std::string_view& text);

// The byte span of one top-level member's value inside an object text.
struct MemberSpan {
  bool present = false;
  size_t offset = 0;
  size_t length = 0;
  std::string_view of(std::string_view text) const { return present ? text.substr(offset, length) : std::string_view(); }
};

// What a scan saw of one member of the spanned value (json::ScanOptions::noteKey), as a
// value tree of that value would hold it: the key matched exactly once unescaped,
// the last repeat counting.
struct NotedMember {
  // The spanned value was read token by token, so that every one of its top-level
  // keys was compared and `text` is the whole answer. False when the text had no
  // spanned member, or when a sink took that value's members from the text itself.
  bool seen = false;
  // The member's text when the value is an object whose last such member is a text.
  std::optional<std::string> text;
};

// parse(), also reporting the span of the top-level member `key` (matched exactly, else
// without regard to letter case; the last matching member wins).
Result<Value> parseWithSpan(std::string_view text, std::string_view key, MemberSpan* span);

// An already-encoded compact JSON text, written verbatim where it appears (empty text,
// a member never set, is written as null).
struct RawJson {
  std::string text;
};

// Writing in the wire's text forms. Fails (never throws) on NaN or infinite numbers.
Result<std::string> encode(const Value& v);
Result<std::string> encodeIndent(const Value& v);  // two-space indentation, one member or element per line

// Appends `s` as a JSON string with the wire's escapes: < > & as \u003c \u003e \u0026,
// U+2028/U+2029 escaped, invalid UTF-8 as \ufffd, \n \r \t \" \\ short, other control
// bytes as \u00xx.
void appendQuoted(std::string& out, std::string_view s);
// The number of bytes appendQuoted appends for `s`, quotes included, without writing them.
size_t quotedSize(std::string_view s);
// Appends a float64 in its shortest round-trip form (json_writer.h); false (nothing appended) for NaN and infinities.
bool appendFloat(std::string& out, double d);

// "null", "bool", "number", "string", "array" or "object": the kind of a value, as the
// decoder's messages name it.
const char* kindName(const Value& v);

// A copy of `v` made without native recursion. Copying a Value with its copy
// constructor recurses once per nesting level, which deep inputs (up to kMaxDepth)
// turn into a stack overflow; use this wherever a decoded value is copied.
Value deepCopy(const Value& v);

// Values a store keeps come back inside answers, which add levels of their own: a store
// keeps values nested at most this deep, so that every answer stays readable within
// kMaxDepth.
inline constexpr int kMaxStoredDepth = kMaxDepth - 64;

// The nesting depth of `v` (0 for a scalar, 1 for an array or object of scalars),
// without native recursion.
int nestingDepth(const Value& v);

// Fails when `v` is nested deeper than kMaxStoredDepth.
Status checkStoredDepth(const Value& v);
// The same for a list of values stored as one JSON list.
Status checkStoredDepth(const std::vector<Value>& list);
// The same for a value of nesting depth `depth`, known without the value.
Status checkStoredNesting(int depth);

// Every number inside `v` turned into a float64, as free JSON (no record) holds numbers.
void numbersToFloat(Value& v);

}  // namespace rerev::json
