#include "rpc/core/params.h"

#include <nlohmann/json.hpp>

namespace rerev::rpc {

bool FreeObject::present() const { return value.is_object(); }

bool FreeObject::empty() const { return !value.is_object() || value.empty(); }

const json::Value& FreeObject::objectOrEmpty() const {
  static const json::Value kEmpty = json::Value::object();
  return value.is_object() ? value : kEmpty;
}

Status readJson(const json::Value& v, FreeObject& out, json::DecodePath& p) {
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(json::typeError(v, "object", p));
  out.value = json::deepCopy(v);  // deep inputs must not recurse
  json::numbersToFloat(out.value);
  return {};
}

void writeJson(json::Writer& w, const FreeObject& v) {
  if (v.value.is_object()) {
    w.value(v.value);
  } else {
    w.null();
  }
}

Error missingParamsError() {
  return Error("params are missing: expected an object", ErrorKind::kJsonSyntax);
}

}  // namespace rerev::rpc
