#include "common/record.h"

#include <fmt/format.h>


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

}  // namespace rerev::json
