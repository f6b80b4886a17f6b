/*
 * Reads loose JSON without failing: the key readers look a member up through member(), which folds
 * an absent object, a missing key and a null value into one null pointer, and then convert by kind
 * or give a default. Text goes through textForm() and trimming, while numbers held in strings go
 * through scanInt() and scanFloat(), which take a leading number and ignore what follows it.
 * Nothing here keeps state or changes its input, so calls may come in any order.
 */
#include "dif/loose.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace rerev::dif {
namespace {

// The member, or null when the object is absent or lacks it.
const json::Value* member(const Object& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  // The pointer leads into obj, so it holds only while obj lives unchanged; the readers copy or
  // convert the value before they return.
  return &*it;
}

bool isInlineSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// Skips leading white space other than line breaks; false when a line break comes first.
bool skipSpace(std::string_view s, size_t& i) {
  while (i < s.size()) {
    // A line break before the number makes the scanners give 0, so "\n7" reads as 0 while "\t7"
    // reads as 7. At the end of the text the result is true, and the scanners then find no digits.
    if (s[i] == '\n') return false;
    if (!isInlineSpace(s[i])) break;
    ++i;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Cuts out a sign and the digits after it, then converts just that piece: " +42px" gives the token
// "+42", then "42", then 42. "4.9" stops at the point and gives 4.
int64_t scanInt(std::string_view s) {
  size_t i = 0;
  if (!skipSpace(s, i)) return 0;
  size_t start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  // A sign alone, or text that starts with something else, has no digits to convert.
  if (i == digits) return 0;
  std::string_view tok = s.substr(start, i - start);
  if (!tok.empty() && tok[0] == '+') tok.remove_prefix(1);
  // A token that parseInt refuses becomes 0 as well, so a caller cannot tell an unreadable number
  // from a real zero.
  return parseInt(tok).value_or(0);
}

// Walks over sign, digits, fraction and exponent by hand, so that only the leading number reaches
// parseFloat: "1.5e3 ms" is cut to "1.5e3" and gives 1500. Words such as "inf" and "nan" have no
// digits and end as 0.
double scanFloat(std::string_view s) {
  size_t i = 0;
  if (!skipSpace(s, i)) return 0;
  size_t start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t intDigits = 0;
  while (i < s.size() && isDigit(s[i])) {
    ++i;
    ++intDigits;
  }
  size_t fracDigits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) {
      ++i;
      ++fracDigits;
    }
  }
  // Digits on either side of the point are enough: ".5" and "5." pass, "." does not.
  if (intDigits + fracDigits == 0) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) {
      ++i;
      ++expDigits;
    }
    // An exponent mark without digits makes the number unreadable.
    if (expDigits == 0) return 0;
  }
  std::string tok(s.substr(start, i - start));
  if (!tok.empty() && tok[0] == '+') tok.erase(0, 1);
  auto d = parseFloat(tok);
  // The finite test keeps the promise that callers never see an infinity or NaN, even if the
  // conversion yields one.
  if (!d || !std::isfinite(*d)) return 0;
  return *d;
}

}  // namespace

std::string textForm(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::string:
      // Taken directly, because encoding a text as JSON would add quotes and escapes.
      return v.get<std::string>();
    case json::Value::value_t::number_integer:
      return formatInt(v.get<int64_t>());
    case json::Value::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case json::Value::value_t::number_float:
      return formatFloat(v.get<double>());
    case json::Value::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::Value::value_t::null:
      return "";
    default: {
      // Objects and lists arrive here; when they cannot be encoded the result is empty, just as
      // for null.
      auto text = json::encode(v);
      return text ? *text : "";
    }
  }
}

// The kind is tested first because empty() is also false for numbers, texts and filled lists.
bool hasMembers(const json::Value& v) { return v.is_object() && !v.empty(); }

Object nestedMap(const Object& obj, std::string_view key) {
  const json::Value* v = member(obj, key);
  if (v == nullptr) return Object::object();
  if (v->is_object()) return json::deepCopy(*v);
  // Only objects survive the trip through JSON text as objects.
  return Object::object();
}

json::Value arrayMap(const Object& obj, std::string_view key) {
  const json::Value* v = member(obj, key);
  if (v == nullptr || !v->is_array()) return json::Value::array();
  return json::deepCopy(*v);
}

std::string stringMap(const Object& obj, std::string_view key) {
  const json::Value* v = member(obj, key);
  if (v == nullptr) return "";
  return trimSpace(textForm(*v));
}

int64_t intMap(const Object& obj, std::string_view key) {
  const json::Value* v = member(obj, key);
  if (v == nullptr) return 0;
  switch (v->type()) {
    case json::Value::value_t::number_integer:
      return v->get<int64_t>();
    case json::Value::value_t::number_unsigned: {
      uint64_t u = v->get<uint64_t>();
      // A value above the int64 maximum gives 0 instead of wrapping to a negative number.
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(u);
    }
    case json::Value::value_t::number_float: {
      double d = v->get<double>();
      // Not a number, or out of range: nothing sensible to give but 0.
      if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return 0;
      // The bounds above are 2^63, excluded, and -2^63, included. Converting a double outside them
      // would be undefined behaviour. The cast drops the fraction, so 2.9 gives 2 and -2.9 gives
      // -2.
      return static_cast<int64_t>(d);
    }
    case json::Value::value_t::string:
      return scanInt(v->get<std::string>());
    // The text forms of booleans, lists and objects start with a letter or a bracket, so a scan
    // would find no number in them either.
    default:
      return 0;
  }
}

double numberMap(const Object& obj, std::string_view key) {
  const json::Value* v = member(obj, key);
  if (v == nullptr) return 0;
  if (v->is_number()) {
    // Integers are converted too, and those beyond 2^53 may be rounded to the nearest double.
    double d = v->get<double>();
    return std::isfinite(d) ? d : 0;
  }
  if (v->is_string()) return scanFloat(v->get<std::string>());
  return 0;
}

bool boolMap(const Object& obj, std::string_view key) {
  const json::Value* v = member(obj, key);
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (!v->is_string()) return false;
  // The text is compared untrimmed: "TRUE" is true, " true" and "1" are false.
  return equalFold(v->get<std::string>(), "true");
}

json::Value toMapSlice(const json::Value& list) {
  json::Value out = json::Value::array();
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    if (e.is_object()) {
      out.push_back(json::deepCopy(e));
    } else if (e.is_null()) {
      // Nulls keep their place but other kinds vanish, so [{"a":1}, 3, null] becomes [{"a":1},
      // null]. Positions in the result need not match those in the list.
      out.push_back(nullptr);
    }
  }
  return out;
}

// Zero and false have the text forms "0" and "false", so they do not bring in the fallback. The
// fallback itself is returned untrimmed.
std::string stringOr(const json::Value& v, std::string_view fallback) {
  if (v.is_null()) return std::string(fallback);
  std::string t = trimSpace(textForm(v));
  if (t.empty()) return std::string(fallback);
  return t;
}

std::string chooseNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string s = trimSpace(t);
    if (!s.empty()) return s;
  }
  return "";
}

int64_t countNonEmptyMapValues(const Object& obj) {
  if (!obj.is_object()) return 0;
  int64_t n = 0;
  for (const auto& [k, v] : obj.items()) {
    (void)k;
    switch (v.type()) {
      case json::Value::value_t::object:
      case json::Value::value_t::array:
        // Looks one level deep only: {"x":{"y":null}} counts 1, because the inner object has a
        // member.
        if (!v.empty()) ++n;
        break;
      case json::Value::value_t::string:
        if (!isBlank(v.get<std::string>())) ++n;
        break;
      case json::Value::value_t::number_integer:
      case json::Value::value_t::number_unsigned:
      case json::Value::value_t::number_float:
      case json::Value::value_t::boolean:
        // Zero and false count as values, so {"a":0,"b":" ","c":[]} gives 1.
        ++n;
        break;
      default:
        break;
    }
  }
  return n;
}

std::string safeClientId(const Object& agentSession, const Object& room) {
  std::string client = stringMap(agentSession, "clientId");
  std::string roomKey = stringMap(room, "roomKey");
  // The two strings are named locals so that the views in the list stay valid during the call. The
  // literal at the end keeps the result from being empty.
  return chooseNonEmpty({client, roomKey, "zenk"});
}

}  // namespace rerev::dif
