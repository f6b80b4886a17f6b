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

// Runs the call through the chain; a name that no family claims fails with
// "unknown method: %s".
HandlerResult handleRequest(const Context& ctx, hub::Hub& hub, std::string_view handlerName, Params params);

// The params record of the handler the chain would run for `handlerName`, or null.
ParamsFactory paramsFactoryFor(std::string_view handlerName);

}  // namespace rerev::rpc
