#pragma once
// What a handler is: a function from one call to its reply. Families hold tables of
// handlers by name; a real handler is a function of its own (handlers_*.cpp) that a
// family table names, and a subsystem that does not exist yet is stood in for by
// `notImplemented<Params>`, which decodes the parameters and then fails.
#include <optional>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/record.h"
#include "rpc/params.h"

namespace rerev {
class Tracker;
}

namespace rerev::rpc {

// One call as a handler receives it.
struct Call {
  const Context& ctx;   // carries the call's deadline
  Tracker& tracker;     // the process-wide hub
  std::string_view name;  // the handler name the call was dispatched to
  Params params;
};

// A reply: nullopt gives an answer with neither `result` nor `error`; a value is the
// already-encoded result (the text "null" for an absent record).
using Reply = std::optional<json::RawJson>;
using HandlerResult = Result<Reply>;
using Handler = HandlerResult (*)(const Call&);

// ---- building replies ----

// Success without a value.
inline HandlerResult noValue() { return Reply(); }
// Success with the result null.
inline HandlerResult nullResult() { return Reply(json::RawJson{"null"}); }

// Success with `v` encoded: records in declared order, mappings (json::Value) with
// their keys in byte order. A value that cannot be encoded (a NaN, for instance) turns
// the call into a failure with the encoder's message.
template <class T>
HandlerResult reply(const T& v) {
  auto raw = json::toRaw(v);
  if (!raw) return std::unexpected(raw.error());
  return Reply(std::move(*raw));
}
HandlerResult replyValue(const json::Value& v);

// ---- parameters ----

// The parameter rule of every handler that takes parameters: decode the params into a
// fresh record of shape P (Params::decode semantics) and run `fn` with it; a decoding
// failure is returned unchanged and `fn` does not run.
template <class P, class F>
HandlerResult withParams(const Params& params, F&& fn) {
  P scratch{};
  auto record = paramsRecord(params, scratch);
  if (!record) return std::unexpected(record.error());
  return fn(**record);
}

// "%s is not implemented in this daemon build" filled with `name`.
Error notImplementedError(std::string_view name);

// Stand-in for a handler whose serving subsystem is not built in: decodes P, then fails.
template <class P>
HandlerResult notImplemented(const Call& call) {
  return withParams<P>(call.params, [&](P&) -> HandlerResult { return std::unexpected(notImplementedError(call.name)); });
}

// Stand-in for a handler that takes no parameters: never looks at them.
HandlerResult notImplementedNoParams(const Call& call);

}  // namespace rerev::rpc
