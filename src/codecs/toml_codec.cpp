// TOML through toml++: integers stay 64-bit, floats doubles, and dates, times and
// date-times keep their kind as binary values of the generic tree. What toml++ would
// write wrongly (keys holding control characters or quotes, floats with more digits
// than they need, numbers kept as their own text) is written here, and text its parser
// cannot read safely is refused before it is parsed.
#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/json_writer.h"
#include "common/number_text.h"
#include "common/propagate.h"
#include "common/utf8.h"
#include "codecs/tree_codecs.h"

namespace rerev::codecs {
namespace {

template <class T>
json::Value timeValue(TomlTimeKind kind, const T& t) {
  std::ostringstream os;
  os << t;
  std::string s = os.str();
  return json::Value::binary(std::vector<uint8_t>(s.begin(), s.end()), static_cast<uint8_t>(kind));
}

// Where each line of a TOML text starts, to find a value's text from the reader's
// line and column (columns count code points).
class TomlSource {
 public:
  explicit TomlSource(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') starts_.push_back(i + 1);
    }
  }

  // The float literal that starts at the node's position.
  std::string_view floatText(const toml::node& n) const {
    const auto& at = n.source().begin;
    if (at.line == 0 || at.line > starts_.size() || at.column == 0) return {};
    size_t i = starts_[at.line - 1];
    for (size_t col = 1; col < at.column && i < text_.size() && text_[i] != '\n'; ++col) {
      ++i;
      while (i < text_.size() && (static_cast<unsigned char>(text_[i]) & 0xC0) == 0x80) ++i;
    }
    size_t end = i;
    while (end < text_.size()) {
      char c = text_[end];
      bool part = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == '_' || c == 'e' || c == 'E';
      if (!part) break;
      ++end;
    }
    return text_.substr(i, end - i);
  }

 private:
  std::string_view text_;
  std::vector<size_t> starts_;
};

Result<json::Value> fromNode(const toml::node& n, int depth, const TomlSource& source) {
  if (depth > 512) return fail("toml: document nests too deep", ErrorKind::kReaderLimit);
  if (auto t = n.as_table()) {
    json::Value out = json::Value::object();
    for (const auto& [k, child] : *t) {
      REREV_ASSIGN_OR_RETURN(auto v, fromNode(child, depth + 1, source));
      out[std::string(k.str())] = std::move(v);
    }
    return out;
  }
  if (auto a = n.as_array()) {
    json::Value out = json::Value::array();
    for (const auto& child : *a) {
      REREV_ASSIGN_OR_RETURN(auto v, fromNode(child, depth + 1, source));
      out.push_back(std::move(v));
    }
    return out;
  }
  if (auto s = n.as_string()) return json::Value(s->get());
  if (auto i = n.as_integer()) return json::Value(static_cast<int64_t>(i->get()));
  if (auto f = n.as_floating_point()) {
    // A float with more digits than a double holds keeps its own text.
    std::string_view text = source.floatText(n);
    if (std::isfinite(f->get()) && !text.empty() && needsOwnText(f->get(), text)) return json::literalNumber(text);
    return json::Value(f->get());
  }
  if (auto b = n.as_boolean()) return json::Value(b->get());
  if (auto d = n.as_date()) return timeValue(TomlTimeKind::kDate, d->get());
  if (auto t = n.as_time()) return timeValue(TomlTimeKind::kTime, t->get());
  if (auto dt = n.as_date_time()) {
    return timeValue(dt->get().is_local() ? TomlTimeKind::kLocalDateTime : TomlTimeKind::kOffsetDateTime, dt->get());
  }
  return fail("toml: unsupported value");
}

// What toml++ would not write as it must be written stands in its output as a text (a
// value) or a quoted key: a mark, an index and the mark again, the mark a private-use
// character that no text or key of the document holds. The writer's quoted forms of
// these are then replaced by the texts they stand for: numbers kept as their own text,
// floats in their shortest form that reads back, the lowest integer, keys toml++ would
// leave bare or quote without escapes, and texts its multi-line forms would change. A key written so sorts after the other keys of its table.
struct TomlLiterals {
  std::string mark;
  std::vector<std::string> texts;

  std::string standIn(std::string text) {
    std::string s = mark + std::to_string(texts.size()) + mark;
    texts.push_back(std::move(text));
    return s;
  }
};

// Keys with a control character or a single quote: toml++ writes some of them bare, and
// some as literal keys holding a raw line break.
bool keyNeedsOwnQuotes(std::string_view key) {
  for (char c : key) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || c == '\'') return true;
  }
  return false;
}

// Texts toml++ would write as multi-line strings that read back otherwise: one that
// starts with a line break (a reader drops a line break right after the opening quotes),
// and one holding ''' (which ends the literal form it picks).
bool textNeedsOwnQuotes(std::string_view text) {
  return text.starts_with('\n') ||
         (text.find('\n') != std::string_view::npos && text.find("'''") != std::string_view::npos);
}

// `key` as a one-line basic string: ", \ and the control characters escaped, and NEL,
// LS and PS, which some readers take for line breaks.
std::string quotedTomlText(std::string_view key) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (size_t i = 0, width = 1; i < key.size(); i += width) {
    width = 1;
    char32_t c = utf8::decode(key, i, width);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(c >> shift) & 0xF];
    } else {
      out.append(key.substr(i, width));
    }
  }
  out += '"';
  return out;
}

// A float as TOML writes it: its shortest round-trip form, with ".0" where that form
// has neither a point nor an exponent; nan, inf and -inf. (toml++ takes the logarithm of
// a float to measure an array's width, which no integer holds for the last three.)
std::string tomlFloatText(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string f;
  json::appendFloat(f, d);
  if (f.find_first_of(".eE") == std::string::npos) f += ".0";
  return f;
}

// The first of U+E000..U+E0FF that no text or key of `v` holds; empty when nothing of
// `v` needs a stand-in, or when every one of them is taken.
std::string tomlMarkFor(const json::Value& v) {
  bool literal = false;
  std::vector<bool> taken(256, false);
  auto note = [&](std::string_view s) {
    for (size_t i = 0; i + 2 < s.size(); ++i) {
      auto b0 = static_cast<unsigned char>(s[i]), b1 = static_cast<unsigned char>(s[i + 1]);
      if (b0 == 0xEE && b1 >= 0x80 && b1 <= 0x83) taken[(b1 - 0x80) * 64 + (static_cast<unsigned char>(s[i + 2]) & 0x3F)] = true;
    }
  };
  std::vector<const json::Value*> todo{&v};
  while (!todo.empty()) {
    const json::Value* x = todo.back();
    todo.pop_back();
    std::string_view text;
    if (x->is_string()) {
      note(x->get_ref<const std::string&>());
      literal = literal || textNeedsOwnQuotes(x->get_ref<const std::string&>());
    } else if (json::literalNumberText(*x, text)) {
      literal = true;
    } else if (x->is_number_float() ||
               (x->is_number_integer() && !x->is_number_unsigned() && x->get<int64_t>() == INT64_MIN)) {
      literal = true;
    } else if (x->is_object()) {
      for (auto it = x->begin(); it != x->end(); ++it) {
        note(it.key());
        literal = literal || keyNeedsOwnQuotes(it.key());
        todo.push_back(&it.value());
      }
    } else if (x->is_array()) {
      for (const auto& e : *x) todo.push_back(&e);
    }
  }
  if (!literal) return {};
  for (int c = 0; c < 256; ++c) {
    if (!taken[static_cast<size_t>(c)]) {
      return std::string{static_cast<char>(0xEE), static_cast<char>(0x80 + c / 64), static_cast<char>(0x80 + c % 64)};
    }
  }
  return {};
}

Result<bool> insertInto(toml::table& table, const std::string& key, const json::Value& v, int depth,
                        TomlLiterals& literals);
Result<bool> pushInto(toml::array& array, const json::Value& v, int depth, TomlLiterals& literals);

Status refuseWhatTheParserCannotRead(std::string_view text);

// A date or time read back from its TOML text.
Result<bool> timeNode(const json::Value& v, std::optional<toml::date>& d, std::optional<toml::time>& t,
                      std::optional<toml::date_time>& dt) {
  const auto& b = v.get_binary();
  std::string text(b.begin(), b.end());
  std::string line = "v = " + text;
  REREV_RETURN_IF_ERROR(refuseWhatTheParserCannotRead(line));
  try {
    auto doc = toml::parse(line);
    const toml::node* n = doc.get("v");
    if (n == nullptr) return fail("toml: cannot write " + text);
    if (auto x = n->as_date()) d = x->get();
    else if (auto y = n->as_time()) t = y->get();
    else if (auto z = n->as_date_time()) dt = z->get();
    else return fail("toml: cannot write " + text);
  } catch (const toml::parse_error& e) {
    return fail(std::string("toml: ") + std::string(e.description()));
  }
  return true;
}

template <class Sink>
Result<bool> put(Sink&& sink, const json::Value& v, int depth, TomlLiterals& literals) {
  if (depth > 512) return fail("toml: document nests too deep");
  switch (v.type()) {
    case json::Value::value_t::null:
      return fail("toml: a null value cannot be written");
    case json::Value::value_t::boolean:
      sink(toml::value<bool>(v.get<bool>()));
      return true;
    case json::Value::value_t::number_integer: {
      int64_t i = v.get<int64_t>();
      if (i == INT64_MIN) {
        // toml++ negates an integer to measure an array's width, which the lowest one overflows.
        if (literals.mark.empty()) return fail("toml: cannot write the number " + std::to_string(i));
        sink(toml::value<std::string>(literals.standIn(std::to_string(i))));
        return true;
      }
      sink(toml::value<int64_t>(i));
      return true;
    }
    case json::Value::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) return fail("toml: integer " + std::to_string(u) + " is out of range");
      sink(toml::value<int64_t>(static_cast<int64_t>(u)));
      return true;
    }
    case json::Value::value_t::number_float: {
      double d = v.get<double>();
      if (literals.mark.empty()) return fail("toml: cannot write the number " + tomlFloatText(d));
      sink(toml::value<std::string>(literals.standIn(tomlFloatText(d))));
      return true;
    }
    case json::Value::value_t::string: {
      const auto& text = v.get_ref<const std::string&>();
      if (textNeedsOwnQuotes(text)) {
        if (literals.mark.empty()) return fail("toml: cannot write the text " + quotedTomlText(text));
        sink(toml::value<std::string>(literals.standIn(quotedTomlText(text))));
        return true;
      }
      sink(toml::value<std::string>(text));
      return true;
    }
    case json::Value::value_t::binary: {
      std::string_view number;
      if (json::literalNumberText(v, number)) {
        if (literals.mark.empty()) return fail("toml: cannot write the number " + std::string(number));
        sink(toml::value<std::string>(literals.standIn(std::string(number))));
        return true;
      }
      std::optional<toml::date> d;
      std::optional<toml::time> t;
      std::optional<toml::date_time> dt;
      REREV_RETURN_IF_ERROR(timeNode(v, d, t, dt));
      if (d) sink(toml::value<toml::date>(*d));
      if (t) sink(toml::value<toml::time>(*t));
      if (dt) sink(toml::value<toml::date_time>(*dt));
      return true;
    }
    case json::Value::value_t::object: {
      toml::table table;
      for (auto it = v.begin(); it != v.end(); ++it) {
        REREV_RETURN_IF_ERROR(insertInto(table, it.key(), it.value(), depth + 1, literals));
      }
      sink(std::move(table));
      return true;
    }
    case json::Value::value_t::array: {
      toml::array array;
      for (const auto& item : v) {
        REREV_RETURN_IF_ERROR(pushInto(array, item, depth + 1, literals));
      }
      sink(std::move(array));
      return true;
    }
    default:
      return fail("toml: unsupported value");
  }
}

Result<bool> insertInto(toml::table& table, const std::string& key, const json::Value& v, int depth,
                        TomlLiterals& literals) {
  if (keyNeedsOwnQuotes(key)) {
    if (literals.mark.empty()) return fail("toml: cannot write the key " + quotedTomlText(key));
    std::string standIn = literals.standIn(quotedTomlText(key));
    return put([&](auto&& node) { table.insert_or_assign(standIn, std::forward<decltype(node)>(node)); }, v, depth,
               literals);
  }
  return put([&](auto&& node) { table.insert_or_assign(key, std::forward<decltype(node)>(node)); }, v, depth,
             literals);
}

Result<bool> pushInto(toml::array& array, const json::Value& v, int depth, TomlLiterals& literals) {
  return put([&](auto&& node) { array.push_back(std::forward<decltype(node)>(node)); }, v, depth, literals);
}

// The written text with each stand-in, quotes and all, replaced by the text it stands for.
Result<std::string> withLiteralNumbers(const std::string& out, const TomlLiterals& literals) {
  if (literals.texts.empty()) return out;
  const std::string& mark = literals.mark;
  const Error lost("toml: cannot write the keys and numbers written apart");
  std::string result;
  result.reserve(out.size());
  // A key may be written more than once (in the header of each table below it).
  std::vector<bool> written(literals.texts.size(), false);
  size_t i = 0;
  for (;;) {
    size_t at = out.find(mark, i);
    if (at == std::string::npos) break;
    size_t close = out.find(mark, at + mark.size());
    std::string_view digits =
        close == std::string::npos ? std::string_view() : std::string_view(out).substr(at + mark.size(), close - at - mark.size());
    size_t index = 0;
    bool ok = !digits.empty() && digits.size() < 10 && at > 0 && close + mark.size() < out.size() &&
              out[close + mark.size()] == out[at - 1] && (out[at - 1] == '\'' || out[at - 1] == '"');
    for (char c : digits) {
      ok = ok && c >= '0' && c <= '9';
      index = index * 10 + static_cast<size_t>(c - '0');
    }
    if (!ok || index >= literals.texts.size()) return fail(lost);
    result.append(out, i, at - 1 - i);
    result.append(literals.texts[index]);
    written[index] = true;
    i = close + mark.size() + 1;
  }
  if (std::find(written.begin(), written.end(), false) != written.end()) return fail(lost);
  result.append(out, i, std::string::npos);
  return result;
}

// A '#' outside every string starts a comment. Strings are basic ("...", with escapes),
// literal ('...') and their multi-line forms; the text has already been read as TOML,
// so the walk need not check anything else.
bool holdsComment(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '#') return true;
    if (c != '"' && c != '\'') {
      ++i;
      continue;
    }
    bool multi = text.substr(i, 3) == std::string_view(c == '"' ? "\"\"\"" : "\'\'\'");
    i += multi ? 3 : 1;
    while (i < n) {
      if (c == '"' && text[i] == '\\') {
        i += 2;
        continue;
      }
      if (text[i] == c && (!multi || text.substr(i, 3) == std::string_view(c == '"' ? "\"\"\"" : "\'\'\'"))) {
        // A multi-line string may end in up to two more quotes of its kind.
        i += multi ? 3 : 1;
        while (multi && i < n && text[i] == c) ++i;
        break;
      }
      if (!multi && text[i] == '\n') break;
      ++i;
    }
  }
  return false;
}

// toml++ asks whether a character is a blank with a function whose tables leave most
// characters that are not ASCII undefined (is_non_ascii_horizontal_whitespace reaches a
// point it marks unreachable): it asks wherever it skips blanks outside strings and
// after a value, after a backslash in a multi-line basic string, and on the lines that
// a line-ending backslash joins. Outside strings and comments TOML is ASCII alone, and a
// backslash followed by such a character is no escape, so those texts are refused here
// before the parser sees them; so is a line-ending backslash whose joined text starts
// with such a character, which TOML allows but toml++ cannot read.
//
// To tell a number from a date it reads ahead of a value that starts with a digit or a
// sign up to the next blank, ',', ']', '}' or '#', through quotes too, so a string
// written right after such a value (1"é") is read as part of it. In TOML a string starts
// only at the start of a line, after a blank, or after one of = [ { , . (a value, an
// element, a key, a key's next part); one glued to anything else is refused. The read-ahead
// also runs through = [ { and ., so a value that starts with a digit or a sign is followed
// to its end, and a quote within it is refused too (1{"é", 1="é"): no number, date or time
// holds one. Where a value is expected is tracked with the brackets, since after a ',' an
// array expects an element and an inline table a key (a key may start with a digit).
Status refuseWhatTheParserCannotRead(std::string_view text) {
  const size_t n = text.size();
  auto refuse = [&](size_t at, const char* what) -> Status {
    size_t line = 1, column = 1;
    for (size_t k = 0; k < at; ++k) {
      if (text[k] == '\n') {
        line += 1;
        column = 1;
      } else if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) {
        column += 1;
      }
    }
    return fail("toml: " + std::string(what) + " at line " + std::to_string(line) + ", column " +
                std::to_string(column));
  };
  auto high = [&](size_t at) { return at < n && static_cast<unsigned char>(text[at]) >= 0x80; };
  const size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  size_t i = start;
  std::string nesting;  // the open arrays ('[') and inline tables ('{')
  bool valueExpected = false;
  while (i < n) {
    char c = text[i];
    if (c == '#') {
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    if (high(i)) return refuse(i, "a character that is not ASCII stands outside every string and comment");
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (c != '"' && c != '\'') {
      if (valueExpected && ((c >= '0' && c <= '9') || c == '+' || c == '-')) {
        size_t k = i;
        while (k < n && std::string_view(" \t\r\n,]}#").find(text[k]) == std::string_view::npos) {
          if (text[k] == '"' || text[k] == '\'') {
            return refuse(k, "a string follows other text with nothing between them");
          }
          if (high(k)) break;
          ++k;
        }
        // A date may go on after one space with its time (1979-05-27 07:32:00).
        valueExpected = k + 1 < n && text[k] == ' ' && text[k + 1] >= '0' && text[k + 1] <= '9';
        i = k;
        continue;
      }
      if (c == '=') {
        valueExpected = true;
      } else if (c == '[') {
        // Outside a value a '[' opens a table's header, which expects a key.
        if (valueExpected) nesting.push_back('[');
      } else if (c == '{') {
        nesting.push_back('{');
        valueExpected = false;
      } else if (c == ',') {
        valueExpected = !nesting.empty() && nesting.back() == '[';
      } else {
        if ((c == ']' || c == '}') && !nesting.empty()) nesting.pop_back();
        valueExpected = false;
      }
      ++i;
      continue;
    }
    valueExpected = false;
    if (i > start && std::string_view(" \t\r\n=[{,.").find(text[i - 1]) == std::string_view::npos) {
      return refuse(i, "a string follows other text with nothing between them");
    }
    std::string_view triple = c == '"' ? "\"\"\"" : "'''";
    bool multi = text.substr(i, 3) == triple;
    i += multi ? 3 : 1;
    while (i < n) {
      if (c == '"' && text[i] == '\\') {
        if (!multi) {
          i += 2;
          continue;
        }
        size_t k = i + 1;
        if (high(k)) return refuse(k, "a character that is not ASCII follows a backslash");
        while (k < n && (text[k] == ' ' || text[k] == '\t')) ++k;
        if (k < n && (text[k] == '\n' || text[k] == '\r')) {
          // A line-ending backslash: the blanks and line breaks after it are skipped.
          while (k < n && (text[k] == ' ' || text[k] == '\t' || text[k] == '\n' || text[k] == '\r')) ++k;
          if (high(k)) {
            return refuse(k, "a character that is not ASCII starts the text that a line-ending backslash joins");
          }
          i = k;
          continue;
        }
        if (high(k)) return refuse(k, "a character that is not ASCII follows a backslash");
        i = k == i + 1 ? k + 1 : k;  // an escape, or blanks that the parser refuses
        continue;
      }
      if (text[i] == c && (!multi || text.substr(i, 3) == triple)) {
        // A multi-line string may end in up to two more quotes of its kind.
        i += multi ? 3 : 1;
        while (multi && i < n && text[i] == c) ++i;
        break;
      }
      if (!multi && text[i] == '\n') break;
      ++i;
    }
  }
  return {};
}

}  // namespace

Result<json::Value> decodeToml(std::string_view text, std::string* uncarried) {
  if (uncarried != nullptr) {
    if (!utf8::isValid(text)) {
      *uncarried = "bytes that are not UTF-8";
      return json::Value(nullptr);
    }
    uncarried->clear();
  }
  REREV_RETURN_IF_ERROR(refuseWhatTheParserCannotRead(text));
  try {
    toml::table table = toml::parse(text);
    auto tree = fromNode(table, 0, TomlSource(text));
    if (tree && uncarried != nullptr && holdsComment(text)) *uncarried = "a comment";
    return tree;
  } catch (const toml::parse_error& e) {
    std::ostringstream os;
    os << "toml: " << e.description() << " at line " << e.source().begin.line << ", column "
       << e.source().begin.column;
    return fail(os.str());
  } catch (const std::exception& e) {
    return fail(std::string("toml: ") + e.what());
  }
}

Result<std::string> encodeToml(const json::Value& v) {
  if (!v.is_object()) return fail("toml: the top level must be a table");
  toml::table table;
  TomlLiterals literals{tomlMarkFor(v), {}};
  for (auto it = v.begin(); it != v.end(); ++it) {
    REREV_RETURN_IF_ERROR(insertInto(table, it.key(), it.value(), 1, literals));
  }
  std::ostringstream os;
  try {
    os << toml::toml_formatter(table);
  } catch (const std::exception& e) {
    return fail(std::string("toml: ") + e.what());
  }
  auto out = withLiteralNumbers(os.str(), literals);
  if (!out) return out;
  if (!out->empty() && out->back() != '\n') out->push_back('\n');
  return out;
}

}  // namespace rerev::codecs
