// YAML through libyaml's event reader: the tree is built here from its events, so the
// resolution of plain scalars follows the YAML 1.2 core schema (on and yes are texts;
// numbers whose value other readers see otherwise keep their own text),
// aliases are expanded into copies under the caps, and what the tree cannot hold
// (comments, directives, tags outside the core schema, merge keys, anchors and aliases,
// keys that are not texts, and what libyaml is known to misread) is noticed on the way.
#include <yaml.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <iterator>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/number_text.h"
#include "common/propagate.h"
#include "common/text.h"
#include "common/utf8.h"
#include "codecs/json_equality.h"
#include "codecs/tree_codecs.h"

namespace rerev::codecs {
namespace {

constexpr const char* kStrTag = "tag:yaml.org,2002:str";
constexpr const char* kIntTag = "tag:yaml.org,2002:int";
constexpr const char* kFloatTag = "tag:yaml.org,2002:float";
constexpr const char* kBoolTag = "tag:yaml.org,2002:bool";
constexpr const char* kNullTag = "tag:yaml.org,2002:null";

// The words are compared as views, which look at the length first.
bool isNullWord(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> boolWord(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+ within 64 bits; beyond them the scalar's own
// text, so that its digits are kept.
std::optional<json::Value> intWord(const std::string& s) {
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  int base = 10;
  std::string digits = s.substr(i);
  if (i == 0 && s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    base = s[1] == 'o' ? 8 : 16;
    digits = s.substr(2);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    bool okc = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                          : (c >= '0' && c < static_cast<char>('0' + base));
    if (!okc) return std::nullopt;
  }
  errno = 0;
  unsigned long long mag = std::strtoull(digits.c_str(), nullptr, base);
  if (errno == ERANGE) return json::literalNumber(s);
  if (!neg) {
    if (mag <= static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())) return json::Value(static_cast<int64_t>(mag));
    return json::Value(static_cast<uint64_t>(mag));
  }
  if (mag <= static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()) + 1ULL) {
    return json::Value(static_cast<int64_t>(0 - mag));
  }
  return json::literalNumber(s);
}

// A float scalar: a double, or its own text when no double holds its value.
json::Value floatValue(double d, const std::string& s) {
  if (std::isfinite(d) && needsOwnText(d, s)) return json::literalNumber(s);
  return json::Value(d);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, matched by hand: a regular
// expression engine that backtracks by recursion runs out of stack on a long scalar.
bool decimalWord(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool whole = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits() && !whole) return false;
  } else if (!whole) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

std::optional<double> floatWord(const std::string& s) {
  const std::string_view w = s;
  if (w == ".inf" || w == ".Inf" || w == ".INF" || w == "+.inf" || w == "+.Inf" || w == "+.INF") {
    return std::numeric_limits<double>::infinity();
  }
  if (w == "-.inf" || w == "-.Inf" || w == "-.INF") return -std::numeric_limits<double>::infinity();
  if (w == ".nan" || w == ".NaN" || w == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  if (!decimalWord(s)) return std::nullopt;
  return std::strtod(s.c_str(), nullptr);
}

// An integer as most YAML readers take it: a sign, then digits in the base that a
// prefix names (0b, 0o, 0x in either case), a leading 0 naming octal.
bool prefixedIntWord(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  int base = 10;
  if (s.size() > 2 && s[0] == '0') {
    char k = static_cast<char>(s[1] | 0x20);
    base = k == 'b' ? 2 : k == 'o' ? 8 : k == 'x' ? 16 : 10;
    if (base != 10) s.remove_prefix(2);
  }
  if (base == 10 && s.size() > 1 && s[0] == '0') base = 8;
  if (s.empty()) return false;
  for (char c : s) {
    bool digit = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                            : (c >= '0' && c < static_cast<char>('0' + std::min(base, 10)));
    if (!digit) return false;
  }
  return true;
}

// Plain scalars that the YAML 1.1 readers (and the libraries that keep their rules)
// take for numbers of another value than the core schema gives them, or for numbers
// where it sees texts: a leading zero ("0644", an octal file mode to them), "_" among
// the digits, the prefixes 0B, 0O, 0X and 0b, a sign before a prefix. What such a
// scalar means depends on its reader, so it keeps its own text: whoever reads the
// merged document reads the value it read before.
bool readerDependentNumber(const std::string& s) {
  if (s.find('_') != std::string::npos) {
    std::string bare;
    for (char c : s) {
      if (c != '_') bare += c;
    }
    return prefixedIntWord(bare) || decimalWord(bare);
  }
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.size() > 1 && digits[0] == '0' && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    return true;
  }
  return prefixedIntWord(s) && !intWord(s);
}

// Whether a plain scalar may resolve to anything but a text: every null, bool and
// number word starts with one of these (a number with "_" among its digits may start
// with "_"), so most words of a document are settled by their first byte.
bool mayResolveOtherwise(std::string_view s) {
  return s.empty() || std::string_view("+-._~0123456789nNtTfF").find(s[0]) != std::string_view::npos;
}

// The kind a plain scalar resolves to.
json::Value resolvePlain(const std::string& s) {
  if (!mayResolveOtherwise(s)) return s;
  // A few decimal digits without a leading zero: an integer to every reader.
  if (!s.empty() && s.size() <= 18 && (s.size() == 1 || s[0] != '0') &&
      std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t n = 0;
    for (char c : s) n = n * 10 + (c - '0');
    return json::Value(n);
  }
  if (isNullWord(s)) return nullptr;
  if (auto b = boolWord(s)) return *b;
  // Numbers start with a sign, a digit, "." or "_".
  if (std::string_view("~nNtTfF").find(s[0]) != std::string_view::npos) return s;
  if (readerDependentNumber(s)) return json::literalNumber(s);
  if (auto i = intWord(s)) return *i;
  if (auto f = floatWord(s)) return floatValue(*f, s);
  return s;
}

Result<json::Value> resolveTagged(const std::string& tag, const std::string& s) {
  if (tag == kStrTag) return json::Value(s);
  if (tag == kNullTag) return json::Value(nullptr);
  if (tag == kBoolTag) {
    if (auto b = boolWord(s)) return json::Value(*b);
    return fail("yaml: cannot decode " + quote(s) + " as a bool");
  }
  if (tag == kIntTag) {
    if (auto i = intWord(s)) return *i;
    return fail("yaml: cannot decode " + quote(s) + " as an int");
  }
  if (tag == kFloatTag) {
    if (auto i = intWord(s); i && i->is_number_integer()) return floatValue(i->get<double>(), s);
    if (auto f = floatWord(s)) return floatValue(*f, s);
    return fail("yaml: cannot decode " + quote(s) + " as a float");
  }
  return json::Value(s);  // other tags (timestamps among them) read as text
}

// A collection key's text is its JSON text up to this many bytes; a longer one stands in
// as a short text of its kind and a hash of its value. A key that is a mapping holds its
// own keys as texts, so its JSON text escapes theirs once more: without the bound, keys
// nested as keys double at each level ("{{{...}}}" of 57 bytes would be a text of
// hundreds of megabytes), and aliases copy such keys again. The tree does not carry such
// a key in any case; its stand-in only keeps keys apart that differ, and alike that are
// the same, for whoever compares the trees.
constexpr size_t kMaxCollectionKeyBytes = 1024;

std::string collectionKeyStandIn(const json::Value& k) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  uint64_t h = valueHash(k);
  std::string out = k.is_object() ? "{...}#" : "[...]#";
  for (int shift = 60; shift >= 0; shift -= 4) out += kHexDigits[(h >> shift) & 0xF];
  return out;
}

// The text form (%v) of a non-text mapping key, as a tree without such keys holds it.
std::string keyText(const json::Value& k) {
  if (k.is_string()) return k.get<std::string>();
  if (k.is_null()) return "<nil>";
  if (k.is_boolean()) return k.get<bool>() ? "true" : "false";
  if (k.is_number_unsigned()) return std::to_string(k.get<uint64_t>());
  if (k.is_number_integer()) return std::to_string(k.get<int64_t>());
  if (k.is_number_float()) return formatFloat(k.get<double>());
  auto t = json::encode(k);
  if (!t) return std::string();
  if ((k.is_object() || k.is_array()) && t->size() > kMaxCollectionKeyBytes) return collectionKeyStandIn(k);
  return *t;
}

// A key that is not a text, as a note of what the tree cannot carry names it.
std::string nonTextKey(const json::Value& k) {
  std::string_view number;
  if (k.is_null()) return "a key that is not a text (null)";
  if (k.is_array()) return "a list as a key";
  if (k.is_object()) return "a mapping as a key";
  if (json::literalNumberText(k, number)) return "a key that is not a text (" + std::string(number) + ")";
  return "a key that is not a text (" + keyText(k) + ")";
}

constexpr const char* kMapTag = "tag:yaml.org,2002:map";
constexpr const char* kSeqTag = "tag:yaml.org,2002:seq";

bool coreScalarTag(std::string_view tag) {
  return tag == kStrTag || tag == kIntTag || tag == kFloatTag || tag == kBoolTag || tag == kNullTag;
}

std::string_view tagOf(const yaml_char_t* tag) {
  return tag == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(tag));
}

// The parser's marks count characters; the comment scan works on bytes. Marks are asked
// for in ascending order, so one cursor walks the text once.
class ByteOffsets {
 public:
  ByteOffsets(std::string_view text, size_t first) : text_(text), first_(first), byte_(first) {}

  size_t operator()(size_t charIndex) {
    if (charIndex < chars_) {
      chars_ = 0;
      byte_ = first_;
    }
    while (chars_ < charIndex && byte_ < text_.size()) {
      ++byte_;
      while (byte_ < text_.size() && (static_cast<unsigned char>(text_[byte_]) & 0xC0) == 0x80) ++byte_;
      ++chars_;
    }
    return byte_;
  }

 private:
  std::string_view text_;
  size_t first_;
  size_t chars_ = 0;
  size_t byte_;
};

class YamlParser {
 public:
  explicit YamlParser(std::string_view text) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    // The reader refuses a null input even when it is empty.
    const char* data = text.empty() ? "" : text.data();
    if (ok_) yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(data), text.size());
  }
  ~YamlParser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  YamlParser(const YamlParser&) = delete;
  YamlParser& operator=(const YamlParser&) = delete;

  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &parser_; }

  Error error() const {
    std::string text = "yaml: ";
    if (parser_.context != nullptr) text += std::string(parser_.context) + ": ";
    text += parser_.problem != nullptr ? parser_.problem : "cannot read the text";
    text += " at line " + std::to_string(parser_.problem_mark.line + 1) + ", column " +
            std::to_string(parser_.problem_mark.column + 1);
    return Error(std::move(text));
  }

 private:
  yaml_parser_t parser_{};
  bool ok_ = false;
};

class YamlEvent {
 public:
  YamlEvent() = default;
  ~YamlEvent() { yaml_event_delete(&event_); }
  YamlEvent(const YamlEvent&) = delete;
  YamlEvent& operator=(const YamlEvent&) = delete;
  yaml_event_t* get() { return &event_; }
  const yaml_event_t& operator*() const { return event_; }

 private:
  yaml_event_t event_{};
};

// Builds the tree of the one document from the parser's events, resolving plain scalars
// by the core schema and expanding aliases into copies, counted against the caps. It
// notes the first thing of the text that the tree cannot hold: a comment, a tag outside
// the core schema, a merge key, an alias or a key that is not a text; failing those, an
// anchor. A tree that holds an alias is declined by whoever asks what is uncarried, so for
// them (`copyAliases` false) an alias stands as a null: its copy would only cost time
// and memory, while its size still counts against the caps.
class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, bool copyAliases)
      : text_(text),
        bomBytes_(text.starts_with("\xEF\xBB\xBF") ? 3 : 0),
        offsets_(text, bomBytes_),
        scanComments_(text.find('#') != std::string_view::npos),
        scanQuestions_(text.find('?') != std::string_view::npos),
        blankLastLine_(unterminatedBlankLastLine(text, bomBytes_)),
        copyAliases_(copyAliases),
        maxBytes_(kMaxYamlExpandedBytes + text.size()) {}

  Result<json::Value> build() {
    YamlParser parser(text_);
    if (!parser.ok()) return fail("yaml: cannot start the reader");
    int documents = 0;
    for (;;) {
      YamlEvent event;
      if (yaml_parser_parse(parser.get(), event.get()) == 0) return fail(parser.error());
      const yaml_event_t& e = *event;
      switch (e.type) {
        case YAML_STREAM_END_EVENT:
          noteComments();
          // An anchor no alias names changes no value, but it is the author's all the same.
          if (!firstAnchor_.empty()) lose("an anchor (&" + firstAnchor_ + ")");
          return std::move(root_);
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1) return fail("yaml: a file of several documents cannot be merged");
          // A directive is the author's, and a tree written anew has none: "%YAML 1.1"
          // makes yes and on booleans to its readers, which the core schema here reads
          // as texts and the writer would quote.
          if (e.data.document_start.version_directive != nullptr) {
            lose("a %YAML directive");
          } else if (e.data.document_start.tag_directives.start != e.data.document_start.tag_directives.end) {
            lose("a %TAG directive");
          }
          break;
        case YAML_SCALAR_EVENT:
          REREV_RETURN_IF_ERROR(scalar(e));
          break;
        case YAML_ALIAS_EVENT:
          REREV_RETURN_IF_ERROR(alias(e));
          break;
        case YAML_SEQUENCE_START_EVENT:
          if (scanQuestions_) noteGluedQuestion(offsets_(e.start_mark.index));
          REREV_RETURN_IF_ERROR(open(false, e.data.sequence_start.anchor, tagOf(e.data.sequence_start.tag)));
          break;
        case YAML_MAPPING_START_EVENT:
          if (scanQuestions_) noteGluedQuestion(offsets_(e.start_mark.index));
          REREV_RETURN_IF_ERROR(open(true, e.data.mapping_start.anchor, tagOf(e.data.mapping_start.tag)));
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          REREV_RETURN_IF_ERROR(close());
          break;
        default:
          break;
      }
    }
  }

  // Empty when the tree holds everything the text says.
  const std::string& uncarried() const { return uncarried_; }
  // What the text counted against the caps.
  size_t nodes() const { return nodes_; }
  size_t bytes() const { return bytes_; }

 private:
  struct Frame {
    json::Value value;
    bool mapping = false;
    std::optional<std::string> key;  // a mapping's key waiting for its value
    std::string anchor;
    size_t nodesAtStart = 0;
    size_t bytesAtStart = 0;
  };
  struct Anchored {
    json::Value value;
    size_t nodes = 0;
    size_t bytes = 0;
  };

  void lose(std::string what) {
    if (uncarried_.empty()) uncarried_ = std::move(what);
  }

  Status count(size_t nodes, size_t bytes) {
    nodes_ += nodes;
    bytes_ += bytes;
    if (nodes_ > kMaxYamlNodes) {
      return fail("yaml: document expands past " + std::to_string(kMaxYamlNodes) + " nodes", ErrorKind::kReaderLimit);
    }
    if (bytes_ > maxBytes_) {
      return fail("yaml: document expands past " + std::to_string(maxBytes_) + " bytes", ErrorKind::kReaderLimit);
    }
    return {};
  }

  bool atKey() const { return !stack_.empty() && stack_.back().mapping && !stack_.back().key; }

  Status scalar(const yaml_event_t& e) {
    const auto& s = e.data.scalar;
    std::string text(reinterpret_cast<const char*>(s.value), s.length);
    REREV_RETURN_IF_ERROR(count(1, text.size() + kNodeBytes));
    bool block = s.style == YAML_LITERAL_SCALAR_STYLE || s.style == YAML_FOLDED_SCALAR_STYLE;
    if (scanComments_ || scanQuestions_ || (block && blankLastLine_ != std::string_view::npos)) {
      // The marks count characters and are asked for in ascending order: start, then end.
      size_t from = offsets_(e.start_mark.index);
      size_t to = offsets_(e.end_mark.index);
      noteGluedQuestion(from);
      noteScalarSpan(e, from, to);
      if (block) noteBlockAtEnd(from, to, text);
    }
    std::string_view tag = tagOf(s.tag);
    bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;
    if (plain && tag.empty() && text == "<<" && atKey()) lose("a merge key (<<)");
    json::Value v;
    if (tag.empty()) {
      v = plain ? resolvePlain(text) : json::Value(std::move(text));
    } else if (tag == "!") {
      v = json::Value(std::move(text));
    } else {
      if (!coreScalarTag(tag)) lose("the tag " + std::string(tag));
      REREV_ASSIGN_OR_RETURN(v, resolveTagged(std::string(tag), text));
    }
    return complete(std::move(v), s.anchor, nodes_ - 1, bytes_ - (s.length + kNodeBytes));
  }

  Status alias(const yaml_event_t& e) {
    std::string name(reinterpret_cast<const char*>(e.data.alias.anchor));
    auto it = anchors_.find(name);
    if (it == anchors_.end()) return fail("yaml: the alias " + quote(name) + " names no anchor");
    REREV_RETURN_IF_ERROR(count(it->second.nodes, it->second.bytes));
    if (scanQuestions_) noteGluedQuestion(offsets_(e.start_mark.index));
    lose("an alias (*" + name + ")");
    return complete(copyAliases_ ? json::Value(it->second.value) : json::Value(), nullptr, 0, 0);
  }

  Status open(bool mapping, const yaml_char_t* anchor, std::string_view tag) {
    if (stack_.size() >= static_cast<size_t>(kMaxYamlDepth)) {
      return fail("yaml: document nests deeper than " + std::to_string(kMaxYamlDepth) + " levels",
                  ErrorKind::kReaderLimit);
    }
    REREV_RETURN_IF_ERROR(count(1, kNodeBytes));
    if (!tag.empty() && tag != "!" && tag != (mapping ? kMapTag : kSeqTag)) lose("the tag " + std::string(tag));
    Frame f;
    f.value = mapping ? json::Value::object() : json::Value::array();
    f.mapping = mapping;
    if (anchor != nullptr) f.anchor = reinterpret_cast<const char*>(anchor);
    f.nodesAtStart = nodes_ - 1;
    f.bytesAtStart = bytes_ - kNodeBytes;
    stack_.push_back(std::move(f));
    return {};
  }

  Status close() {
    if (stack_.empty()) return {};
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    const yaml_char_t* anchor = f.anchor.empty() ? nullptr : reinterpret_cast<const yaml_char_t*>(f.anchor.c_str());
    return complete(std::move(f.value), anchor, f.nodesAtStart, f.bytesAtStart);
  }

  // A finished node goes to its parent: a list's next item, a mapping's key or value, or
  // the document itself.
  Status complete(json::Value v, const yaml_char_t* anchor, size_t nodesAtStart, size_t bytesAtStart) {
    if (anchor != nullptr) {
      const char* name = reinterpret_cast<const char*>(anchor);
      if (firstAnchor_.empty()) firstAnchor_ = name;
      anchors_.insert_or_assign(
          name, Anchored{copyAliases_ ? v : json::Value(), nodes_ - nodesAtStart, bytes_ - bytesAtStart});
    }
    if (stack_.empty()) {
      root_ = std::move(v);
      return {};
    }
    Frame& parent = stack_.back();
    if (!parent.mapping) {
      parent.value.push_back(std::move(v));
      return {};
    }
    if (!parent.key) {
      std::string key = keyText(v);
      if (!v.is_string()) {
        // Written back, 1 would become "1" and null a made-up word.
        lose(nonTextKey(v));
      } else if (holdsKey(parent.value, key)) {
        return fail("yaml: the key " + quote(key) + " appears twice in one mapping");
      }
      parent.key = std::move(key);
      return {};
    }
    // A document's keys mostly come in order: the entry mostly goes at the end, where
    // the hint puts it without a search. (Keys that are not texts may repeat as text:
    // the last one holds.)
    auto& members = parent.value.get_ref<json::Value::object_t&>();
    members.insert_or_assign(members.end(), std::move(*parent.key), std::move(v));
    parent.key.reset();
    return {};
  }

  // Whether a mapping holds `key`; a key beyond its last one is settled without a search.
  static bool holdsKey(const json::Value& mapping, const std::string& key) {
    const auto& members = mapping.get_ref<const json::Value::object_t&>();
    if (members.empty() || members.rbegin()->first < key) return false;
    return members.contains(key);
  }

  // libyaml takes a '?' in a flow collection for a key's indicator even with no blank
  // after it, where YAML reads the start of a plain scalar: "{?foo: bar}" holds the key
  // "?foo" and "[?x]" the text "?x", which libyaml reads as the key "foo" and a mapping.
  // So the tree of a node that starts right after a '?' (at a character that could go on
  // a scalar: not a blank, a line break or a flow indicator) is not the document's.
  void noteGluedQuestion(size_t at) {
    if (at <= bomBytes_ || at >= text_.size() || text_[at - 1] != '?') return;
    if (std::string_view(" \t\r\n,[]{}").find(text_[at]) != std::string_view::npos) return;
    lose("a '?' written right before a node in a flow collection");
  }

  // libyaml misreads a block scalar that ends the text on a blank line without a line
  // break. Keep-chomped ("|+", ">+"), it loses that last line when it is blank: "- |+\n   "
  // reads as "" where YAML reads "\n". Clip-chomped ("|", ">", no indicator), it loses
  // the line break that clipping keeps when that line is more indented than the scalar
  // (content, then): "foo: |\n  x\n   " reads as "x\n " where YAML reads "x\n \n". A
  // clipped scalar that holds anything ends on a line break, so one that does not was
  // misread. `from` and `to` are the scalar's bytes, header included; `value` its text.
  void noteBlockAtEnd(size_t from, size_t to, std::string_view value) {
    if (blankLastLine_ == std::string_view::npos || to < blankLastLine_) return;
    size_t indicator = text_.find_first_of("|>", from);
    if (indicator == std::string_view::npos || indicator >= to) return;
    char chomping = 0;
    for (size_t k = indicator + 1; k < to && k < indicator + 3; ++k) {
      char c = text_[k];
      if (c == '+' || c == '-') {
        chomping = c;
        break;
      }
      if (!(c >= '1' && c <= '9')) break;
    }
    if (chomping == '+') {
      lose("a keep-chomped block scalar that ends the text on a blank line without a line break");
    } else if (chomping == 0 && !value.empty() && value.back() != '\n') {
      lose("a clip-chomped block scalar that ends the text on a more-indented blank line without a line break");
    }
  }

  // Where the text's last line starts when that line is blank (spaces and tabs, at least
  // one) and no line break ends it; npos otherwise.
  static size_t unterminatedBlankLastLine(std::string_view text, size_t bomBytes) {
    if (text.size() <= bomBytes || text.back() == '\n' || text.back() == '\r') return std::string_view::npos;
    size_t at = text.find_last_of("\r\n");
    at = at == std::string_view::npos ? bomBytes : std::max(at + 1, bomBytes);
    if (text.find_first_not_of(" \t", at) != std::string_view::npos) return std::string_view::npos;
    return at;
  }

  // Where a scalar's text lies, so that a '#' inside it is not taken for a comment. A
  // block scalar's header line (its indicator, and a comment after it) stays outside.
  void noteScalarSpan(const yaml_event_t& e, size_t from, size_t to) {
    if (!scanComments_) return;
    auto style = e.data.scalar.style;
    if (style == YAML_LITERAL_SCALAR_STYLE || style == YAML_FOLDED_SCALAR_STYLE) {
      size_t nl = text_.find('\n', from);
      from = nl == std::string_view::npos || nl >= to ? to : nl + 1;
    }
    if (from < to) scalarSpans_.emplace_back(from, to);
  }

  // A '#' outside every scalar is a comment. YAML wants a blank before one, but the
  // reader also takes "x"#c and [a]#c for a value and a comment, so the blank is not
  // asked for: a '#' the values do not account for is text the tree would drop.
  void noteComments() {
    if (!scanComments_) return;
    size_t span = 0;
    for (size_t i = text_.find('#', bomBytes_); i != std::string_view::npos; i = text_.find('#', i + 1)) {
      while (span < scalarSpans_.size() && scalarSpans_[span].second <= i) ++span;
      if (span < scalarSpans_.size() && scalarSpans_[span].first <= i) continue;
      lose("a comment");
      return;
    }
  }

  // What one node costs beyond its text, for the cap on expanded size.
  static constexpr size_t kNodeBytes = 32;

 public:
  // What a document's root mapping counts against the cap on expanded size.
  static constexpr size_t kRootBytes = kNodeBytes;

 private:

  std::string_view text_;
  size_t bomBytes_;
  ByteOffsets offsets_;
  bool scanComments_;
  bool scanQuestions_;
  size_t blankLastLine_;
  bool copyAliases_;
  size_t maxBytes_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchored> anchors_;
  std::vector<std::pair<size_t, size_t>> scalarSpans_;
  json::Value root_;
  size_t nodes_ = 0;
  size_t bytes_ = 0;
  std::string uncarried_;
  std::string firstAnchor_;
};

// Text the reader would take for UTF-16 or UTF-32: a NUL among the first four bytes.
bool looksWide(std::string_view text) { return text.substr(0, 4).find('\0') != std::string_view::npos; }

bool plainSafe(const std::string& s) {
  if (s.empty()) return false;
  char c0 = s[0];
  if (!((c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z') || c0 == '_')) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
          c == '.' || c == '/')) {
      return false;
    }
  }
  if (s.size() <= 5) {
    std::string lower = toLower(s);
    for (const char* w : {"true", "false", "yes", "no", "on", "off", "null", "y", "n"}) {
      if (lower == w) return false;
    }
  }
  // "_1" reads back as a number.
  return !mayResolveOtherwise(s) || resolvePlain(s).is_string();
}

// Characters a double-quoted scalar must escape beyond what JSON escapes: those outside
// YAML's printable set (DEL, the C1 controls, U+FFFE, U+FFFF), NEL, which YAML 1.1
// readers take for a line break, and the byte-order mark, which some readers drop
// wherever it stands. JSON's escapes already cover the C0 controls, LS and PS.
bool yamlOnlyEscape(char32_t c) {
  return c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0xFEFF || c == 0xFFFE || c == 0xFFFF;
}

void appendYamlEscape(std::string& out, char32_t c) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  if (c <= 0xFF) {
    out += "\\x";
  } else {
    out += "\\u";
    out += kHexDigits[(c >> 12) & 0xF];
    out += kHexDigits[(c >> 8) & 0xF];
  }
  out += kHexDigits[(c >> 4) & 0xF];
  out += kHexDigits[c & 0xF];
}

// `s` double-quoted: JSON's escapes, whose forms YAML reads alike, and \xNN or \uNNNN
// for what YAML alone must escape.
void appendYamlQuoted(std::string& out, std::string_view s) {
  size_t i = 0, run = 0, width = 1;
  std::string piece;
  bool opened = false;
  for (; i < s.size(); i += width) {
    width = 1;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x7F) continue;
    char32_t c = b == 0x7F ? char32_t{0x7F} : utf8::decode(s, i, width);
    if (!yamlOnlyEscape(c)) continue;
    piece.clear();
    json::appendQuoted(piece, s.substr(run, i - run));
    out.append(piece, opened ? 1 : 0, piece.size() - (opened ? 2 : 1));
    opened = true;
    appendYamlEscape(out, c);
    run = i + width;
  }
  if (!opened) {
    json::appendQuoted(out, s);
    return;
  }
  piece.clear();
  json::appendQuoted(piece, s.substr(run));
  out.append(piece, 1, std::string::npos);
}

void appendText(std::string& out, const std::string& s) {
  if (plainSafe(s)) {
    out += s;
  } else {
    appendYamlQuoted(out, s);
  }
}

// YAML readers take a key for an implicit one (`key:`) only within 1,024 characters
// from its start to the ':'.
constexpr size_t kMaxImplicitKeyChars = 1024;

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

bool appendScalar(std::string& out, const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
      out += "null";
      return true;
    case json::Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case json::Value::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return true;
    case json::Value::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return true;
    case json::Value::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) {
        out += ".nan";
      } else if (std::isinf(d)) {
        out += d > 0 ? ".inf" : "-.inf";
      } else {
        std::string f;
        json::appendFloat(f, d);
        if (f.find_first_of(".eE") == std::string::npos) f += ".0";
        out += f;
      }
      return true;
    }
    case json::Value::value_t::string:
      appendText(out, v.get_ref<const std::string&>());
      return true;
    case json::Value::value_t::binary: {
      std::string_view number;
      if (json::literalNumberText(v, number)) {
        out += number;
        return true;
      }
      const auto& b = v.get_binary();
      appendText(out, std::string(b.begin(), b.end()));
      return true;
    }
    default:
      return false;
  }
}

bool isEmptyCollection(const json::Value& v) { return (v.is_object() || v.is_array()) && v.empty(); }

void emit(std::string& out, const json::Value& v, int indent);
void emitMembers(std::string& out, json::Value::const_iterator first, json::Value::const_iterator last, int indent);

void emitInline(std::string& out, const json::Value& v) {
  if (v.is_object()) {
    out += "{}";
  } else if (v.is_array()) {
    out += "[]";
  } else {
    appendScalar(out, v);
  }
}

// A collection's entries, each starting at column `indent`.
void emit(std::string& out, const json::Value& v, int indent) {
  if (v.is_object()) {
    emitMembers(out, v.begin(), v.end(), indent);
    return;
  }
  std::string pad(static_cast<size_t>(indent), ' ');
  for (const auto& item : v) {
    out += pad;
    out += "-";
    if ((item.is_object() || item.is_array()) && !item.empty()) {
      out += "\n";
      emit(out, item, indent + 4);
    } else {
      out += " ";
      emitInline(out, item);
      out += "\n";
    }
  }
}

// The members [first, last) of a mapping, each starting at column `indent`: a mapping's
// text is its members' texts one after the other.
void emitMembers(std::string& out, json::Value::const_iterator first, json::Value::const_iterator last, int indent) {
  std::string pad(static_cast<size_t>(indent), ' ');
  for (auto it = first; it != last; ++it) {
    out += pad;
    size_t keyAt = out.size();
    appendText(out, it.key());
    if (codePoints(std::string_view(out).substr(keyAt)) > kMaxImplicitKeyChars) {
      // Too long for an implicit key: the explicit form, "? key" and ": value".
      out.insert(keyAt, "? ");
      out += "\n";
      out += pad;
    }
    out += ":";
    const json::Value& child = it.value();
    if ((child.is_object() || child.is_array()) && !child.empty()) {
      out += "\n";
      emit(out, child, indent + 4);
    } else {
      out += " ";
      emitInline(out, child);
      out += "\n";
    }
  }
}

// The nodes the reader counts for `v`: every scalar, key and collection.
size_t readerNodeCount(const json::Value& v) {
  size_t n = 0;
  std::vector<const json::Value*> todo{&v};
  while (!todo.empty()) {
    const json::Value* x = todo.back();
    todo.pop_back();
    ++n;
    if (x->is_object()) {
      n += x->size();  // the keys
      for (const auto& [k, child] : x->items()) todo.push_back(&child);
    } else if (x->is_array()) {
      for (const auto& child : *x) todo.push_back(&child);
    }
  }
  return n;
}

// A mapping of this many members or more is written and read back in pieces at once.
constexpr size_t kReadBackPieceMembers = 4096;
constexpr int kReadBackPieces = 6;

// One piece of a large mapping's text: its members [first, last) written, and whether
// that text reads back as exactly those members with nothing uncarried.
struct ReadBackPiece {
  json::Value::const_iterator first, last;
  std::string text;
  bool readsBack = false;
  size_t nodes = 0;

  void run() {
    emitMembers(text, first, last, 0);
    std::string lost;
    auto again = decodeYaml(text, &lost);
    if (!again || !lost.empty() || !again->is_object()) return;
    auto it = again->begin();
    for (auto want = first; want != last; ++want, ++it) {
      if (it == again->end() || it.key() != want.key() || !sameValue(it.value(), want.value())) return;
      nodes += 1 + readerNodeCount(want.value());
    }
    readsBack = it == again->end();
  }
};


// A text this large that is a plain block mapping is read in pieces at once.
constexpr size_t kReadInPiecesBytes = size_t{1} << 20;
constexpr int kReadPieces = 4;

// Bytes that can start a top-level key where a text is cut.
bool keyStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether every byte of the text is one that opens nothing reaching past its own line
// or indentation: printable ASCII and line feeds, without quotes, block scalar
// indicators, flow collections, comments, complex keys, anchors, aliases, tags,
// directives, reserved indicators or tabs; and no line is a document marker.
bool plainBlockText(std::string_view text) {
  static constexpr auto kRefused = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c >= 0x7F;
    t['\n'] = false;
    for (unsigned char c : std::string_view("\"'|>{}[]#?&*!%@`")) t[c] = true;
    return t;
  }();
  for (char c : text) {
    if (kRefused[static_cast<unsigned char>(c)]) return false;
  }
  for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    std::string_view line = text.substr(at, 3);
    if (line == "---" || line == "...") return false;
    if (text.find('\n', at) == std::string_view::npos) break;
  }
  return true;
}

// The tree of a large text that is one block mapping of plain scalars, read in pieces
// at once; nothing when the text is not one or any piece does not read cleanly, and the
// caller then reads it whole (which also words any error as the whole text's).
// In such a text (see plainBlockText) every line that starts at column 0 with a key's
// first byte starts a member of the top-level mapping: a value's lines, other than an
// indentless list's items, are indented, and nothing else spans lines. So the text
// reads as the members its pieces cut at such lines read as, provided that no key is in
// two pieces and that together they stay within the caps the whole is held to (each
// piece counts a mapping of its own, which the whole counts once).
std::optional<json::Value> decodePlainMappingInPieces(std::string_view text) {
  if (text.size() < kReadInPiecesBytes || !keyStart(text.front()) || !plainBlockText(text)) return std::nullopt;
  std::vector<std::string_view> pieces;
  size_t from = 0;
  for (int i = 1; i < kReadPieces; ++i) {
    size_t at = std::max(from, text.size() * static_cast<size_t>(i) / kReadPieces);
    size_t cut = std::string_view::npos;
    for (at = text.find('\n', at); at != std::string_view::npos && at + 1 < text.size(); at = text.find('\n', at + 1)) {
      if (keyStart(text[at + 1])) {
        cut = at + 1;
        break;
      }
    }
    if (cut == std::string_view::npos) break;
    pieces.push_back(text.substr(from, cut - from));
    from = cut;
  }
  pieces.push_back(text.substr(from));
  if (pieces.size() < 2) return std::nullopt;

  struct Piece {
    std::optional<json::Value> tree;  // set when the piece reads cleanly as a mapping
    size_t nodes = 0, bytes = 0;
  };
  std::vector<Piece> done(pieces.size());
  auto read = [&](size_t i) {
    TreeBuilder builder(pieces[i], false);
    auto tree = builder.build();
    if (!tree || !tree->is_object() || !builder.uncarried().empty()) return;
    done[i] = Piece{std::move(*tree), builder.nodes(), builder.bytes()};
  };
  std::vector<std::thread> helpers;
  std::vector<size_t> onThisThread;
  for (size_t i = 1; i < pieces.size(); ++i) {
    try {
      helpers.emplace_back(read, i);
    } catch (const std::system_error&) {
      onThisThread.push_back(i);  // no thread to be had: read on this one
    }
  }
  read(0);
  for (size_t i : onThisThread) read(i);
  for (std::thread& h : helpers) h.join();

  size_t nodes = 0, bytes = 0;
  for (const Piece& p : done) {
    if (!p.tree) return std::nullopt;
    nodes += p.nodes;
    bytes += p.bytes;
  }
  size_t extraRoots = done.size() - 1;
  nodes -= extraRoots;
  bytes -= extraRoots * TreeBuilder::kRootBytes;
  if (nodes > kMaxYamlNodes || bytes > kMaxYamlExpandedBytes + text.size()) return std::nullopt;
  json::Value tree = std::move(*done[0].tree);
  auto& members = tree.get_ref<json::Value::object_t&>();
  for (size_t i = 1; i < done.size(); ++i) {
    auto& more = done[i].tree->get_ref<json::Value::object_t&>();
    members.merge(more);
    if (!more.empty()) return std::nullopt;  // a key twice: the whole reading says so
  }
  return tree;
}

}  // namespace

Result<json::Value> decodeYaml(std::string_view text, std::string* uncarried) {
  if (looksWide(text) || !utf8::isValid(text)) {
    std::string what = looksWide(text) ? "text in UTF-16 or UTF-32" : "bytes that are not UTF-8";
    if (uncarried == nullptr) return fail("yaml: the text holds " + what);
    *uncarried = std::move(what);
    return json::Value(nullptr);
  }
  if (auto tree = decodePlainMappingInPieces(text)) {
    if (uncarried != nullptr) uncarried->clear();
    return std::move(*tree);
  }
  TreeBuilder builder(text, uncarried == nullptr);
  REREV_ASSIGN_OR_RETURN(auto tree, builder.build());
  if (uncarried != nullptr) *uncarried = builder.uncarried();
  return tree;
}

Result<WrittenTree> encodeYamlReadBack(const json::Value& v) {
  if (!v.is_object() || v.size() < kReadBackPieceMembers) {
    REREV_ASSIGN_OR_RETURN(auto text, encodeYaml(v));
    std::string lost;
    auto again = decodeYaml(text, &lost);
    bool readsBack = again && lost.empty() && sameValue(*again, v);
    return WrittenTree{std::move(text), readsBack};
  }
  // Every member of the top-level mapping starts at column 0 and ends with its line
  // break, and nothing the writer puts down reaches from one member into the next (no
  // block scalars, no anchors, no directives or document markers, every text in one
  // line): the reader takes the whole text as the members it takes each piece for. The
  // pieces together must still stay within the reader's node cap.
  ReadBackPiece pieces[kReadBackPieces];
  auto at = v.begin();
  for (int i = 0; i < kReadBackPieces; ++i) {
    pieces[i].first = at;
    if (i + 1 < kReadBackPieces) {
      std::advance(at, static_cast<ptrdiff_t>(v.size() / kReadBackPieces));
    } else {
      at = v.end();
    }
    pieces[i].last = at;
  }
  std::thread helpers[kReadBackPieces - 1];
  for (int i = 1; i < kReadBackPieces; ++i) {
    try {
      helpers[i - 1] = std::thread([&piece = pieces[i]] { piece.run(); });
    } catch (const std::system_error&) {
      // No thread to be had: that piece is done on this one.
    }
  }
  pieces[0].run();
  for (int i = 1; i < kReadBackPieces; ++i) {
    if (helpers[i - 1].joinable()) {
      helpers[i - 1].join();
    } else {
      pieces[i].run();
    }
  }
  WrittenTree out;
  size_t size = 0, nodes = 1;
  out.readsBack = true;
  for (const ReadBackPiece& p : pieces) {
    size += p.text.size();
    nodes += p.nodes;
    out.readsBack = out.readsBack && p.readsBack;
  }
  out.readsBack = out.readsBack && nodes <= kMaxYamlNodes;
  out.text.reserve(size);
  for (const ReadBackPiece& p : pieces) out.text += p.text;
  return out;
}

Result<std::string> encodeYaml(const json::Value& v) {
  std::string out;
  if (isEmptyCollection(v) || !(v.is_object() || v.is_array())) {
    emitInline(out, v);
    out += "\n";
    return out;
  }
  emit(out, v, 0);
  return out;
}

}  // namespace rerev::codecs
