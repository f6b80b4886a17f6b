// JSON text -> json::Value through RapidJSON's iterative SAX reader, so that nesting
// depth never turns into native recursion.
#include <nlohmann/json.hpp>
#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/json_tokens.h"
#include "common/number_text.h"
#include "common/propagate.h"
#include "common/record_stream.h"
#include "common/text.h"
#include "common/utf8.h"

// The reader copies a string's plain bytes one at a time unless told how to find the
// end of a run of them; from memory this does it eight bytes at a time.
namespace rapidjson {
template <>
template <>
inline void GenericReader<UTF8<>, UTF8<>, CrtAllocator>::ScanCopyUnescapedString<
    MemoryStream, GenericReader<UTF8<>, UTF8<>, CrtAllocator>::StackStream<char>>(MemoryStream& is,
                                                                                   StackStream<char>& os) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const char* p = is.src_;
  const char* end = is.end_;
  const char* q = p;
  while (end - q >= 8) {
    uint64_t w;
    std::memcpy(&w, q, 8);
    uint64_t quote = w ^ (kOnes * '"');
    uint64_t slash = w ^ (kOnes * '\\');
    // A byte is flagged when it is zero after the xor, or below 0x20; the lowest
    // flagged byte is always a true one.
    uint64_t hit = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w);
    hit &= kHigh;
    if (hit != 0) {
      q += __builtin_ctzll(hit) / 8;
      break;
    }
    q += 8;
  }
  if (q > p) {
    const size_t n = static_cast<size_t>(q - p);
    std::memcpy(os.Push(static_cast<SizeType>(n)), p, n);
    is.src_ = q;
  }
}
}  // namespace rapidjson

namespace rerev::json {
namespace {

constexpr bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The code unit of a \uXXXX escape starting at text[i], or -1.
int escapeUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    char c = text[k];
    if (!isHexDigit(c)) return -1;
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// Where the first lone surrogate escape (a high one not followed by a low one, or a low
// one on its own) at or after `from` starts, or npos.
size_t nextLoneSurrogate(std::string_view text, size_t from) {
  size_t i = from;
  while (i + 1 < text.size()) {
    const void* hit = std::memchr(text.data() + i, '\\', text.size() - i);
    if (hit == nullptr) break;
    i = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    int unit = escapeUnit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += unit < 0 ? 2 : 6;  // any other escape, \\ included, is skipped whole
      continue;
    }
    if (unit <= 0xDBFF) {
      int low = escapeUnit(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    return i;
  }
  return std::string_view::npos;
}

// `text` with every lone surrogate escape spelled \ufffd, so that each reads as one
// U+FFFD. The length and every other byte stay as they are, so offsets into the text keep
// their meaning.
std::string withLoneSurrogatesReplaced(std::string_view text) {
  std::string out(text);
  for (size_t i = nextLoneSurrogate(out, 0); i != std::string_view::npos; i = nextLoneSurrogate(out, i + 6)) {
    out.replace(i, 6, "\\ufffd");
  }
  return out;
}

// True when `s` holds a surrogate code point encoded as UTF-8 (ED A0..BF ..), which is
// what the reader makes of a lone low surrogate escape.
bool hasEncodedSurrogate(std::string_view s) {
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) == 0xED && static_cast<unsigned char>(s[i + 1]) >= 0xA0) return true;
  }
  return false;
}

// Converts a float literal already checked by the reader. Conversion is correctly
// rounded; a value beyond the float64 range fails (a tiny one becomes zero or a
// subnormal). `text` is NUL-terminated.
bool toDouble(const char* text, size_t len, double& out) {
  auto r = std::from_chars(text, text + len, out);
  if (r.ec == std::errc()) return std::isfinite(out);
  if (r.ec != std::errc::result_out_of_range) return false;
  // This library reports subnormal results as out of range too: the C library's
  // conversion, in the C locale, tells those from an overflow.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (cLocale == static_cast<locale_t>(nullptr)) return false;
  out = strtod_l(text, nullptr, cLocale);
  return std::isfinite(out);
}

// Feeds RapidJSON's SAX events to a TokenSink: converts numbers from their text, caps
// the depth, replaces invalid UTF-8, and reports (and optionally routes) one top-level
// member.
class Driver {
 public:
  Driver(std::string_view text, TokenSink& sink, const ScanOptions* options, rapidjson::MemoryStream& ms)
      : text_(text), options_(options), ms_(&ms) {
    if (options != nullptr && !options->noteKey.empty()) noted_ = options->noted;
    main_ = &sink;
    use(sink);
  }

  bool depthExceeded() const { return depthExceeded_; }
  bool numberOutOfRange() const { return numberOutOfRange_; }
  // The reader stopped at a lone surrogate escape.
  bool loneSurrogate() const { return loneSurrogate_; }
  // Reads `text` again, a copy of the text with its lone surrogate escapes replaced
  // (`escapesReplaced`) or a number the reader refused replaced by a stand-in, dropping
  // the tokens the sink has had already.
  void resume(std::string_view text, rapidjson::MemoryStream& ms, bool escapesReplaced) {
    text_ = text;
    ms_ = &ms;
    if (escapesReplaced) escapesReplaced_ = true;
    loneSurrogate_ = false;
    skip_ = events_;
  }
  // The number at `offset`, `original` in the text, is read in a stand-in of the same
  // length, because the reader refuses it or may. False when it is one already.
  bool replaceTooBig(size_t offset, std::string original) {
    auto it = tooBigFrom(offset);
    if (it != tooBig_.end() && it->first == offset) return false;
    tooBig_.emplace(it, offset, std::move(original));
    return true;
  }

  bool Null() { return skip() || scalar([](auto& s) { s.null(); }); }
  bool Bool(bool b) { return skip() || scalar([b](auto& s) { s.boolean(b); }); }
  // Numbers come as text (the reader's own conversion is not correctly rounded).
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    if (skip()) return true;
    if (!tooBig_.empty()) [[unlikely]] {
      // A number read in a stand-in of its length is converted from its own text.
      const size_t start = ms_->Tell() - n;
      auto it = tooBigFrom(start);
      if (it != tooBig_.end() && it->first == start) {
        const std::string& original = it->second;
        double d = 0;
        if (!toDouble(original.c_str(), original.size(), d)) return beyondRange(original);
        return scalar([d, &original](auto& k) { k.numberWithText(d, original); });
      }
    }
    const bool negative = s[0] == '-';
    size_t i = negative ? 1 : 0;
    uint64_t u = 0;
    // Up to 19 digits cannot overflow; longer integers go through from_chars.
    if (n - i <= 19) {
      for (; i < n; ++i) {
        unsigned c = static_cast<unsigned char>(s[i]) - '0';
        if (c > 9) break;
        u = u * 10 + c;
      }
    } else {
      for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i) {
      }
      if (i == n && std::from_chars(s + (negative ? 1 : 0), s + n, u).ec != std::errc()) i = n + 1;
    }
    if (i == n) {
      if (!negative) {
        if (u <= static_cast<uint64_t>(INT64_MAX)) return scalar([u](auto& k) { k.integer(static_cast<int64_t>(u)); });
        return scalar([u](auto& k) { k.unsignedInteger(u); });
      }
      // -0 is the float negative zero.
      if (u != 0 && u <= static_cast<uint64_t>(INT64_MAX) + 1) {
        return scalar([u](auto& k) { k.integer(static_cast<int64_t>(0 - u)); });
      }
    }
    double d = 0;
    if (!toDouble(s, n, d)) return beyondRange(std::string_view(s, n));
    return scalar([d, s, n](auto& k) { k.numberWithText(d, std::string_view(s, n)); });
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (skip()) return true;
    std::string_view sv(s, n);
    if (utf8::isValid(sv)) [[likely]] {
      if (noteNext_) [[unlikely]] noteText(sv);
      return scalar([sv](auto& k) { k.string(sv); });
    }
    return invalidString(sv);
  }
  bool StartObject() {
    if (skip()) return true;
    if (!open()) return false;
    if (noteNext_) [[unlikely]] noteText(std::nullopt);
    emit([](auto& s) { s.startObject(); });
    ++events_;
    // A sink may take the members from the text: the reader goes on at the closing
    // brace, counting the tokens it did not read (a second reading skips them one by one).
    // The reader takes the opening brace itself once this handler returns.
    TextTaken taken;
    const size_t brace = ms_->Tell();
    if (brace < text_.size() && text_[brace] == '{' &&
        sink_->membersFromText(text_.substr(brace + 1), kMaxDepth - depth_, taken)) {
      ms_->src_ += taken.bytes;  // one byte short of the closing brace: the reader's own step
      events_ += taken.tokens;
      if (capturing_ && depth_ == 2 && noted_ != nullptr) *noted_ = NotedMember{};  // its keys went unseen
    }
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    if (skip()) return true;
    emit([](auto& s) { s.endObject(); });
    close();
    ++events_;
    return true;
  }
  bool StartArray() {
    if (skip()) return true;
    if (!open()) return false;
    if (noteNext_) [[unlikely]] noteText(std::nullopt);
    emit([](auto& s) { s.startArray(); });
    ++events_;
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    if (skip()) return true;
    emit([](auto& s) { s.endArray(); });
    close();
    ++events_;
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (skip()) return true;
    std::string_view sv(s, n);
    std::string fixed;
    if (!utf8::isValid(sv)) {
      if (stopAtEncodedSurrogate(sv)) return false;
      fixed = utf8::replaceInvalid(sv);
      sv = fixed;
    }
    ++events_;
    if (options_ != nullptr && depth_ == 1 && (sv == options_->spanKey || equalFold(sv, options_->spanKey))) {
      // The value starts after the key's closing quote, blanks and the colon.
      size_t p = ms_->Tell();
      while (p < text_.size() &&
             (text_[p] == ' ' || text_[p] == '\t' || text_[p] == '\n' || text_[p] == '\r' || text_[p] == ':')) {
        ++p;
      }
      spanStart_ = p;
      capturing_ = true;
      if (noted_ != nullptr) *noted_ = NotedMember{.seen = true};  // a repeated member: the last counts
      if (options_->route) {
        use(options_->route());
        return true;  // the main sink never sees the routed member
      }
    }
    if (capturing_ && depth_ == 2 && noted_ != nullptr && sv == options_->noteKey) noteNext_ = true;
    emit([sv](auto& s) { s.key(sv); });
    return true;
  }

 private:
  // Tokens for a record decoder go to it directly (its handlers inline here); others
  // through the TokenSink interface.
  void use(TokenSink& sink) {
    sink_ = &sink;
    fast_ = sink.isRecordDecoder() ? static_cast<StreamDecoder*>(&sink) : nullptr;
  }

  // The value of the noted member: a text, or anything else (nullopt).
  void noteText(std::optional<std::string_view> text) {
    noteNext_ = false;
    if (text) {
      noted_->text.emplace(*text);
    } else {
      noted_->text.reset();
    }
  }

  template <class F>
  void emit(F&& f) {
    if (fast_ != nullptr) {
      f(*fast_);
    } else {
      f(*sink_);
    }
  }

  template <class F>
  bool scalar(F&& f) {
    if (noteNext_) [[unlikely]] noteText(std::nullopt);  // a text has been noted already
    emit(f);
    valueDone(0);
    ++events_;
    return true;
  }

  bool skip() {
    if (skip_ == 0) [[likely]] return false;
    --skip_;
    return true;
  }

  std::vector<std::pair<size_t, std::string>>::iterator tooBigFrom(size_t offset) {
    return std::lower_bound(tooBig_.begin(), tooBig_.end(), offset,
                            [](const auto& entry, size_t at) { return entry.first < at; });
  }

  // A number no double holds, offered to the sink; one that refuses it fails the text.
  [[gnu::noinline]] bool beyondRange(std::string_view text) {
    // A value tree of the spanned member could not hold it: what was noted of that
    // member no longer stands for it.
    if (capturing_ && noted_ != nullptr) *noted_ = NotedMember{};
    bool taken = false;
    scalar([&taken, text](auto& k) { taken = k.numberBeyondRange(text); });
    if (!taken) numberOutOfRange_ = true;
    return taken;
  }

  [[gnu::noinline]] bool invalidString(std::string_view sv) {
    if (stopAtEncodedSurrogate(sv)) return false;
    std::string fixed = utf8::replaceInvalid(sv);
    if (noteNext_) noteText(fixed);
    return scalar([&fixed](auto& k) { k.string(fixed); });
  }

  // A lone low surrogate escape reaches a string as an encoded surrogate; until the
  // escapes have been replaced such a string stops the reader (raw bytes of that form,
  // which stay after the replacement, are invalid UTF-8 like any other).
  bool stopAtEncodedSurrogate(std::string_view s) {
    if (escapesReplaced_ || !hasEncodedSurrogate(s)) return false;
    loneSurrogate_ = true;
    return true;
  }

  bool open() {
    if (depth_ >= kMaxDepth) {
      depthExceeded_ = true;
      return false;
    }
    ++depth_;
    return true;
  }

  void close() {
    --depth_;
    valueDone(1);
  }

  // `pending` counts bytes of the value's last token not yet consumed when the reader
  // reports it (the closing bracket of a container).
  void valueDone(size_t pending) {
    if (capturing_ && depth_ == 1) {
      if (options_->span != nullptr) {
        options_->span->present = true;
        options_->span->offset = spanStart_;
        options_->span->length = ms_->Tell() + pending - spanStart_;
      }
      capturing_ = false;
      use(*main_);
    }
  }

  std::string_view text_;
  TokenSink* sink_ = nullptr;  // where tokens go now: the main sink or the routed member's
  StreamDecoder* fast_ = nullptr;  // sink_ when it is a record decoder
  TokenSink* main_ = nullptr;
  const ScanOptions* options_;
  rapidjson::MemoryStream* ms_;
  int depth_ = 0;
  bool depthExceeded_ = false;
  bool numberOutOfRange_ = false;
  bool loneSurrogate_ = false;
  bool escapesReplaced_ = false;
  size_t events_ = 0;  // tokens taken, for resuming after a lone surrogate
  size_t skip_ = 0;    // tokens still to drop while reading again
  std::vector<std::pair<size_t, std::string>> tooBig_;  // numbers read in a stand-in: offset, text; by offset
  bool capturing_ = false;
  size_t spanStart_ = 0;
  NotedMember* noted_ = nullptr;  // options_->noted
  bool noteNext_ = false;         // the next value is the noted member's
};

// A number the reader cannot hold as a 64-bit float.
constexpr const char* kNumberOutOfRange = "number beyond the range of a 64-bit float";

// The end of the JSON number literal that starts at `start`; `start` itself when none
// does (a leading zero is a literal of its own).
size_t numberEnd(std::string_view text, size_t start) {
  size_t i = start;
  auto digits = [&] {
    const size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return start;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return start;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return start;
  }
  return i;
}

// Writes a stand-in of the same length over the number literal [start, end): "0.000",
// or "-0.00". The literal has more than three bytes.
void standIn(std::string& text, size_t start, size_t end) {
  size_t at = start;
  if (text[at] == '-') ++at;
  text[at] = '0';
  text[at + 1] = '.';
  std::fill(text.begin() + static_cast<std::ptrdiff_t>(at + 2), text.begin() + static_cast<std::ptrdiff_t>(end), '0');
}

// Puts a stand-in over every number literal outside strings, from `from` on, that the
// reader may refuse as too big (beyond the double range or within a factor 10 of its
// end, where the reader's own check stops short), so that one reading again takes them
// all instead of one reading a number.
void standInForHugeNumbers(std::string& text, size_t from, Driver& d) {
  bool inString = false;
  for (size_t i = from; i < text.size();) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '"') inString = false;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = true;
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    const size_t end = numberEnd(text, i);
    if (end <= i) {
      ++i;
      continue;
    }
    if (end > i + 3) {
      std::string literal = text.substr(i, end - i);
      double v = 0;
      if ((!toDouble(literal.c_str(), literal.size(), v) || std::fabs(v) >= 1e307) &&
          d.replaceTooBig(i, std::move(literal))) {
        standIn(text, i, end);
      }
    }
    i = end;
  }
}

std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  unsigned char u = static_cast<unsigned char>(c);
  if (u < 0x20 || u >= 0x7f) return fmt::format("'\\x{:02x}'", u);
  return fmt::format("'{}'", c);
}

// The syntax error's message: what the reader expected, where (as a byte offset into
// the text) and what it found there instead.
std::string syntaxMessage(std::string_view text, rapidjson::ParseErrorCode code, size_t offset, bool depth) {
  if (depth) return fmt::format("JSON nested deeper than {} levels", kMaxDepth);
  if (code == rapidjson::kParseErrorDocumentEmpty && offset >= text.size()) return "empty JSON text";
  if (offset >= text.size()) return "JSON text ends before its value is complete";
  std::string c = quoteChar(text[offset]);
  switch (code) {
    case rapidjson::kParseErrorDocumentRootNotSingular:
      return fmt::format("unexpected {} at offset {} after a complete JSON value", c, offset);
    case rapidjson::kParseErrorObjectMissName:
      return fmt::format("expected an object key string at offset {}, found {}", offset, c);
    case rapidjson::kParseErrorObjectMissColon:
      return fmt::format("expected ':' after an object key at offset {}, found {}", offset, c);
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return fmt::format("expected ',' or '}}' after an object member at offset {}, found {}", offset, c);
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return fmt::format("expected ',' or ']' after an array element at offset {}, found {}", offset, c);
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
    case rapidjson::kParseErrorStringEscapeInvalid:
      // The reader reports an unescaped control character under the same code.
      if (static_cast<unsigned char>(text[offset]) < 0x20) {
        return fmt::format("control character {} inside a string at offset {}", c, offset);
      }
      return fmt::format("invalid escape sequence in a string at offset {}", offset);
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      return fmt::format("invalid surrogate pair in a string escape at offset {}", offset);
    case rapidjson::kParseErrorStringMissQuotationMark:
    case rapidjson::kParseErrorStringInvalidEncoding:
      return fmt::format("control character {} inside a string at offset {}", c, offset);
    case rapidjson::kParseErrorNumberTooBig:
      return kNumberOutOfRange;
    case rapidjson::kParseErrorNumberMissFraction:
      return fmt::format("expected a digit after the decimal point at offset {}, found {}", offset, c);
    case rapidjson::kParseErrorNumberMissExponent:
      return fmt::format("expected a digit in the exponent at offset {}, found {}", offset, c);
    case rapidjson::kParseErrorValueInvalid:
    default:
      return fmt::format("expected a JSON value at offset {}, found {}", offset, c);
  }
}

}  // namespace

void ValueBuilder::null() { put(Value(nullptr)); }
void ValueBuilder::boolean(bool b) { put(Value(b)); }
void ValueBuilder::integer(int64_t i) { put(floatNumbers_ ? Value(static_cast<double>(i)) : Value(i)); }
void ValueBuilder::unsignedInteger(uint64_t u) { put(floatNumbers_ ? Value(static_cast<double>(u)) : Value(u)); }
void ValueBuilder::number(double d) { put(Value(d)); }
void ValueBuilder::numberWithText(double d, std::string_view text) {
  if (keepDigits_ && needsOwnText(d, text)) {
    put(literalNumber(text));
    return;
  }
  number(d);
}
void ValueBuilder::string(std::string_view s) { put(Value(std::string(s))); }
void ValueBuilder::key(std::string_view k) { key_.assign(k); }

Value* ValueBuilder::slot() {
  if (stack_.empty()) return &root_;
  Value* top = stack_.back();
  if (top->is_object()) {
    auto& obj = top->get_ref<Value::object_t&>();
    return &obj[key_];  // a repeated key is overwritten: the last one counts
  }
  auto& arr = top->get_ref<Value::array_t&>();
  arr.emplace_back();
  return &arr.back();
}

void ValueBuilder::put(Value v) {
  *slot() = std::move(v);
  if (stack_.empty()) done_ = true;
}

void ValueBuilder::startObject() {
  Value* s = slot();
  *s = Value::object();
  stack_.push_back(s);
}

void ValueBuilder::startArray() {
  Value* s = slot();
  *s = Value::array();
  stack_.push_back(s);
}

void ValueBuilder::endObject() {
  stack_.pop_back();
  if (stack_.empty()) done_ = true;
}

void ValueBuilder::endArray() { endObject(); }

Status scan(std::string_view text, TokenSink& sink, const ScanOptions* options) {
  if (options != nullptr && options->span != nullptr) *options->span = MemberSpan{};
  if (options != nullptr && options->noted != nullptr) *options->noted = NotedMember{};
  rapidjson::MemoryStream ms(text.data(), text.size());
  Driver d(text, sink, options, ms);
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult r = reader.Parse<kFlags>(ms, d);
  std::string replaced;
  bool escapesReplaced = false;
  // Rare: the text is read again, with what stopped the reader replaced, handing the
  // sink only what it has not had yet. Every replacement keeps the text's length.
  while (r.IsError()) {
    if (!escapesReplaced && (d.loneSurrogate() || r.Code() == rapidjson::kParseErrorStringUnicodeSurrogateInvalid)) {
      // Lone surrogate escapes become \ufffd.
      replaced = withLoneSurrogatesReplaced(text);
      escapesReplaced = true;
    } else if (r.Code() == rapidjson::kParseErrorNumberTooBig && !d.numberOutOfRange()) {
      // A number beyond the double range is sound JSON: it is read again as a stand-in
      // of its length, and the sink is offered its own text. Every such number from here
      // on gets its stand-in now, so a text of many is read again once, not once each.
      const size_t start = r.Offset();
      const size_t end = numberEnd(text, start);
      if (end <= start + 3 || !d.replaceTooBig(start, std::string(text.substr(start, end - start)))) break;
      if (replaced.empty()) replaced.assign(text);
      standIn(replaced, start, end);
      standInForHugeNumbers(replaced, end, d);
    } else {
      break;
    }
    text = replaced;
    rapidjson::MemoryStream again(text.data(), text.size());
    d.resume(text, again, escapesReplaced);
    r = reader.Parse<kFlags>(again, d);
  }
  if (r.IsError()) {
    if (options != nullptr && options->span != nullptr) *options->span = MemberSpan{};
    std::string message = d.numberOutOfRange() ? std::string(kNumberOutOfRange)
                                               : syntaxMessage(text, r.Code(), r.Offset(), d.depthExceeded());
    return fail(std::move(message), ErrorKind::kJsonSyntax);
  }
  // The reader takes a NUL byte for the end of its input. Inside the value one fails the
  // parse, so a NUL in a text that parsed stands after the value: trailing bytes.
  if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
    if (options != nullptr && options->span != nullptr) *options->span = MemberSpan{};
    const size_t at = static_cast<size_t>(static_cast<const char*>(nul) - text.data());
    return fail(syntaxMessage(text, rapidjson::kParseErrorDocumentRootNotSingular, at, false), ErrorKind::kJsonSyntax);
  }
  return {};
}

Result<Value> parse(std::string_view text) {
  ValueBuilder b;
  REREV_RETURN_IF_ERROR(scan(text, b));
  return b.take();
}

bool holdsLoneSurrogateEscape(std::string_view text) { return nextLoneSurrogate(text, 0) != std::string_view::npos; }

Result<Value> parseKeepingDigits(std::string_view text) {
  ValueBuilder b(false, true);
  REREV_RETURN_IF_ERROR(scan(text, b));
  return b.take();
}

Value literalNumber(std::string_view text) {
  return Value::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kLiteralNumberSubtype);
}

bool literalNumberText(const Value& v, std::string_view& text) {
  if (!v.is_binary()) return false;
  const auto& b = v.get_binary();
  if (!b.has_subtype() || b.subtype() != kLiteralNumberSubtype) return false;
  text = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  return true;
}

Result<Value> parseWithSpan(std::string_view text, std::string_view key, MemberSpan* span) {
  ValueBuilder b;
  ScanOptions options{key, span, {}};
  REREV_RETURN_IF_ERROR(scan(text, b, &options));
  return b.take();
}

const char* kindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    default:
      return "value";
  }
}

Value deepCopy(const Value& v) {
  if (!v.is_structured()) return v;
  Value out;
  struct Item {
    const Value* src;
    Value* dst;
  };
  std::vector<Item> todo{{&v, &out}};
  while (!todo.empty()) {
    Item item = todo.back();
    todo.pop_back();
    if (!item.src->is_structured()) {
      *item.dst = *item.src;
      continue;
    }
    if (item.src->is_object()) {
      *item.dst = Value::object();
      auto& obj = item.dst->get_ref<Value::object_t&>();
      for (auto it = item.src->begin(); it != item.src->end(); ++it) {
        todo.push_back(Item{&it.value(), &obj[it.key()]});  // map nodes never move
      }
    } else {
      *item.dst = Value::array();
      auto& arr = item.dst->get_ref<Value::array_t&>();
      arr.resize(item.src->size());  // sized before any child pointer is taken
      for (size_t i = 0; i < arr.size(); ++i) todo.push_back(Item{&(*item.src)[i], &arr[i]});
    }
  }
  return out;
}

void numbersToFloat(Value& v) {
  std::vector<Value*> todo{&v};
  while (!todo.empty()) {
    Value* cur = todo.back();
    todo.pop_back();
    if (cur->is_number_integer() || cur->is_number_unsigned()) {
      *cur = cur->get<double>();
    } else if (cur->is_structured()) {
      for (auto& child : *cur) todo.push_back(&child);
    }
  }
}

}  // namespace rerev::json
