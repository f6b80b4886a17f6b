#pragma once
// The handler chain: a handler name is offered to the eight families in fixed order;
// the first that claims it decides the call's outcome, passed on unchanged.
#include <array>
#include <string_view>

#include "rpc/core/family.h"
#include "rpc/core/handler.h"

namespace rerev::rpc {

// The families in the order they are asked.
const std::array<const Family*, 8>& families();

// The failure of a handler name that no family claims: "unknown method: %s".
Error unknownMethodError(std::string_view handlerName);

// Runs the call through the chain; a name that no family claims fails with
// unknownMethodError.
HandlerResult handleRequest(const Context& ctx, hub::Hub& hub, std::string_view handlerName, Params params);

// The params record of the handler the chain would run for `handlerName`, or null.
ParamsFactory paramsFactoryFor(std::string_view handlerName);

// The entry of the first family that claims `handlerName`, or null: what
// handleRequest would run, found once so that a call can be dispatched through it.
const HandlerEntry* findRoute(std::string_view handlerName);

// Runs a call through a route found by findRoute.
HandlerResult dispatchRoute(const Context& ctx, hub::Hub& hub, const HandlerEntry& entry, Params params);

}  // namespace rerev::rpc
