// JSON text -> json::Value through RapidJSON's iterative SAX reader, so that nesting
// depth never turns into native recursion.
#include <nlohmann/json.hpp>
#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <fmt/format.h>

#include <vector>

#include "common/json.h"
#include "common/json_tokens.h"
#include "common/record_stream.h"
#include "common/text.h"
#include "common/utf8.h"

namespace rerev::json {
namespace {

// Feeds RapidJSON's SAX events to a TokenSink: caps the depth, replaces invalid UTF-8,
// and reports (and optionally routes) one top-level member.
class Driver {
 public:
  Driver(std::string_view text, TokenSink& sink, const ScanOptions* options, rapidjson::MemoryStream& ms)
      : text_(text), options_(options), ms_(ms) {
    main_ = &sink;
    use(sink);
  }

  bool depthExceeded() const { return depthExceeded_; }

  bool Null() { return scalar([](auto& s) { s.null(); }); }
  bool Bool(bool b) { return scalar([b](auto& s) { s.boolean(b); }); }
  bool Int(int i) { return scalar([i](auto& s) { s.integer(i); }); }
  bool Uint(unsigned u) { return scalar([u](auto& s) { s.integer(static_cast<int64_t>(u)); }); }
  bool Int64(int64_t i) { return scalar([i](auto& s) { s.integer(i); }); }
  bool Uint64(uint64_t u) {
    if (u <= static_cast<uint64_t>(INT64_MAX)) return scalar([u](auto& s) { s.integer(static_cast<int64_t>(u)); });
    return scalar([u](auto& s) { s.unsignedInteger(u); });
  }
  bool Double(double d) { return scalar([d](auto& s) { s.number(d); }); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    std::string_view sv(s, n);
    if (utf8::isValid(sv)) return scalar([sv](auto& k) { k.string(sv); });
    std::string fixed = utf8::replaceInvalid(sv);
    return scalar([&fixed](auto& k) { k.string(fixed); });
  }
  bool StartObject() {
    if (!open()) return false;
    emit([](auto& s) { s.startObject(); });
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    emit([](auto& s) { s.endObject(); });
    close();
    return true;
  }
  bool StartArray() {
    if (!open()) return false;
    emit([](auto& s) { s.startArray(); });
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    emit([](auto& s) { s.endArray(); });
    close();
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    std::string_view sv(s, n);
    std::string fixed;
    if (!utf8::isValid(sv)) {
      fixed = utf8::replaceInvalid(sv);
      sv = fixed;
    }
    if (options_ != nullptr && depth_ == 1 && (sv == options_->spanKey || equalFold(sv, options_->spanKey))) {
      // The value starts after the key's closing quote, blanks and the colon.
      size_t p = ms_.Tell();
      while (p < text_.size() &&
             (text_[p] == ' ' || text_[p] == '\t' || text_[p] == '\n' || text_[p] == '\r' || text_[p] == ':')) {
        ++p;
      }
      spanStart_ = p;
      capturing_ = true;
      if (options_->route) {
        use(options_->route());
        return true;  // the main sink never sees the routed member
      }
    }
    emit([sv](auto& s) { s.key(sv); });
    return true;
  }

 private:
  // Tokens for a record decoder go to it directly (its handlers inline here); others
  // through the TokenSink interface.
  void use(TokenSink& sink) {
    sink_ = &sink;
    fast_ = dynamic_cast<StreamDecoder*>(&sink);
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
    emit(f);
    valueDone(0);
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
        options_->span->length = ms_.Tell() + pending - spanStart_;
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
  rapidjson::MemoryStream& ms_;
  int depth_ = 0;
  bool depthExceeded_ = false;
  bool capturing_ = false;
  size_t spanStart_ = 0;
};

std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  unsigned char u = static_cast<unsigned char>(c);
  if (u < 0x20 || u >= 0x7f) return fmt::format("'\\x{:02x}'", u);
  return fmt::format("'{}'", c);
}

// Messages in the words of Go's encoding/json where a counterpart exists.
std::string syntaxMessage(std::string_view text, rapidjson::ParseErrorCode code, size_t offset, bool depth) {
  if (depth) return "exceeded max depth";
  if (offset >= text.size() || code == rapidjson::kParseErrorDocumentEmpty) return "unexpected end of JSON input";
  std::string c = quoteChar(text[offset]);
  switch (code) {
    case rapidjson::kParseErrorDocumentRootNotSingular:
      return fmt::format("invalid character {} after top-level value", c);
    case rapidjson::kParseErrorValueInvalid:
      return fmt::format("invalid character {} looking for beginning of value", c);
    case rapidjson::kParseErrorObjectMissName:
      return fmt::format("invalid character {} looking for beginning of object key string", c);
    case rapidjson::kParseErrorObjectMissColon:
      return fmt::format("invalid character {} after object key", c);
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return fmt::format("invalid character {} after object key:value pair", c);
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return fmt::format("invalid character {} after array element", c);
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
    case rapidjson::kParseErrorStringEscapeInvalid:
      return fmt::format("invalid character {} in string escape code", c);
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      return "invalid surrogate pair in string escape code";
    case rapidjson::kParseErrorStringMissQuotationMark:
    case rapidjson::kParseErrorStringInvalidEncoding:
      return fmt::format("invalid character {} in string literal", c);
    case rapidjson::kParseErrorNumberTooBig:
      return "number out of range";
    case rapidjson::kParseErrorNumberMissFraction:
      return fmt::format("invalid character {} after decimal point in numeric literal", c);
    case rapidjson::kParseErrorNumberMissExponent:
      return fmt::format("invalid character {} in exponent of numeric literal", c);
    default:
      return fmt::format("invalid character {} looking for beginning of value", c);
  }
}

}  // namespace

void ValueBuilder::null() { put(Value(nullptr)); }
void ValueBuilder::boolean(bool b) { put(Value(b)); }
void ValueBuilder::integer(int64_t i) { put(floatNumbers_ ? Value(static_cast<double>(i)) : Value(i)); }
void ValueBuilder::unsignedInteger(uint64_t u) { put(floatNumbers_ ? Value(static_cast<double>(u)) : Value(u)); }
void ValueBuilder::number(double d) { put(Value(d)); }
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
  rapidjson::MemoryStream ms(text.data(), text.size());
  Driver d(text, sink, options, ms);
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag;
  rapidjson::ParseResult r = reader.Parse<kFlags>(ms, d);
  if (r.IsError()) {
    if (options != nullptr && options->span != nullptr) *options->span = MemberSpan{};
    return fail(syntaxMessage(text, r.Code(), r.Offset(), d.depthExceeded()), ErrorKind::kJsonSyntax);
  }
  return {};
}

Result<Value> parse(std::string_view text) {
  ValueBuilder b;
  if (auto st = scan(text, b); !st) return std::unexpected(st.error());
  return b.take();
}

Result<Value> parseWithSpan(std::string_view text, std::string_view key, MemberSpan* span) {
  ValueBuilder b;
  ScanOptions options{key, span, {}};
  if (auto st = scan(text, b, &options); !st) return std::unexpected(st.error());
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
