#pragma once
// A handler family: a fixed table of routes, each a handler name with its handler and
// params record. A family claims exactly the names in its table (compared exactly,
// letter case included); a name it does not know is declined without looking at the
// params.
//
// A table names each record once:
//   route<GetDiffHunksParams, &handleGetDiffHunks>("getDiffHunks")
//   routeTaking<TaskReplaceAllParams, &handleReplaceAllTasks>("replaceAllTasks")  // moves its params out
//   stub<TaskCreateParams>("taskCreate")          // subsystem not built in yet
//   routeNoParams<&handleClearAll>("clearAll")    // params never read
//   stubNoParams("roomReset")
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "common/propagate.h"
#include "rpc/core/handler.h"

namespace rerev::rpc {

struct HandlerEntry {
  std::string_view name;
  Handler handler;
  // The record the handler decodes its params into, so that the transport can decode
  // them while it reads the line; null when the handler reads no params.
  ParamsFactory params = nullptr;
};

// Runs a typed handler with the call's params record.
template <class P, TypedHandler<P> F>
HandlerResult invokeRoute(const Call& call) {
  P scratch{};
  REREV_ASSIGN_OR_RETURN(auto record, routeRecord(call.params, scratch));
  return F(call, *record);
}

template <class P, TypedHandler<P> F>
constexpr HandlerEntry route(std::string_view name) {
  return HandlerEntry{name, &invokeRoute<P, F>, &makeDecodedParams<P>};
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
constexpr HandlerEntry routeTaking(std::string_view name) {
  return HandlerEntry{name, &invokeTakingRoute<P, F>, &makeDecodedParams<P>};
}

template <class P>
constexpr HandlerEntry stub(std::string_view name) {
  return HandlerEntry{name, &invokeRoute<P, &notImplemented<P>>, &makeDecodedParams<P>};
}

template <Handler F>
constexpr HandlerEntry routeNoParams(std::string_view name) {
  return HandlerEntry{name, F, nullptr};
}

constexpr HandlerEntry stubNoParams(std::string_view name) { return HandlerEntry{name, &notImplementedNoParams, nullptr}; }

class Family {
 public:
  // `entries` must outlive the family (the tables are static arrays).
  Family(std::string_view name, std::span<const HandlerEntry> entries);

  std::string_view name() const { return name_; }
  std::span<const HandlerEntry> entries() const { return entries_; }

  // The handler for `handlerName`, or null when the family does not claim it.
  Handler find(std::string_view handlerName) const;
  // The table entry for `handlerName`, or null when the family does not claim it.
  const HandlerEntry* entry(std::string_view handlerName) const;
  // The params record of `handlerName`, or null.
  ParamsFactory paramsFactory(std::string_view handlerName) const;

  // nullopt: not claimed. Otherwise the outcome of the claiming handler.
  std::optional<HandlerResult> dispatch(const Call& call) const;

 private:
  std::string_view name_;
  std::span<const HandlerEntry> entries_;
  std::unordered_map<std::string_view, const HandlerEntry*> byName_;
};

// The eight families, each built once on first use.
const Family& renderCoreFamily();
const Family& renderMarkerFamily();
const Family& taskFamily();
const Family& runtimeFamily();
const Family& platformFamily();
const Family& roomFamily();
const Family& regionStoreFamily();
const Family& userMarkersFamily();

// The family operations of the chain.
inline std::optional<HandlerResult> dispatchRenderCoreRPC(const Call& c) { return renderCoreFamily().dispatch(c); }
inline std::optional<HandlerResult> dispatchRenderMarkerRPC(const Call& c) { return renderMarkerFamily().dispatch(c); }
inline std::optional<HandlerResult> dispatchTaskRPC(const Call& c) { return taskFamily().dispatch(c); }
inline std::optional<HandlerResult> dispatchRuntimeRPC(const Call& c) { return runtimeFamily().dispatch(c); }
inline std::optional<HandlerResult> dispatchPlatformRPC(const Call& c) { return platformFamily().dispatch(c); }
inline std::optional<HandlerResult> dispatchRoomRPC(const Call& c) { return roomFamily().dispatch(c); }
inline std::optional<HandlerResult> dispatchRegionStoreRPC(const Call& c) { return regionStoreFamily().dispatch(c); }
inline std::optional<HandlerResult> dispatchUserMarkersRPC(const Call& c) { return userMarkersFamily().dispatch(c); }

}  // namespace rerev::rpc
