#pragma once
// What a handler is: a function from one call and its decoded params record to its
// reply. The route table (rpc/routes.cpp) holds a typed route for each handler name
// (see route.h): `route<P, &handleX>` names a real handler and its record once, and
// `stub<P>` stands in for a handler whose subsystem does not exist yet (it decodes the
// parameters and then fails).
#include <optional>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/propagate.h"
#include "common/record.h"
#include "hub/runtimes_fwd.h"
#include "rpc/core/params.h"


namespace rerev::rpc {

// One call as a handler receives it.
struct Call {
  const Context& ctx;     // carries the call's deadline
  hub::Hub& hub;          // the process-wide owner of the caches and runtimes
  std::string_view name;  // the handler name the call was dispatched to
  Params params;

  // The hub's members, typed.
  tracker::Tracker& tracker() const;
  rooms::RegionEngine& regionEngine() const;
  rooms::BufferedRegionRuntime& bufferedRegionRuntime() const;
  rooms::RoomRuntime& roomRuntime() const;
  rooms::RegionService& regionService() const;
  merge::ManualPullSessions& manualPullSessions() const;
  semantic::SemanticRuntime& semanticRuntime() const;
  dif::DifRuntime& difRuntime() const;
  agent::ZenkRuntime& zenkRuntime() const;
  ci::CiRuntime& ciRuntime() const;
  merge::PathPolicies& pathPolicies() const;
  merge::LocalFirstScope& localFirstScope() const;
  // The collaboration database the call works on: `given` (its `databaseUrl` param)
  // unless blank, else the daemon's default (ZENK_DATABASE_URL), else empty.
  std::string databaseUrl(const std::string& given) const;
};

// A reply: nullopt for a call that gives no value (answered with `result` null, as
// JSON-RPC wants a result in every answer that is no error); a value is the
// already-encoded result (the text "null" for an absent record).
using Reply = std::optional<json::RawJson>;
using HandlerResult = Result<Reply>;
// What a route stores; route<P, &handleX> makes one from a typed handler.
using Handler = HandlerResult (*)(const Call&);
// A real handler: the call and its params record, decoded by the lenient record rule.
template <class P>
using TypedHandler = HandlerResult (*)(const Call&, const P&);
// A handler that takes its params record over (moves what it keeps out of it).
template <class P>
using TakingHandler = HandlerResult (*)(const Call&, P&&);

// ---- building replies ----

// Success without a value (answered with `result` null).
inline HandlerResult noValue() { return Reply(); }
// Success with the result null.
inline HandlerResult nullResult() { return Reply(json::RawJson{"null"}); }

// Success with `v` encoded: records in declared order, mappings (json::Value) with
// their keys in byte order. A value that cannot be encoded (a NaN, for instance) turns
// the call into a failure with the encoder's message.
template <class T>
HandlerResult reply(const T& v) {
  REREV_ASSIGN_OR_RETURN(auto raw, json::toRaw(v));
  return Reply(std::move(raw));
}
// The value of `r` encoded as reply does, or its error unchanged.
template <class T>
HandlerResult replyOrError(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return reply(*r);
}
HandlerResult replyValue(const json::Value& v);
// The value of a runtime that answers free JSON, or its error unchanged.
HandlerResult replyValue(const Result<json::Value>& v);

// "%s is not implemented in this daemon build" filled with `name`.
Error notImplementedError(std::string_view name);

// Stand-in for a handler whose serving subsystem is not built in: fails once its
// params decoded (a stub route decodes them first).
template <class P>
HandlerResult notImplemented(const Call& call, const P&) {
  return std::unexpected(notImplementedError(call.name));
}

// Stand-in for a handler that takes no parameters: never looks at them.
HandlerResult notImplementedNoParams(const Call& call);

}  // namespace rerev::rpc
