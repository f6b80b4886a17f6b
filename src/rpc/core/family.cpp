/*
 * Indexes a route table by name at construction, then answers every lookup from that index.
 * Finding, describing and dispatching a route all use the same map, so they cannot disagree.
 */
#include "rpc/core/family.h"

namespace rerev::rpc {

Family::Family(std::string_view name, std::span<const HandlerEntry> entries) : name_(name), entries_(entries) {
  byName_.reserve(entries.size() * 2);
  // Keys and pointers refer to the caller's table, not to copies. If a name occurs twice, emplace
  // keeps the first entry.
  for (const auto& e : entries) byName_.emplace(e.name, &e);
}

Handler Family::find(std::string_view handlerName) const {
  auto it = byName_.find(handlerName);
  return it == byName_.end() ? nullptr : it->second->handler;
}

const HandlerEntry* Family::entry(std::string_view handlerName) const {
  auto it = byName_.find(handlerName);
  return it == byName_.end() ? nullptr : it->second;
}

ParamsFactory Family::paramsFactory(std::string_view handlerName) const {
  auto it = byName_.find(handlerName);
  return it == byName_.end() ? nullptr : it->second->params;
}

std::optional<HandlerResult> Family::dispatch(const Call& call) const {
  Handler h = find(call.name);
  if (h == nullptr) return std::nullopt;
  return h(call);
}

}  // namespace rerev::rpc
