#pragma once
// What one row of the route table is: a typed route (a handler name, its handler and the
// params record it decodes) and the namespaced name that reaches it, when the protocol
// gives it one. The table itself is rpc/routes.cpp; this header only shapes its rows.
//
// A route names its record once:
//   route<GetDiffHunksParams, &handleGetDiffHunks>("getDiffHunks")
//   routeTaking<TaskReplaceAllParams, &handleReplaceAllTasks>("replaceAllTasks")  // moves its params out
//   stub<TaskCreateParams>("taskCreate")          // subsystem not built in yet
//   routeNoParams<&handleClearAll>("clearAll")    // params never read
//   stubNoParams("roomReset")
#include <string_view>

#include "common/propagate.h"
#include "rpc/core/handler.h"
#include "rpc/core/params.h"

namespace rerev::rpc {

struct TypedRoute {
  std::string_view handlerName;
  Handler handler = nullptr;
  // The record the handler decodes its params into, so that the transport can decode
  // them while it reads the line; null when the handler reads no params.
  ParamsFactory params = nullptr;
};

struct RouteRow {
  // A row reached by its handler name only.
  // Implicit, so that such a row is written as its route alone.
  constexpr RouteRow(TypedRoute r) : route(r) {}
  constexpr RouteRow(std::string_view namespaced, TypedRoute r) : method(namespaced), route(r) {}

  std::string_view method;  // the namespaced name ("tasks.create"); empty when there is none
  TypedRoute route;
};

// Runs a typed handler with the call's params record.
template <class P, TypedHandler<P> F>
HandlerResult invokeRoute(const Call& call) {
  P scratch{};
  REREV_ASSIGN_OR_RETURN(auto record, routeRecord(call.params, scratch));
  return F(call, *record);
}

template <class P, TypedHandler<P> F>
constexpr TypedRoute route(std::string_view name) {
  return TypedRoute{name, &invokeRoute<P, F>, &makeDecodedParams<P>};
}

// Runs a handler that takes the call's params record over.
template <class P, TakingHandler<P> F>
HandlerResult invokeTakingRoute(const Call& call) {
  P scratch{};
  REREV_ASSIGN_OR_RETURN(auto record, takeRouteRecord(call.params, scratch));
  return F(call, std::move(*record));
}

// A route whose handler keeps what its params hold and so takes the record by move.
template <class P, TakingHandler<P> F>
constexpr TypedRoute routeTaking(std::string_view name) {
  return TypedRoute{name, &invokeTakingRoute<P, F>, &makeDecodedParams<P>};
}

template <class P>
constexpr TypedRoute stub(std::string_view name) {
  return TypedRoute{name, &invokeRoute<P, &notImplemented<P>>, &makeDecodedParams<P>};
}

template <Handler F>
constexpr TypedRoute routeNoParams(std::string_view name) {
  return TypedRoute{name, F, nullptr};
}

constexpr TypedRoute stubNoParams(std::string_view name) { return TypedRoute{name, &notImplementedNoParams, nullptr}; }

}  // namespace rerev::rpc
