#pragma once
// The route table: every name a call can be dispatched under, in one table of rows
// (namespaced name, handler name, typed route) and one lookup. It sits above the area
// folders, since its rows name every area's handlers; rpc/core/ below them holds only
// the types handlers share.
//
// A namespaced name ("render.getDiffHunks") is looked up as it is; a bare name is a
// handler name ("getDiffHunks"). Both are compared exactly, letter case included. A
// dotted name that is no row is not served at all ("%s is not implemented in this
// daemon build"); a bare name that is no row reaches no handler ("unknown method: %s").
#include <span>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "hub/runtimes_fwd.h"
#include "rpc/core/handler.h"
#include "rpc/core/params.h"
#include "rpc/core/request.h"
#include "rpc/core/route.h"

namespace rerev::rpc {

// Every row: first those with a namespaced name, in the order the health answer lists
// them, then those reached by their handler name only.
std::span<const RouteRow> routeRows();

// The row whose namespaced name or handler name is `name`, or null.
const RouteRow* findRoute(std::string_view name);

// Where `method` goes when it is none of the daemon's own methods: kHandler with its row
// (or without one, for a bare name that no row has), or kUnknown for a dotted name that
// no row has.
Route resolveRoute(std::string_view method);

// The failure of a handler name that no row has: "unknown method: %s".
Error unknownMethodError(std::string_view handlerName);

// Runs a call of `method` along `route` (resolveRoute's, or the one the transport
// resolved while it read the line): the row's handler with the row's handler name, or
// the failure of a name that reaches none.
HandlerResult dispatchRoute(const Context& ctx, hub::Hub& hub, std::string_view method, const Route& route,
                            Params params);

}  // namespace rerev::rpc
