/*
 * Copies a JSON object whole out of a parsed value and writes it back; a held value that is no
 * object counts as absent and is written as null.
 */
#include "common/free_object.h"

#include <nlohmann/json.hpp>

namespace rerev::json {

bool FreeObject::present() const { return value.is_object(); }

bool FreeObject::empty() const { return !value.is_object() || value.empty(); }

const Value& FreeObject::objectOrEmpty() const {
  // Static, so that the returned reference outlives the call.
  static const Value kEmpty = Value::object();
  return value.is_object() ? value : kEmpty;
}

Status readJson(const Value& v, FreeObject& out, DecodePath& p) {
  // Null leaves `out` as it was.
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(typeError(v, "object", p));
  out.value = deepCopy(v);  // deep inputs must not recurse
  numbersToFloat(out.value);
  return {};
}

void writeJson(Writer& w, const FreeObject& v) {
  if (v.value.is_object()) {
    w.value(v.value);
  } else {
    w.null();
  }
}

}  // namespace rerev::json
