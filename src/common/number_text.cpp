/*
 * Compares numbers by decimal value without rounding. decimalKey scans sign, digits, fraction and
 * exponent in one pass, and needsOwnText compares a text's key with the key of its double's
 * shortest form.
 */
#include "common/number_text.h"

#include <cmath>
#include <cstdint>

#include "common/json.h"

namespace rerev {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The digits of [i, end) while they are digits or "_" between digits; "_" is left out.
size_t readDigits(std::string_view s, size_t i, std::string& digits) {
  while (i < s.size()) {
    if (isDigit(s[i])) {
      digits.push_back(s[i++]);
    } else if (s[i] == '_' && i > 0 && isDigit(s[i - 1]) && i + 1 < s.size() && isDigit(s[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  return i;
}

}  // namespace

std::string decimalKey(std::string_view s) {
  // No decimal key starts with "?", so needsOwnText can recognise these texts by it.
  auto own = [&] { return "?" + std::string(s); };
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  std::string digits;
  size_t before = i;
  i = readDigits(s, i, digits);
  size_t intDigits = digits.size();
  bool any = i > before;
  if (i < s.size() && s[i] == '.') {
    size_t f = ++i;
    i = readDigits(s, i, digits);
    any = any || i > f;
  }
  if (!any) return own();
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) expNegative = s[i++] == '-';
    std::string expDigits;
    size_t e = i;
    i = readDigits(s, i, expDigits);
    if (i == e) return own();
    for (char c : expDigits) {
      // Checked before multiplying, so the exponent cannot overflow and keeps headroom for the
      // digit-count adjustments below.
      if (exponent > (INT64_MAX / 4) / 10) return own();  // beyond any number a text means
      exponent = exponent * 10 + (c - '0');
    }
    if (expNegative) exponent = -exponent;
  }
  if (i != s.size()) return own();
  // The digits now count as one integer, so each fraction digit lowers the exponent: "-12.0e3"
  // holds 120 with exponent 2.
  exponent -= static_cast<int64_t>(digits.size() - intDigits);
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return negative ? "-0" : "0";
  size_t last = digits.find_last_not_of('0');
  // Each trailing zero dropped from the key raises the exponent again: 120 with exponent 2 becomes
  // "-12e3".
  exponent += static_cast<int64_t>(digits.size() - 1 - last);
  std::string key = negative ? "-" : "";
  key.append(digits, first, last - first + 1);
  key += 'e';
  key += std::to_string(exponent);
  return key;
}

bool needsOwnText(double d, std::string_view number) {
  std::string key = decimalKey(number);
  if (key.starts_with('?')) return false;
  // A text such as "1e999" has a decimal key, but infinity has no digits to compare.
  if (!std::isfinite(d)) return true;
  std::string shortest;
  json::appendFloat(shortest, d);
  return decimalKey(shortest) != key;
}

}  // namespace rerev
