// The wire's JSON text: its escapes, float spelling and indentation.
#include "common/json_writer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/byte_scan.h"
#include "common/utf8.h"

namespace rerev::json {
namespace {

// 0: copy as is; 1: needs an escape or a closer look (control, quote, backslash, <>&, non-ASCII).
constexpr auto kSpecial = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  // Non-ASCII bytes are marked so that the caller decodes them: invalid UTF-8 and the two line
  // separators can only be told apart from ordinary text there.
  for (int c = 0x80; c < 0x100; ++c) t[c] = 1;
  return t;
}();

// Lower case matters: the kWritten rule of TextBuilder's text reader takes only lower-case hex
// digits as spelled the way this writer spells them.
constexpr char kHex[] = "0123456789abcdef";

// The characters of compact JSON text that indentation lays out around, and the quote
// that starts a string, inside which nothing is laid out.
constexpr auto kLayout = [] {
  std::array<bool, 256> t{};
  for (char c : {'"', '{', '}', '[', ']', ',', ':'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

}  // namespace

// Bytes that need no escape are not copied one by one: `start` marks the first byte not yet
// written, and the run from there goes out in one append when an escape interrupts it or the
// string ends. `s` must not point into `out`, which may move its buffer while growing.
void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* data = s.data();
  const size_t n = s.size();
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t width;
      char32_t r = utf8::decode(s, i, width);
      // Width 1 separates a broken byte from a U+FFFD properly encoded in the text, which is three
      // bytes wide and copied as it stands. Only one byte is consumed, so decoding resumes at the
      // very next one.
      if (r == utf8::kRuneError && width == 1) {
        out.append(data + start, i - start);
        out.append("\\ufffd");
        i += 1;
        start = i;
        continue;
      }
      if (r == 0x2028 || r == 0x2029) {
        out.append(data + start, i - start);
        out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
        i += width;
        start = i;
        continue;
      }
      // A valid character stays in the pending run; `start` is left alone on purpose.
      i += width;
      continue;
    }
    out.append(data + start, i - start);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    ++i;
    start = i;
  }
  out.append(data + start, n - start);
  out.push_back('"');
}

// The length appendQuoted would add for `s`, both quotes included, found without writing: for the
// two characters a< it is 2 + 1 + 6 = 9. The two functions have to change together, or the size no
// longer matches the text.
size_t quotedSize(std::string_view s) {
  size_t size = 2;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kSpecial[c]) {
      ++size;
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t width;
      char32_t r = utf8::decode(s, i, width);
      bool escaped = (r == utf8::kRuneError && width == 1) || r == 0x2028 || r == 0x2029;
      size += escaped ? 6 : width;
      i += width;
      continue;
    }
    bool shortEscape = c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t';
    size += shortEscape ? 2 : 6;
    ++i;
  }
  return size;
}

// Returns false for NaN and the infinities before touching `out`, so a caller can put null in that
// place. The digits come from to_chars in scientific form and are then laid out again, as a plain
// decimal or with an exponent, depending on the magnitude.
bool appendFloat(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  // The shortest digits that read back to d, as the wire spells them; C's fixed form would
  // print every digit of a large double instead (2^60 as 1152921504606846976, where
  // it is written 1152921504606847000).
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  double a = std::fabs(d);
  // Zero is below 1e-6 too but belongs to the plain form: it passes through as the digit 0 with
  // exponent 0 and gives 0, or -0 for negative zero.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // The exponent is written e-7 where C writes e-07.
    size_t len = sci.size();
    // 1e-07 is cut to "1e-" and gets its last digit back, giving 1e-7, while 1e-10 has no leading
    // zero and is copied whole. Positive exponents start at 21 here, so they need no such
    // trimming.
    if (len >= 4 && sci[len - 4] == 'e' && sci[len - 3] == '-' && sci[len - 2] == '0') {
      out.append(sci.substr(0, len - 2));
      out.push_back(sci[len - 1]);
    } else {
      out.append(sci);
    }
    return true;
  }
  size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  // With the point removed, the value is these digits with the decimal point after the first
  // exponent + 1 of them; the three branches below differ in whether that place lies behind,
  // within or before the digits.
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  auto n = static_cast<int>(digits.size());
  // For 2^60 there are 16 digits and the exponent is 18, so 18 - 15 = 3 zeros follow.
  if (exponent >= n - 1) {
    out.append(digits);
    out.append(static_cast<size_t>(exponent - (n - 1)), '0');
  } else if (exponent >= 0) {
    // 123.45 arrives as 1.2345e+02: three digits, the point, then 45.
    out.append(digits, 0, static_cast<size_t>(exponent) + 1);
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exponent) + 1);
  } else {
    // 0.0015 arrives as 1.5e-03: two zeros after the point, then 15.
    out.append("0.");
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits);
  }
  return true;
}

// The indentation follows the containers open at this moment, so the closing methods pop their
// frame first to put the bracket at the parent's level.
void Writer::newline() {
  out_.push_back('\n');
  out_.append(stack_.size() * static_cast<size_t>(indent_), ' ');
}

// Every value passes through here exactly once before its text. After a key the comma and line
// break are already out, so only the flag is cleared; in an array they are written here, and at
// the root there is nothing to separate.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  if (!f.empty) out_.push_back(',');
  f.empty = false;
  if (indent_ > 0) newline();
}

void Writer::null() {
  beforeValue();
  out_.append("null");
}

void Writer::boolean(bool b) {
  beforeValue();
  out_.append(b ? "true" : "false");
}

void Writer::integer(int64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::unsignedInteger(uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::number(double d) {
  beforeValue();
  if (!appendFloat(out_, d)) {
    // The output stays well-formed with null in this place, but the recorded failure makes encode
    // and encodeIndent return an error instead of the text.
    setFailure(std::string("json: ") + (std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")) +
               " is not a finite number and cannot be written");
    out_.append("null");
  }
}

void Writer::string(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
}

void Writer::raw(std::string_view compactJson) {
  beforeValue();
  if (compactJson.empty()) {
    // A raw member never set holds no text: null keeps the output valid JSON.
    out_.append("null");
    return;
  }
  if (indent_ == 0) {
    out_.append(compactJson);
    return;
  }
  // Re-indent through the value form; raw fragments are rare in indented output.
  auto v = parse(compactJson);
  if (!v) {
    setFailure("json: a raw fragment is not valid JSON: " + v.error().text());
    out_.append("null");
    return;
  }
  afterKey_ = true;  // the value below must not add a separator again
  value(*v);
}

// Unlike raw, this does not parse when indenting, so a number keeps digits that a double would
// lose. The text must be compact JSON with balanced brackets: white space outside strings would be
// copied along with the new layout, and `depth` is unsigned and lowered at each closing bracket.
void Writer::written(std::string_view text) {
  beforeValue();
  if (indent_ == 0) {
    out_.append(text);
    return;
  }
  // Only the brackets, commas and colons outside strings get white space; everything
  // else, strings above all, is copied as it stands. The text is written straight into
  // room made for it in stretches, each step checking that its bytes fit.
  const auto indent = static_cast<size_t>(indent_);
  size_t depth = stack_.size();
  const char* p = text.data();
  const char* const end = p + text.size();
  // Each round fills one stretch. A step that does not fit leaves the inner loop before `p` or
  // `depth` changes, so the next round repeats it with fresh room, which is large enough for that
  // step; this is what guarantees progress.
  while (p < end) {
    const size_t at = out_.size();
    // Enough for at least the next step: a whole string, or a bracket and a new line.
    const size_t room = 2 * static_cast<size_t>(end - p) + 2 + (depth + 2) * indent;
    out_.resize_and_overwrite(at + room, [&](char* buf, size_t size) {
      char* o = buf + at;
      char* const limit = buf + size;
      auto fits = [&](size_t n) { return static_cast<size_t>(limit - o) >= n; };
      auto line = [&](size_t level) {
        *o++ = '\n';
        std::memset(o, ' ', level * indent);
        o += level * indent;
      };
      while (p < end) {
        const char c = *p;
        if (c == '"') {
          // To the closing quote; an escaped character is skipped with its backslash.
          const char* s = p + 1;
          for (;;) {
            s = bytes::findQuoteOrBackslash(s, end);
            if (s >= end || *s == '"') break;
            s += 2;
          }
          const char* const stop = s < end ? s + 1 : end;
          const auto n = static_cast<size_t>(stop - p);
          if (!fits(n)) break;
          std::memcpy(o, p, n);
          o += n;
          p = stop;
          continue;
        }
        if (!kLayout[static_cast<unsigned char>(c)]) {
          if (!fits(1)) break;
          *o++ = c;
          ++p;
          continue;
        }
        if (c == '{' || c == '[') {
          // An empty container stays on one line, as endObject and endArray leave it. Looking one
          // byte ahead is enough because compact text has nothing between the two brackets.
          if (p + 1 < end && (p[1] == '}' || p[1] == ']')) {
            if (!fits(2)) break;
            *o++ = c;
            *o++ = p[1];
            p += 2;
            continue;
          }
          // Two bytes for the bracket and the line break, plus the deeper level's spaces: at depth
          // 1 with an indent of 2 that is 2 + 2 * 2 = 6.
          if (!fits(2 + (depth + 1) * indent)) break;
          *o++ = c;
          line(++depth);
        } else if (c == '}' || c == ']') {
          if (!fits(2 + (depth - 1) * indent)) break;
          line(--depth);
          *o++ = c;
        } else if (c == ',') {
          if (!fits(2 + depth * indent)) break;
          *o++ = ',';
          line(depth);
        } else {  // ':'
          if (!fits(2)) break;
          *o++ = ':';
          *o++ = ' ';
        }
        ++p;
      }
      // The returned length becomes the string's size, which drops the unused room; the next round
      // continues from there.
      return static_cast<size_t>(o - buf);
    });
  }
}

void Writer::reserve(size_t more) { out_.reserve(out_.size() + more); }

void Writer::beginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back(Frame{true});
}

// Needs an open object. The member's comma and line break are written here rather than by the
// value, and afterKey_ tells the next beforeValue to add neither.
void Writer::key(std::string_view k) {
  Frame& f = stack_.back();
  if (!f.empty) out_.push_back(',');
  f.empty = false;
  if (indent_ > 0) newline();
  appendQuoted(out_, k);
  out_.push_back(':');
  if (indent_ > 0) out_.push_back(' ');
  afterKey_ = true;
}

void Writer::endObject() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ > 0 && !empty) newline();
  out_.push_back('}');
}

void Writer::beginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back(Frame{false});
}

void Writer::endArray() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ > 0 && !empty) newline();
  out_.push_back(']');
}

void Writer::value(const Value& root) {
  // Iterative walk: deeply nested values must not exhaust the native stack.
  struct Item {
    const Value* v;
    Value::const_iterator it;
    bool started;
  };
  std::vector<Item> todo;
  todo.push_back(Item{&root, {}, false});
  while (!todo.empty()) {
    Item& item = todo.back();
    const Value& v = *item.v;
    if (!v.is_structured()) {
      switch (v.type()) {
        case Value::value_t::null:
          null();
          break;
        case Value::value_t::boolean:
          boolean(v.get<bool>());
          break;
        case Value::value_t::number_integer:
          integer(v.get<int64_t>());
          break;
        case Value::value_t::number_unsigned:
          unsignedInteger(v.get<uint64_t>());
          break;
        case Value::value_t::number_float:
          number(v.get<double>());
          break;
        case Value::value_t::string:
          string(v.get_ref<const std::string&>());
          break;
        // Types without a case of their own end here: a literal number goes out with its own text,
        // whatever else remains becomes null.
        default: {
          std::string_view text;
          if (literalNumberText(v, text)) {
            written(text);
          } else {
            null();
          }
        }
      }
      todo.pop_back();
      continue;
    }
    if (!item.started) {
      item.started = true;
      item.it = v.begin();
      if (v.is_object()) {
        beginObject();
      } else {
        beginArray();
      }
    }
    // Also reached in the same pass as the opening bracket when the container is empty.
    if (item.it == v.end()) {
      if (v.is_object()) {
        endObject();
      } else {
        endArray();
      }
      todo.pop_back();
      continue;
    }
    // The iterator moves on before the child is pushed, so the next visit to this container starts
    // at the following sibling.
    auto it = item.it++;
    if (v.is_object()) key(it.key());
    const Value* child = &*it;
    todo.push_back(Item{child, {}, false});  // invalidates `item`; not used after this
  }
}

Result<std::string> encode(const Value& v) {
  std::string out;
  Writer w(out);
  w.value(v);
  // The writer goes on after a failure, so this check has to come before `out` is handed back; the
  // text written so far is dropped.
  if (w.failed()) return fail(w.failure());
  return out;
}

Result<std::string> encodeIndent(const Value& v) {
  std::string out;
  Writer w(out, 2);
  w.value(v);
  if (w.failed()) return fail(w.failure());
  return out;
}

}  // namespace rerev::json
