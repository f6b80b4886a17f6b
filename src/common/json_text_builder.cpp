#include "common/json_text_builder.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <numeric>

#include "common/byte_scan.h"
#include "common/json.h"
#include "common/utf8.h"

namespace rerev::json {
// Named rather than anonymous: the library compiles in batches of files.
namespace members_from_text {

constexpr size_t kNone = std::string_view::npos;
// Containers open at once inside one object read from its text; deeper ones come as
// tokens.
constexpr int kMaxOpenFromText = 64;

constexpr bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// How strings and numbers read from text are judged: kWritten takes only what the
// writer would write again unchanged, kAccepted whatever the reader takes at all.
enum class Rule { kWritten, kAccepted };

int hexDigit(char c, bool anyCase) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (anyCase && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The \uXXXX escapes appendQuoted writes: control characters without a short form,
// <, >, & and the two line separators.
bool writtenEscape(int v) {
  return (v < 0x20 && v != '\n' && v != '\r' && v != '\t') || v == '<' || v == '>' || v == '&' || v == 0x2028 ||
         v == 0x2029;
}

// The index of the closing quote of the string whose content starts at s[i], or kNone
// when the content does not pass `rule` (a key passes kWritten only without escapes).
template <Rule rule>
size_t stringEnd(std::string_view s, size_t i, bool key) {
  const size_t n = s.size();
  while (i < n) {
    const char* stop = rule == Rule::kWritten ? bytes::findWrittenStringStop(s.data() + i, s.data() + n)
                                              : bytes::findStringStop(s.data() + i, s.data() + n);
    i = static_cast<size_t>(stop - s.data());
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i;
    if (c == '\\') {
      if ((rule == Rule::kWritten && key) || i + 1 >= n) return kNone;
      const char e = s[i + 1];
      if (e == '"' || e == '\\' || e == 'n' || e == 'r' || e == 't') {
        i += 2;
        continue;
      }
      if (rule == Rule::kAccepted && (e == '/' || e == 'b' || e == 'f')) {
        i += 2;
        continue;
      }
      if (e != 'u' || i + 6 > n) return kNone;
      int v = 0;
      for (size_t k = i + 2; k < i + 6; ++k) {
        int d = hexDigit(s[k], rule == Rule::kAccepted);
        if (d < 0) return kNone;
        v = v * 16 + d;
      }
      if (rule == Rule::kWritten ? !writtenEscape(v) : (v >= 0xD800 && v <= 0xDFFF)) return kNone;
      i += 6;
      continue;
    }
    if (rule == Rule::kWritten && c >= 0x80) {
      size_t width;
      char32_t r = utf8::decode(s, i, width);
      if ((r == utf8::kRuneError && width == 1) || r == 0x2028 || r == 0x2029) return kNone;
      i += width;
      continue;
    }
    return kNone;  // control characters; under kWritten also <, > and &
  }
  return kNone;
}

// A number literal by JSON's grammar starting at s[i]: its end, or kNone.
struct NumberText {
  size_t end = kNone;
  size_t integerDigits = 0;
  bool plainInteger = true;  // neither fraction nor exponent
  bool exponent = false;
};

NumberText numberAt(std::string_view s, size_t i) {
  NumberText t;
  const size_t n = s.size();
  auto digit = [&](size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && s[i] == '-') ++i;
  const size_t first = i;
  if (i < n && s[i] == '0') {
    ++i;
  } else if (digit(i)) {
    while (digit(i)) ++i;
  } else {
    return t;
  }
  t.integerDigits = i - first;
  if (i < n && s[i] == '.') {
    ++i;
    if (!digit(i)) return t;
    while (digit(i)) ++i;
    t.plainInteger = false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return t;
    while (digit(i)) ++i;
    t.plainInteger = false;
    t.exponent = true;
  }
  t.end = i;
  return t;
}

// Reads the members of an object whose opening brace has just been read, to its
// closing brace (which is left unread), handing each token to `out`. False as soon as
// anything is not as `Out::kRule` wants it.
template <class Out>
bool readMembers(std::string_view s, int depthLeft, Out& out, TextTaken& taken) {
  bool isObject[kMaxOpenFromText];
  int open = 1;  // the object being read
  isObject[0] = true;
  enum State { kFirst, kNext, kValue } state = kFirst;  // after a bracket, after a value, before a value
  size_t i = 0;
  size_t tokens = 0;
  const size_t n = s.size();
  auto skipSpace = [&] {
    while (i < n && isSpace(s[i])) ++i;
    return i < n;
  };
  // The bytes from `from` to `to`, both within the text.
  auto piece = [&s](size_t from, size_t to) { return std::string_view(s.data() + from, to - from); };
  auto literal = [&](size_t at, std::string_view word) {
    return n - at >= word.size() && std::memcmp(s.data() + at, word.data(), word.size()) == 0;
  };
  for (;;) {
    if (!skipSpace()) return false;
    char c = s[i];
    if (state != kValue) {
      const bool object = isObject[open - 1];
      if (c == (object ? '}' : ']')) {
        if (open == 1) {
          taken = TextTaken{i, tokens};
          return true;
        }
        if (object) {
          out.endObject();
        } else {
          out.endArray();
        }
        ++tokens;
        --open;
        ++i;
        state = kNext;
        continue;
      }
      if (state == kNext) {
        if (c != ',') return false;
        ++i;
        if (!skipSpace()) return false;
        c = s[i];
      }
      if (!object) {
        state = kValue;
        continue;
      }
      if (c != '"') return false;
      const size_t end = stringEnd<Out::kRule>(s, i + 1, true);
      if (end == kNone) return false;
      out.key(piece(i + 1, end), piece(i, end + 1));
      ++tokens;
      i = end + 1;
      if (!skipSpace() || s[i] != ':') return false;
      ++i;
      state = kValue;
      continue;
    }
    size_t end = kNone;
    switch (c) {
      case '{':
      case '[':
        if (open > depthLeft || open >= kMaxOpenFromText) return false;
        isObject[open++] = c == '{';
        if (c == '{') {
          out.startObject();
        } else {
          out.startArray();
        }
        ++tokens;
        ++i;
        state = kFirst;
        continue;
      case '"':
        end = stringEnd<Out::kRule>(s, i + 1, false);
        if (end == kNone) return false;
        ++end;
        break;
      case 't':
        if (!literal(i, "true")) return false;
        end = i + 4;
        break;
      case 'f':
        if (!literal(i, "false")) return false;
        end = i + 5;
        break;
      case 'n':
        if (!literal(i, "null")) return false;
        end = i + 4;
        break;
      default: {
        NumberText number = numberAt(s, i);
        if (number.end == kNone || !out.number(piece(i, number.end), number)) return false;
        end = number.end;
      }
    }
    out.scalar(piece(i, end));
    ++tokens;
    i = end;
    state = kNext;
  }
}

// readMembers without output, by the reader's rule.
struct Skip {
  static constexpr Rule kRule = Rule::kAccepted;
  void startObject() {}
  void endObject() {}
  void startArray() {}
  void endArray() {}
  void key(std::string_view, std::string_view) {}
  void scalar(std::string_view) {}
  // Beyond the double range only with an exponent or some 309 integer digits.
  static bool number(std::string_view, const NumberText& t) { return !t.exponent && t.integerDigits <= 300; }
};

// Byte order of two keys, without a library call for the short keys objects have.
int compareKeys(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace members_from_text

// readMembers into the builder: each token as its own handler takes it, but scalars
// and keys copied as they stand.
struct TextBuilder::Raw {
  static constexpr members_from_text::Rule kRule = members_from_text::Rule::kWritten;
  TextBuilder& b;
  std::string scratch;

  void startObject() { b.startObject(); }
  void endObject() { b.endObject(); }
  void startArray() { b.startArray(); }
  void endArray() { b.endArray(); }
  void key(std::string_view k, std::string_view quoted) { b.beginMember(k, quoted); }
  void scalar(std::string_view text) {
    b.beforeValue();
    b.out_.append(text);
  }
  // Whether the literal is the one the builder writes for its value: integers of up to
  // 15 digits are (as int64 and as float64 alike); any other number when writing the
  // float64 it reads as gives the literal back.
  bool number(std::string_view text, const members_from_text::NumberText& t) {
    if (t.plainInteger && t.integerDigits <= 15) return true;
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(d)) return false;
    scratch.clear();
    return appendFloat(scratch, d) && scratch == text;
  }
};

bool TextBuilder::membersFromText(std::string_view rest, int depthLeft, TextTaken& taken) {
  if (open_.empty() || !open_.back().object || !open_.back().empty) return false;
  const size_t outMark = out_.size(), keysMark = keys_.size(), entriesMark = entries_.size();
  const size_t openMark = open_.size();
  const Open top = open_.back();
  const int deepest = deepest_;
  Raw raw{*this, {}};
  if (members_from_text::readMembers(rest, depthLeft, raw, taken)) return true;
  out_.resize(outMark);
  keys_.resize(keysMark);
  entries_.resize(entriesMark);
  open_.resize(openMark);
  open_.back() = top;
  deepest_ = deepest;
  return false;
}

bool skipMembersText(std::string_view rest, int depthLeft, TextTaken& taken) {
  members_from_text::Skip skip;
  return members_from_text::readMembers(rest, depthLeft, skip, taken);
}

void TextBuilder::reset() {
  done_ = false;
  deepest_ = 0;
  out_.clear();
  keys_.clear();
  entries_.clear();
  open_.clear();
}

void TextBuilder::beforeValue() {
  if (open_.empty()) return;
  Open& top = open_.back();
  if (top.object) return;  // the key wrote the separator
  if (!top.empty) out_.push_back(',');
  top.empty = false;
}

void TextBuilder::afterValue() {
  if (open_.empty()) done_ = true;
}

void TextBuilder::null() {
  beforeValue();
  out_.append("null");
  afterValue();
}

void TextBuilder::boolean(bool b) {
  beforeValue();
  out_.append(b ? "true" : "false");
  afterValue();
}

void TextBuilder::integer(int64_t i) {
  if (floatNumbers_) return number(static_cast<double>(i));
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
  afterValue();
}

void TextBuilder::unsignedInteger(uint64_t u) {
  if (floatNumbers_) return number(static_cast<double>(u));
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
  afterValue();
}

void TextBuilder::number(double d) {
  beforeValue();
  // The reader never hands over a number beyond the double range; null keeps the text
  // valid JSON should one come some other way.
  if (!appendFloat(out_, d)) out_.append("null");
  afterValue();
}

void TextBuilder::string(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
  afterValue();
}

void TextBuilder::startObject() {
  beforeValue();
  open_.push_back(Open{true, true, true, out_.size(), entries_.size(), keys_.size()});
  out_.push_back('{');
  deepest_ = std::max(deepest_, static_cast<int>(open_.size()));
}

void TextBuilder::key(std::string_view k) { beginMember(k, {}); }

void TextBuilder::beginMember(std::string_view k, std::string_view quoted) {
  Open& top = open_.back();
  if (!top.empty) {
    entries_.back().end = out_.size();
    if (top.ordered && members_from_text::compareKeys(keyOf(entries_.back()), k) >= 0) top.ordered = false;
    out_.push_back(',');
  }
  top.empty = false;
  Entry e{keys_.size(), k.size(), out_.size(), 0, 0};
  keys_.append(k);
  if (quoted.empty()) {
    appendQuoted(out_, k);
  } else {
    out_.append(quoted);
  }
  out_.push_back(':');
  e.valueBegin = out_.size();
  entries_.push_back(e);
}

// Rewrites the members of the object just closed in key byte order, keeping the last
// of each repeated key, as a value object holds them.
void TextBuilder::reorder(const Open& o) {
  const size_t first = o.firstEntry;
  const size_t count = entries_.size() - first;
  std::vector<size_t> order(count);
  std::iota(order.begin(), order.end(), first);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return keyOf(entries_[a]) < keyOf(entries_[b]); });
  std::vector<Entry> kept;
  kept.reserve(count);
  scratch_.clear();
  for (size_t i = 0; i < count; ++i) {
    // Of equal keys the stable order keeps text order: the last one counts.
    if (i + 1 < count && keyOf(entries_[order[i]]) == keyOf(entries_[order[i + 1]])) continue;
    const Entry& e = entries_[order[i]];
    if (!kept.empty()) scratch_.push_back(',');
    Entry moved = e;
    moved.begin = o.start + 1 + scratch_.size();
    moved.valueBegin = moved.begin + (e.valueBegin - e.begin);
    scratch_.append(out_, e.begin, e.end - e.begin);
    moved.end = o.start + 1 + scratch_.size();
    kept.push_back(moved);
  }
  out_.resize(o.start + 1);
  out_.append(scratch_);
  entries_.resize(first);
  entries_.insert(entries_.end(), kept.begin(), kept.end());
}

void TextBuilder::endObject() {
  Open o = open_.back();
  open_.pop_back();
  if (!o.empty) {
    entries_.back().end = out_.size();
    if (!o.ordered) reorder(o);
  }
  out_.push_back('}');
  if (!open_.empty()) {
    // The members of a finished inner object are part of its text now.
    entries_.resize(o.firstEntry);
    keys_.resize(o.keyMark);
  }
  afterValue();
}

void TextBuilder::startArray() {
  beforeValue();
  open_.push_back(Open{false, true, true, out_.size(), entries_.size(), keys_.size()});
  out_.push_back('[');
  deepest_ = std::max(deepest_, static_cast<int>(open_.size()));
}

void TextBuilder::endArray() {
  open_.pop_back();
  out_.push_back(']');
  afterValue();
}

std::vector<TextBuilder::Member> TextBuilder::rootMembers() const {
  std::vector<Member> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(Member{keyOf(e), e.begin, e.valueBegin, e.end});
  return out;
}

}  // namespace rerev::json
