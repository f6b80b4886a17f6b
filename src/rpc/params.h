#pragma once
// The parameters of one call as the handlers see them, and the free JSON object type
// that parameter records use for members (and whole parameter sets) passed on unread.
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "common/record.h"

namespace rerev::rpc {

// The request's `params` member. `raw` is the exact bytes of the member's value
// ("null" for JSON null, empty when the member is absent); `value` is the same value
// parsed once by the transport, null exactly when `raw` is empty. Both stay valid for
// the duration of the call only.
struct Params {
  std::string_view raw;
  const json::Value* value = nullptr;

  bool empty() const { return value == nullptr; }
};

// A JSON object held as parsed, numbers as float64. `value` stays null when the member
// is absent or null (Go's nil map), so that an empty object and no object differ.
struct FreeObject {
  json::Value value;

  bool present() const;
  // Go's omitempty rule for a map: no object or no members.
  bool empty() const;
  // The object, or an empty object when none was given.
  json::Value objectOrEmpty() const;
};

Status readJson(const json::Value& v, FreeObject& out, json::DecodePath& p);
void writeJson(json::Writer& w, const FreeObject& v);

// The decoder's error for params that are absent: its input ends at once.
Error endOfInputError();

// Decodes the params into `out` by the lenient record rule. Absent params fail with the
// decoder's end-of-input message; null params leave `out` empty.
template <class P>
Status decodeParams(const Params& params, P& out) {
  if (params.value == nullptr) return std::unexpected(endOfInputError());
  return json::fromValue(*params.value, out);
}

}  // namespace rerev::rpc
