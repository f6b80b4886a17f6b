#pragma once
// The request record of the transport, decoded from one input line.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "common/record.h"
#include "rpc/core/params.h"

namespace rerev::rpc {

struct RouteRow;

// The member of the params that every line's read notes (Request::databaseUrl).
inline constexpr std::string_view kNotedParamsMember = "databaseUrl";

// Where a method goes, resolved once while its line is read: one of the server's own
// methods (`own`, a number of the server's choosing), a row of the route table, a bare
// name that no row has (kHandler without a row), or nowhere (a dotted name no row has).
struct Route {
  enum class Kind { kUnknown, kOwn, kHandler };
  Kind kind = Kind::kUnknown;
  int own = 0;
  const RouteRow* row = nullptr;   // kHandler: null when no row has the name
  ParamsFactory params = nullptr;  // the record the params are decoded into
};

struct Request {
  std::string jsonrpc;
  json::Value id;  // null when absent; numbers held as float64
  std::string protocolVersion;
  std::string method;
  // `params` is not decoded as a member: its exact bytes are a view into the line the
  // request was decoded from, and `decodedParams` the record they were decoded into
  // while the line was read, when the method was known by then.
  std::string_view rawParams;
  std::unique_ptr<DecodedParams> decodedParams;
  // Where the method goes, when the request was decoded with a route resolver; the
  // decoded params are always the record of this route.
  Route route;
  // The params' top-level "databaseUrl" as the line's one read saw it: a successful
  // call hands it to the room-runtime task, which then need not read the params again.
  json::NotedMember databaseUrl;

  // The params as the handlers see them. Valid while the decoded line is.
  Params params() const { return Params{rawParams, decodedParams.get(), &databaseUrl}; }

  static constexpr auto fields() {
    using R = Request;
    using json::field;
    return json::Fields{field("jsonrpc", &R::jsonrpc), field("id", &R::id),
                        field("protocolVersion", &R::protocolVersion), field("method", &R::method)};
  }
};

// The route of `method`.
using RouteResolver = std::function<Route(std::string_view method)>;

// Decodes one line by the lenient record rule, checking the whole line's syntax, and
// resolves the method's route once: when the method comes before the params in the
// line, while the line is read, and the params are decoded into the route's record in
// the same pass; else (or when a later "method" member replaced it) once the line is
// read, the params then left to be decoded from their text. The line must outlive the
// request (`rawParams` points into it). Fails with the JSON decoder's message.
Result<Request> decodeRoutedRequest(std::string_view line, const RouteResolver& resolver);

}  // namespace rerev::rpc
