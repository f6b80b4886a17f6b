// JSON text -> json::Value through RapidJSON's iterative SAX reader, so that nesting
// depth never turns into native recursion.
#include <nlohmann/json.hpp>
#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <fmt/format.h>

#include <functional>
#include <vector>

#include "common/json.h"
#include "common/utf8.h"

namespace rerev::json {
namespace {

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Builds the value tree. `stack_` holds the open containers; a pointer stays valid
// because no sibling is added to a container while one of its children is open.
class Builder {
 public:
  Builder(std::string_view text, std::string_view spanKey, MemberSpan* span)
      : text_(text), spanKey_(spanKey), span_(span) {}

  Value& root() { return root_; }
  bool depthExceeded() const { return depthExceeded_; }

  bool Null() { return put(Value(nullptr)); }
  bool Bool(bool b) { return put(Value(b)); }
  bool Int(int i) { return put(Value(static_cast<int64_t>(i))); }
  bool Uint(unsigned u) { return put(Value(static_cast<int64_t>(u))); }
  bool Int64(int64_t i) { return put(Value(i)); }
  bool Uint64(uint64_t u) {
    if (u <= static_cast<uint64_t>(INT64_MAX)) return put(Value(static_cast<int64_t>(u)));
    return put(Value(u));
  }
  bool Double(double d) { return put(Value(d)); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    std::string_view sv(s, n);
    if (utf8::isValid(sv)) return put(Value(std::string(sv)));
    return put(Value(utf8::replaceInvalid(sv)));
  }
  bool StartObject() { return open(Value::value_t::object); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Value::value_t::array); }
  bool EndArray(rapidjson::SizeType) { return close(); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    std::string_view sv(s, n);
    if (utf8::isValid(sv)) {
      key_.assign(sv);
    } else {
      key_ = utf8::replaceInvalid(sv);
    }
    if (span_ != nullptr && stack_.size() == 1 && (key_ == spanKey_ || asciiEqualFold(key_, spanKey_))) {
      // The value starts after the key's closing quote, blanks and the colon.
      size_t p = pos_ ? pos_() : 0;
      while (p < text_.size() && (text_[p] == ' ' || text_[p] == '\t' || text_[p] == '\n' || text_[p] == '\r' ||
                                  text_[p] == ':')) {
        ++p;
      }
      spanStart_ = p;
      capturing_ = true;
    }
    return true;
  }

  std::function<size_t()> pos_;

 private:
  Value* slot() {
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

  // `pending` counts bytes of the value's last token not yet consumed when the reader
  // reports it (the closing bracket of a container).
  void valueDone(size_t pending = 0) {
    if (capturing_ && stack_.size() == 1) {
      span_->present = true;
      span_->offset = spanStart_;
      span_->length = (pos_ ? pos_() : spanStart_) + pending - spanStart_;
      capturing_ = false;
    }
  }

  bool put(Value v) {
    *slot() = std::move(v);
    valueDone();
    return true;
  }

  bool open(Value::value_t t) {
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      depthExceeded_ = true;
      return false;
    }
    Value* s = slot();
    *s = Value(t);
    stack_.push_back(s);
    return true;
  }

  bool close() {
    stack_.pop_back();
    valueDone(1);
    return true;
  }

  std::string_view text_;
  std::string_view spanKey_;
  MemberSpan* span_;
  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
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

Result<Value> parseImpl(std::string_view text, std::string_view key, MemberSpan* span) {
  if (span != nullptr) *span = MemberSpan{};
  rapidjson::MemoryStream ms(text.data(), text.size());
  Builder b(text, key, span);
  b.pos_ = [&ms]() { return ms.Tell(); };
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag;
  rapidjson::ParseResult r = reader.Parse<kFlags>(ms, b);
  if (r.IsError()) {
    std::string msg = syntaxMessage(text, r.Code(), r.Offset(), b.depthExceeded());
    if (span != nullptr) *span = MemberSpan{};
    return fail(std::move(msg), ErrorKind::kJsonSyntax);
  }
  return std::move(b.root());
}

}  // namespace

Result<Value> parse(std::string_view text) { return parseImpl(text, {}, nullptr); }

Result<Value> parseWithSpan(std::string_view text, std::string_view key, MemberSpan* span) {
  return parseImpl(text, key, span);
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
