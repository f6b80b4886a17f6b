#pragma once
// The small answers that the store handlers build themselves, and the conversions of
// their parameter lists into the stores' records.
#include <cstdint>
#include <optional>
#include <vector>

#include "common/record.h"
#include "rpc/core/handler.h"
#include "rpc/core/params.h"

namespace rerev::rpc {

// {"ok": true}: an operation that only succeeds or fails.
struct OkAnswer {
  bool ok = true;
  static constexpr auto fields() { return json::Fields{json::field("ok", &OkAnswer::ok)}; }
};

// {"deleted": n}: a count of removed rows.
struct DeletedAnswer {
  int64_t deleted = 0;
  static constexpr auto fields() { return json::Fields{json::field("deleted", &DeletedAnswer::deleted)}; }
};

inline HandlerResult okAnswer() { return reply(OkAnswer{}); }

// A store list whose emptiness means "no list": null then, the list otherwise.
template <class T>
HandlerResult listOrNull(const std::vector<T>& list) {
  if (list.empty()) return nullResult();
  return reply(list);
}

// An optional store record or list: null when absent.
template <class T>
HandlerResult valueOrNull(const std::optional<T>& v) {
  if (!v) return nullResult();
  return reply(*v);
}

// Free JSON objects of a parameter list, null elements kept as null; an absent list
// stays absent (stored as null), [] stays [].
inline std::optional<std::vector<json::Value>> objectValues(const std::optional<std::vector<FreeObject>>& list) {
  if (!list) return std::nullopt;
  std::vector<json::Value> out;
  out.reserve(list->size());
  for (const FreeObject& o : *list) out.push_back(o.value);
  return out;
}

}  // namespace rerev::rpc
