/*
 * Trims, splits, folds, quotes and converts text, reading it as UTF-8 in which an invalid byte is
 * one more step and not an error. The rune loops advance by the width utf8::decode reports, so
 * they rely on it being at least one. Parsers and checked arithmetic give an empty optional for
 * malformed or out-of-range input, whereas the saturating forms clamp. Number parsing must consume
 * the whole text and trims nothing first. No state is kept between calls apart from one cached
 * locale.
 */
#include "common/text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <unordered_set>

#include "common/unicode.h"
#include "common/utf8.h"

namespace rerev {
namespace {

bool isAscii(std::string_view s) {
  // The unsigned type matters: where plain char is signed, bytes from 0x80 up would compare as
  // negative and pass as ASCII.
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// strings.Map with a rune mapping: invalid bytes come out as U+FFFD.
template <class F>
std::string mapRunes(std::string_view s, F f) {
  std::string out;
  // Only a first guess: an invalid byte turns into the three bytes of U+FFFD, so the result can
  // outgrow the input.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = utf8::decode(s, i, w);
    utf8::append(out, f(r));
    i += w;
  }
  return out;
}

size_t countRunes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t w;
    utf8::decode(s, i, w);
    i += w;
  }
  return n;
}

// strings.Count.
size_t count(std::string_view s, std::string_view sep) {
  // An empty separator matches before each rune and at the end, so "ab" counts 3. Otherwise
  // matches do not overlap: "aa" is found once in "aaa".
  if (sep.empty()) return countRunes(s) + 1;
  size_t n = 0;
  for (size_t pos = s.find(sep); pos != std::string_view::npos; pos = s.find(sep, pos + sep.size())) ++n;
  return n;
}

std::vector<std::string> explode(std::string_view s, int n) {
  int l = static_cast<int>(countRunes(s));
  // The limit is capped at the rune count, so an empty text gives an empty list. "abc" with n = 2
  // gives "a" and "bc", the last piece keeping whatever is left.
  if (n < 0 || n > l) n = l;
  std::vector<std::string> out;
  out.reserve(n);
  for (int i = 0; i < n - 1; ++i) {
    size_t w;
    utf8::decode(s, 0, w);
    out.emplace_back(s.substr(0, w));
    s.remove_prefix(w);
  }
  if (n > 0) out.emplace_back(s);
  return out;
}

// strings.genSplit without separator saving.
std::vector<std::string> genSplit(std::string_view s, std::string_view sep, int n) {
  if (n == 0) return {};
  if (sep.empty()) return explode(s, n);
  if (n < 0) n = static_cast<int>(std::min<size_t>(count(s, sep) + 1, INT32_MAX));
  std::vector<std::string> out;
  // Stops one short of n because the rest is appended whole: "a,b,c" with n = 2 gives "a" and
  // "b,c". An empty text with a non-empty separator gives one empty piece.
  while (static_cast<int>(out.size()) < n - 1) {
    size_t m = s.find(sep);
    if (m == std::string_view::npos) break;
    out.emplace_back(s.substr(0, m));
    s.remove_prefix(m + sep.size());
  }
  out.emplace_back(s);
  return out;
}

void appendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Highest digit first with leading zeros kept: 0x1f with 4 digits shifts by 12, 8, 4 and 0 and
  // gives 001f.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

// Underscores only between digits, or between a base
// prefix and a digit.
bool underscoreOk(std::string_view s) {
  // saw holds the class of the last character: '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else and '^' at the start. So 1_000 and 0x_1 pass, whereas _1,
  // 1__0 and 1_.5 fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Length of the common prefix of s and the lowercase word, ignoring ASCII case.
size_t prefixIgnoreCase(std::string_view s, std::string_view word) {
  size_t n = 0;
  while (n < s.size() && n < word.size() && static_cast<char>(s[n] | 0x20) == word[n]) ++n;
  return n;
}

// The float syntax: a decimal mantissa with an optional e exponent, or a 0x hex
// mantissa with a mandatory p exponent; underscores already checked. Returns
// whether the whole text is one number and whether it is hexadecimal.
bool floatSyntax(std::string_view s, bool& hex) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  hex = false;
  // Needs a character after the x. A bare 0x stays decimal, the digit loop stops at the x, and the
  // final length check rejects it.
  if (i + 2 < s.size() && s[i] == '0' && (s[i + 1] | 0x20) == 'x') {
    hex = true;
    i += 2;
  }
  auto isDigit = [&](char c) {
    if (c >= '0' && c <= '9') return true;
    char l = static_cast<char>(c | 0x20);
    return hex && l >= 'a' && l <= 'f';
  };
  bool digits = false, dot = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') continue;
    if (c == '.') {
      if (dot) return false;
      dot = true;
      continue;
    }
    if (!isDigit(c)) break;
    digits = true;
  }
  if (!digits) return false;
  // In hex, e is a digit, so the exponent letter is p: 0x1p4 is accepted, 0x1e5 is not.
  char expChar = hex ? 'p' : 'e';
  if (i < s.size() && (s[i] | 0x20) == expChar) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool expDigits = false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] != '_') expDigits = true;
    }
    if (!expDigits) return false;
  } else if (hex) {
    return false;
  }
  return i == s.size();
}

// strtod reads the decimal point of the process locale; this fixed C locale keeps 1.5 readable
// whatever setlocale has chosen. It is created on first use and kept for good.
locale_t cLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::string trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t w;
    char32_t r = utf8::decode(s, start, w);
    if (!unicode::isSpace(r)) break;
    start += w;
  }
  // The back pass never goes below start; an all-space text leaves start equal to the end and
  // gives an empty string.
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune.
    size_t b = end - 1;
    while (b > start && end - b < 4 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    size_t w;
    char32_t r = utf8::decode(s, b, w);
    if (b + w != end) {
      // The last byte is not the end of a valid rune: it is an invalid byte.
      break;
    }
    if (!unicode::isSpace(r)) break;
    end = b;
  }
  return std::string(s.substr(start, end - start));
}

bool isBlank(std::string_view s) {
  // Blank when every rune is a space (an invalid byte is not); nothing is copied.
  for (size_t i = 0; i < s.size();) {
    size_t w;
    if (!unicode::isSpace(utf8::decode(s, i, w))) return false;
    i += w;
  }
  return true;
}

// Returns the trimmed form of the first value that is not blank, not the value as given.
std::string firstNonEmptyValue(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    std::string t = trimSpace(v);
    if (!t.empty()) return t;
  }
  return "";
}

std::string toLower(std::string_view s) {
  // Pure ASCII takes a byte loop; one byte from 0x80 up sends the whole text through mapRunes,
  // which also replaces invalid bytes with U+FFFD.
  if (isAscii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  }
  return mapRunes(s, unicode::toLower);
}

std::string toUpper(std::string_view s) {
  if (isAscii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return out;
  }
  return mapRunes(s, unicode::toUpper);
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t wa, wb;
    char32_t ra = utf8::decode(a, i, wa);
    char32_t rb = utf8::decode(b, j, wb);
    i += wa;
    j += wb;
    if (ra == rb) continue;
    if (unicode::fold(ra) != unicode::fold(rb)) return false;
  }
  // Both must be used up: "ab" against "abc" leaves the loop at 2 and 2 and fails here. Byte
  // lengths are not compared up front because letters that fold together may differ in width.
  return i == a.size() && j == b.size();
}

bool hasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool hasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) { return genSplit(s, sep, -1); }

std::vector<std::string> splitN(std::string_view s, std::string_view sep, int n) { return genSplit(s, sep, n); }

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  // start is npos between fields and otherwise the first byte of the open field, so runs of spaces
  // yield no empty pieces and a field reaching the end is added after the loop.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t w;
    char32_t r = utf8::decode(s, i, w);
    bool space = unicode::isSpace(r);
    if (space && start != std::string_view::npos) {
      out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += w;
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> uniqueTrimmed(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  out.reserve(values.size());
  for (const auto& value : values) {
    std::string trimmed = trimSpace(value);
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from == to) return std::string(s);
  size_t n = count(s, from);
  if (n == 0) return std::string(s);
  std::string out;
  out.reserve(s.size() + n * to.size());
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t j = start;
    // An empty from inserts to before each rune and at the end. The first pass copies nothing and
    // each later one copies one rune, so "ab" with "-" becomes "-a-b-".
    if (from.empty()) {
      if (i > 0) {
        size_t w;
        utf8::decode(s, start, w);
        j += w;
      }
    } else {
      // Cannot be npos, since n counted these same left-to-right matches.
      j = s.find(from, start);
    }
    out.append(s.substr(start, j - start));
    out.append(to);
    start = j + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = utf8::decode(s, i, w);
    // The width tells an invalid byte from a real U+FFFD, which takes three bytes; the byte 0xFF
    // comes out as \xff and so keeps its value.
    if (r == utf8::kRuneError && w == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += w;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (unicode::isPrint(r)) {
      out.append(s.substr(i, w));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    i += w;
  }
  out.push_back('"');
  return out;
}

std::string formatInt(int64_t v) { return std::to_string(v); }

std::string formatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e±XX.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  // from_chars does not take a leading plus sign, so it is stepped over; a minus is left for it to
  // read.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (digits == "0") exp = 0;
  const int nd = static_cast<int>(digits.size());
  std::string out;
  if (neg) out.push_back('-');
  // %v of a float64 is 'g' with the shortest digits: exponent form when the
  // exponent is below -4 or at least 6 (the shortest-precision threshold).
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  // Three layouts follow from dp: 0.05 has digits 5 and dp -1, giving "0." then one zero then 5;
  // 1500 has digits 15 and dp 4, gaining two zeros; 12.5 has digits 125 and dp 2, split after 12.
  const int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out.append(digits, 0, dp);
    out.push_back('.');
    out.append(digits, dp);
  }
  return out;
}

std::string formatBool(bool v) { return v ? "true" : "false"; }

std::optional<int64_t> parseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t un = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(un, 10u, &un) || __builtin_add_overflow(un, static_cast<unsigned>(c - '0'), &un)) {
      return std::nullopt;
    }
  }
  // The magnitude 2^63 is valid only with a minus sign. Negating while still unsigned reaches
  // INT64_MIN without signed overflow.
  constexpr uint64_t kCutoff = uint64_t(1) << 63;
  if (!neg && un >= kCutoff) return std::nullopt;
  if (neg && un > kCutoff) return std::nullopt;
  return neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
}

std::optional<double> parseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Infinity and NaN words, any letter case; only infinity takes a sign.
  {
    std::string_view rest = s;
    double sign = 1;
    bool signed_ = false;
    if (rest[0] == '+' || rest[0] == '-') {
      sign = rest[0] == '-' ? -1 : 1;
      signed_ = true;
      rest.remove_prefix(1);
    }
    if (rest.empty()) return std::nullopt;
    if ((rest[0] | 0x20) == 'i') {
      size_t n = prefixIgnoreCase(rest, "infinity");
      // A partial word counts as inf only: infin matches 5 letters, becomes 3, differs from the
      // length and is rejected, while inf and infinity pass.
      if (n > 3 && n < 8) n = 3;
      if ((n == 3 || n == 8) && n == rest.size()) return sign * HUGE_VAL;
      return std::nullopt;
    }
    // A signed nan falls through and is rejected by floatSyntax for having no digits.
    if (!signed_ && (rest[0] | 0x20) == 'n') {
      if (rest.size() == 3 && prefixIgnoreCase(rest, "nan") == 3) return std::nan("");
      return std::nullopt;
    }
  }
  bool hex = false;
  if (!floatSyntax(s, hex)) return std::nullopt;
  std::string clean;
  clean.reserve(s.size());
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
    } else {
      clean.push_back(c);
    }
  }
  // Checked on s, since clean has lost the underscores; strtod_l must get clean because it would
  // stop at one.
  if (underscores && !underscoreOk(s)) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double v = strtod_l(clean.c_str(), &end, cLocale());
  if (end != clean.c_str() + clean.size()) return std::nullopt;
  // Overflow is an error; underflow gives the nearest value (zero or subnormal).
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

// Just these spellings count; tRUE, yes or a padded value gives nullopt.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

std::optional<int64_t> addInt64(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<int64_t> subInt64(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<int64_t> mulInt64(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // Addition overflows only when both signs agree, so the sign of b names the limit.
  return b > 0 ? INT64_MAX : INT64_MIN;
}

int64_t saturatingSub(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  // Subtraction overflows only when the signs differ, zero counting as positive: 0 - INT64_MIN has
  // b below zero and gives INT64_MAX.
  return b < 0 ? INT64_MAX : INT64_MIN;
}

bool isValidUtf8(std::string_view s) { return utf8::isValid(s); }

std::string toValidUtf8(std::string_view s) { return utf8::replaceInvalid(s); }

std::string normalizeZenkPath(std::string_view p) {
  std::string s = replaceAll(trimSpace(p), "\\", "/");
  if (s.starts_with("./")) s.erase(0, 2);
  if (s.starts_with("/")) s.erase(0, 1);
  if (s.ends_with("/")) s.pop_back();
  return s;
}

}  // namespace rerev
