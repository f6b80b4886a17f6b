#pragma once
// The fixed table from namespaced method names ("tasks.create") to handler names
// ("taskCreate"): 84 entries, looked up exactly, letter case included.
#include <optional>
#include <span>
#include <string_view>

namespace rerev::daemon {

struct MethodTableRow {
  std::string_view name;         // namespaced name
  std::string_view handlerName;  // empty: answered by the server itself
};

// Every namespaced name, the server's own included, in the health answer's order.
std::span<const MethodTableRow> methodTableRows();

// The handler name of a table entry; nullopt for a name that is no entry (the names
// the server answers itself are no entries either).
std::optional<std::string_view> lookupMethod(std::string_view name);

}  // namespace rerev::daemon
