/*
 * Resolves a handler name by walking the families, in two ways. handleRequest looks up and runs in
 * one step; findRoute returns the entry, which dispatchRoute runs later without a second search.
 * Both walk the same array, so they agree on which family wins.
 */
#include "rpc/core/chain.h"

#include <fmt/format.h>

namespace rerev::rpc {

// The size must match the list: with fewer than eight initialisers the rest would be null
// pointers, which the loops dereference.
const std::array<const Family*, 8>& families() {
  static const std::array<const Family*, 8> kFamilies = {
      &renderCoreFamily(), &renderMarkerFamily(), &taskFamily(),        &runtimeFamily(),
      &platformFamily(),   &roomFamily(),         &regionStoreFamily(), &userMarkersFamily(),
  };
  return kFamilies;
}

HandlerResult handleRequest(const Context& ctx, hub::Hub& hub, std::string_view handlerName, Params params) {
  const Call call{ctx, hub, handlerName, params};
  for (const Family* family : families()) {
    // An engaged outcome may hold an error; that too ends the walk, so a failed handler is never
    // retried in a later family.
    if (auto outcome = family->dispatch(call)) return std::move(*outcome);
  }
  return std::unexpected(unknownMethodError(handlerName));
}

Error unknownMethodError(std::string_view handlerName) {
  return Error(fmt::format("unknown method: {}", handlerName));
}

ParamsFactory paramsFactoryFor(std::string_view handlerName) {
  const HandlerEntry* e = findRoute(handlerName);
  return e != nullptr ? e->params : nullptr;
}

const HandlerEntry* findRoute(std::string_view handlerName) {
  for (const Family* family : families()) {
    if (const HandlerEntry* e = family->entry(handlerName)) return e;
  }
  return nullptr;
}

HandlerResult dispatchRoute(const Context& ctx, hub::Hub& hub, const HandlerEntry& entry, Params params) {
  const Call call{ctx, hub, entry.name, params};
  return entry.handler(call);
}

}  // namespace rerev::rpc
