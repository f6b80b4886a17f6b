// YAML through yaml-cpp: its parser builds shared nodes (an alias is the anchored node
// itself), and scalars carry their tag ("?" plain, "!" quoted, or an explicit one), so
// the resolution of plain scalars is done here, by the YAML 1.2 core schema.
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <limits>
#include <regex>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/number_text.h"
#include "common/text.h"
#include "merge/tree_codecs.h"

namespace rerev::merge {
namespace {

// The full forms that the shorthands !!str, !!int, !!float, !!bool and !!null stand for in a
// parsed node's tag.
constexpr const char* kStrTag = "tag:yaml.org,2002:str";
constexpr const char* kIntTag = "tag:yaml.org,2002:int";
constexpr const char* kFloatTag = "tag:yaml.org,2002:float";
constexpr const char* kBoolTag = "tag:yaml.org,2002:bool";
constexpr const char* kNullTag = "tag:yaml.org,2002:null";

bool isNullWord(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> boolWord(const std::string& s) {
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
  // A prefix counts only without a sign and with at least one character after it. "0o17" gives 15,
  // while "-0x10" stays in base 10, is refused at the "x" and ends up as text. "010" has no prefix
  // and reads as 10.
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
  // strtoull sets errno on overflow but does not clear it on success, so a value left from an
  // earlier call would pass for an overflow.
  errno = 0;
  unsigned long long mag = std::strtoull(digits.c_str(), nullptr, base);
  if (errno == ERANGE) return json::literalNumber(s);
  if (!neg) {
    // Signed is preferred and unsigned used only above its range: 9223372036854775807 is stored
    // signed, 9223372036854775808 unsigned, and 18446744073709551616 has already left as its own
    // text.
    if (mag <= static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())) return json::Value(static_cast<int64_t>(mag));
    return json::Value(static_cast<uint64_t>(mag));
  }
  // The negative range reaches one further than the positive. For -9223372036854775808 the
  // magnitude is 2^63; subtracting from zero in unsigned arithmetic avoids negating a signed value
  // that has no positive counterpart.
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

std::optional<double> floatWord(const std::string& s) {
  // Takes "1.", ".5" and "1e3", but not a lone ".", since each branch needs a digit. It also
  // matches plain integers, so callers that want an integer must try intWord first.
  static const std::regex re(R"(^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$)");
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    return std::numeric_limits<double>::infinity();
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  if (!std::regex_match(s, re)) return std::nullopt;
  return std::strtod(s.c_str(), nullptr);
}

// The kind a plain scalar resolves to.
json::Value resolvePlain(const std::string& s) {
  // The order matters: "12" also fits the float pattern and must be tried as an integer first, and
  // text is what remains when nothing else fits. An empty plain scalar is null, not empty text.
  if (isNullWord(s)) return nullptr;
  if (auto b = boolWord(s)) return *b;
  if (auto i = intWord(s)) return *i;
  if (auto f = floatWord(s)) return floatValue(*f, s);
  return s;
}

// Unlike a plain scalar, which falls back to text, a scalar explicitly tagged bool, int or float
// fails when its text does not fit the tag. A null tag gives null whatever the text is.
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
    // An integer spelling under a float tag becomes a double, so !!float 3 is kept as 3.0.
    // Integers beyond 64 bits are not number_integer values and go on to floatWord.
    if (auto i = intWord(s); i && i->is_number_integer()) return floatValue(i->get<double>(), s);
    if (auto f = floatWord(s)) return floatValue(*f, s);
    return fail("yaml: cannot decode " + quote(s) + " as a float");
  }
  return json::Value(s);  // other tags (timestamps among them) read as text
}

// Go's default text form of a non-text mapping key.
std::string keyText(const json::Value& k) {
  if (k.is_string()) return k.get<std::string>();
  if (k.is_null()) return "<nil>";
  if (k.is_boolean()) return k.get<bool>() ? "true" : "false";
  // Must come before the signed test: nlohmann's is_number_integer is also true for unsigned
  // values, and reading one above the int64_t maximum as signed would change its digits.
  if (k.is_number_unsigned()) return std::to_string(k.get<uint64_t>());
  if (k.is_number_integer()) return std::to_string(k.get<int64_t>());
  if (k.is_number_float()) return formatFloat(k.get<double>());
  auto t = json::encode(k);
  return t ? *t : std::string();
}

// Turns one parsed document into a JSON value by recursion, stopping at the first error. The node
// count runs across the whole walk, so use a new Converter for each document.
class Converter {
 public:
  Result<json::Value> convert(const YAML::Node& n, int depth) {
    // An alias is walked again at each place it appears, so this counts expanded nodes rather than
    // written ones. It bounds aliases that refer to further aliases, whose expansion can grow
    // exponentially from a short text.
    if (++nodes_ > kMaxYamlNodes) {
      return fail("yaml: document expands past " + std::to_string(kMaxYamlNodes) + " nodes");
    }
    if (depth > kMaxYamlDepth) return fail("yaml: document nests deeper than " + std::to_string(kMaxYamlDepth) + " levels");
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return json::Value(nullptr);
      case YAML::NodeType::Scalar: {
        const std::string& tag = n.Tag();
        const std::string& s = n.Scalar();
        // Quoted text skips resolution, so "12" in quotes stays text while a bare 12 becomes a
        // number.
        if (tag == "!") return json::Value(s);
        if (tag == "?" || tag.empty()) return resolvePlain(s);
        return resolveTagged(tag, s);
      }
      case YAML::NodeType::Sequence: {
        json::Value out = json::Value::array();
        for (const auto& item : n) {
          auto v = convert(item, depth + 1);
          if (!v) return v;
          out.push_back(std::move(*v));
        }
        return out;
      }
      case YAML::NodeType::Map: {
        json::Value out = json::Value::object();
        for (const auto& kv : n) {
          auto k = convert(kv.first, depth + 1);
          if (!k) return k;
          std::string key = keyText(*k);
          // Keys are compared in text form, because JSON object keys are text: 1 and "1" in one
          // mapping collide and are refused, rather than one value silently replacing the other.
          if (out.contains(key)) return fail("yaml: mapping key " + quote(key) + " already defined");
          auto v = convert(kv.second, depth + 1);
          if (!v) return v;
          out[key] = std::move(*v);
        }
        return out;
      }
    }
    return json::Value(nullptr);
  }

 private:
  size_t nodes_ = 0;
};

// The deepest nesting of flow collections, which yaml-cpp parses recursively: checked
// before parsing so that a crafted text cannot exhaust the stack.
int flowDepth(std::string_view text) {
  int depth = 0, maxDepth = 0;
  char quote = 0;
  bool comment = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (comment) {
      if (c == '\n') comment = false;
      continue;
    }
    if (quote) {
      // A backslash escapes only inside double quotes, where skipping the next character keeps \"
      // from closing the text. In single quotes a doubled quote closes and reopens at once, which
      // leaves the state right.
      if (quote == '"' && c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    // A "#" opens a comment only at the start of the text or after white space; in "a#b" it is
    // ordinary text.
    if (c == '#' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t' || text[i - 1] == '\n')) {
      comment = true;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[' || c == '{') {
      // Brackets of both kinds share one depth: "[a, {b: [c]}]" gives 3.
      maxDepth = std::max(maxDepth, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return maxDepth;
}

// Deliberately narrow: a refused text is merely quoted, which is still right, whereas a wrongly
// accepted one could be read back as another type. So "1.5", "~" and "a b" are quoted.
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
  std::string lower = toLower(s);
  // YAML 1.1 readers take words such as "yes" and "off" as booleans, so these are quoted in any
  // letter case, though this decoder would read them as text.
  for (const char* w : {"true", "false", "yes", "no", "on", "off", "null", "y", "n"}) {
    if (lower == w) return false;
  }
  return true;
}

void appendText(std::string& out, const std::string& s) {
  if (plainSafe(s)) {
    out += s;
  } else {
    json::appendQuoted(out, s);
  }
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
        // Without a point or exponent the number would be read back as an integer, so 3 is written
        // as 3.0.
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
      // Numbers kept as their own text arrive as binary values. Their digits are written unquoted,
      // so that they are read back as numbers; other binary content is written as text.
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

// Expects a scalar or an empty collection: entries of a filled one would be lost, since only the
// brackets are written.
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
  std::string pad(static_cast<size_t>(indent), ' ');
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      out += pad;
      appendText(out, it.key());
      out += ":";
      const json::Value& child = it.value();
      // A filled collection goes on the following lines, four columns deeper: {"a":{"b":[1]}}
      // gives "a:", then "b:" at column 4, then "- 1" at column 8. An empty one is written inline,
      // because a key with nothing after it would read as null.
      if ((child.is_object() || child.is_array()) && !child.empty()) {
        out += "\n";
        emit(out, child, indent + 4);
      } else {
        out += " ";
        emitInline(out, child);
        out += "\n";
      }
    }
    return;
  }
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

}  // namespace

Result<json::Value> decodeYaml(std::string_view text) {
  // Must precede LoadAll, since the converter's own depth limit applies only after the parser has
  // already recursed.
  if (flowDepth(text) > kMaxYamlDepth) {
    return fail("yaml: document nests deeper than " + std::to_string(kMaxYamlDepth) + " levels");
  }
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    return fail(std::string("yaml: ") + e.what());
  } catch (const std::exception& e) {
    return fail(std::string("yaml: ") + e.what());
  }
  // The result holds a single value, so further documents would be lost when the file is written
  // back. An empty text has no document and gives null.
  if (docs.size() > 1) return fail("yaml: a file of several documents cannot be merged");
  if (docs.empty()) return json::Value(nullptr);
  Converter c;
  try {
    return c.convert(docs[0], 0);
  } catch (const std::exception& e) {
    return fail(std::string("yaml: ") + e.what());
  }
}

Result<std::string> encodeYaml(const json::Value& v) {
  std::string out;
  // The block form cannot show an empty collection, for which emit would write nothing, nor a lone
  // scalar; both go on one line.
  if (isEmptyCollection(v) || !(v.is_object() || v.is_array())) {
    emitInline(out, v);
    out += "\n";
    return out;
  }
  emit(out, v, 0);
  return out;
}

}  // namespace rerev::merge
