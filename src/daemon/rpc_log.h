#pragma once
// The fields of the `daemon.logs` records that the instrumented dispatch publishes.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "rpc/core/params.h"

namespace rerev::daemon {

// {dispatchMethod, payloadBytes} and, for a task-list replacement, the summary fields.
json::Value rpcLogFields(std::string_view method, std::string_view handlerName, const rpc::Params& params);

// The summary of a "tasks.replaceAll" / "replaceAllTasks" call (at most 12 task ids),
// or nullopt for every other call. Params that do not decode give
// {paramSummaryError: the decoder's message}.
std::optional<json::Value> summarizeRpcParams(std::string_view method, std::string_view handlerName,
                                              const rpc::Params& params);

// The text member `key` of a JSON object when it is a text that is not blank once
// trimmed (returned untrimmed); otherwise `fallback`.
std::string stringValue(const json::Value& object, std::string_view key, std::string_view fallback);

}  // namespace rerev::daemon
