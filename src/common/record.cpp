/*
 * Words the errors for JSON values of the wrong type and looks up object members. typeError
 * describes the value it got and hands that text to typeErrorText, which turns both sides into
 * phrases and puts the decode path in front. For "number 1.5" where "int64" was wanted at a.b, the
 * message is "a.b: expected a 64-bit integer, found the number 1.5".
 */
#include "common/record.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text.h"

namespace rerev::json {
namespace {

std::string numberText(const Value& v) {
  // Unsigned is tested first because is_number_integer is also true for unsigned values, and those
  // above the int64_t maximum would not survive the signed read.
  if (v.is_number_unsigned()) return fmt::format("{}", v.get<uint64_t>());
  if (v.is_number_integer()) return fmt::format("{}", v.get<int64_t>());
  std::string out;
  appendFloat(out, v.get<double>());
  return out;
}

}  // namespace

std::string DecodePath::text() const {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('.');
    out.append(parts[i]);
  }
  return out;
}

Error typeError(const Value& got, std::string_view want, const DecodePath& path, bool withLiteral) {
  std::string what = kindName(got);
  if (withLiteral && got.is_number()) {
    what.push_back(' ');
    what.append(numberText(got));
  }
  return typeErrorText(what, want, path);
}

namespace {

// What the decoder wanted, named by its JSON type ("a string", "a 64-bit integer").
std::string_view wantedPhrase(std::string_view want) {
  if (want == "string") return "a string";
  if (want == "bool") return "a boolean";
  if (want == "float64") return "a number";
  if (want == "int64") return "a 64-bit integer";
  if (want == "int") return "a 32-bit integer";
  if (want == "uint64") return "an unsigned 64-bit integer";
  if (want == "uint") return "an unsigned 32-bit integer";
  // Element types are dropped, so "[]string" also reads "an array"; a name matched by none of
  // these tests falls through to "an object".
  if (want == "array" || want.starts_with("[]")) return "an array";
  return "an object";
}

// What arrived: "number 1.5" becomes "the number 1.5", a kind alone gets its article.
std::string foundPhrase(std::string_view what) {
  // The trailing space matters: a bare "number" carries no literal and ends up as "a number"
  // below.
  if (what.starts_with("number ")) return fmt::format("the {}", what);
  if (what == "bool") return "a boolean";
  if (what == "null") return "null";
  if (what == "array" || what == "object") return fmt::format("an {}", what);
  return fmt::format("a {}", what);
}

}  // namespace

Error typeErrorText(std::string_view what, std::string_view want, const DecodePath& path) {
  // An empty path means the top-level value, so the "path: " prefix is left out.
  if (path.parts.empty()) {
    return Error(fmt::format("expected {}, found {}", wantedPhrase(want), foundPhrase(what)), ErrorKind::kJsonType);
  }
  return Error(fmt::format("{}: expected {}, found {}", path.text(), wantedPhrase(want), foundPhrase(what)),
               ErrorKind::kJsonType);
}

bool isEmptyJson(const Value& v) {
  return v.is_null() || ((v.is_object() || v.is_array() || v.is_string()) && v.empty());
}

// An exact key wins even if a case-folded match comes earlier; otherwise the first folded match in
// iteration order is taken. The pointer refers into object and is nullptr when no key matches.
const Value* findMember(const Value& object, std::string_view key) {
  auto it = object.find(key);
  if (it != object.end()) return &*it;
  for (auto i = object.begin(); i != object.end(); ++i) {
    if (equalFold(i.key(), key)) return &*i;
  }
  return nullptr;
}

}  // namespace rerev::json
