#include "common/record.h"

#include <fmt/format.h>

#include <cmath>

#include "common/text.h"

namespace rerev::json {
namespace {

std::string numberText(const Value& v) {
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
  if (withLiteral && got.is_number()) what += " " + numberText(got);
  return typeErrorText(what, want, path);
}

Error typeErrorText(std::string_view what, std::string_view want, const DecodePath& path) {
  if (path.parts.empty()) {
    return Error(fmt::format("json: cannot unmarshal {} into Go value of type {}", what, want), ErrorKind::kJsonType);
  }
  return Error(fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}", what, path.text(), want),
               ErrorKind::kJsonType);
}

const Value* findMember(const Value& object, std::string_view key) {
  auto it = object.find(key);
  if (it != object.end()) return &*it;
  for (auto i = object.begin(); i != object.end(); ++i) {
    if (equalFold(i.key(), key)) return &*i;
  }
  return nullptr;
}

Status readJson(const Value& v, bool& out, DecodePath& p) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return std::unexpected(typeError(v, "bool", p));
  out = v.get<bool>();
  return {};
}

Status readJson(const Value& v, std::string& out, DecodePath& p) {
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(typeError(v, "string", p));
  out = v.get_ref<const std::string&>();
  return {};
}

Status readJson(const Value& v, double& out, DecodePath& p) {
  if (v.is_null()) return {};
  if (!v.is_number()) return std::unexpected(typeError(v, "float64", p));
  out = v.get<double>();
  return {};
}

Status readJson(const Value& v, Value& out, DecodePath&) {
  out = deepCopy(v);
  numbersToFloat(out);
  return {};
}

Status readJson(const Value& v, RawJson& out, DecodePath& p) {
  auto text = encode(v);
  if (!text) return std::unexpected(text.error());
  out.text = std::move(*text);
  return {};
}

Status readInteger(const Value& v, int64_t min, uint64_t max, const char* typeName, int64_t& si, uint64_t& ui,
                   DecodePath& p) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > max) return std::unexpected(typeError(v, typeName, p, true));
    ui = u;
    si = static_cast<int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < min || (i > 0 && static_cast<uint64_t>(i) > max)) return std::unexpected(typeError(v, typeName, p, true));
    si = i;
    ui = static_cast<uint64_t>(i);
    return {};
  }
  // Fractions, exponents and numbers beyond 64 bits arrive as floats: Go refuses them all.
  return std::unexpected(typeError(v, typeName, p, v.is_number()));
}

}  // namespace rerev::json
