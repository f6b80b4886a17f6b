/*
 * Builds the JSON fields that go with a dispatched call's log records. rpcLogFields starts from
 * the dispatch name and payload size, then merges in what summarizeRpcParams returns, which for a
 * task-list replacement is a digest of the list instead of the tasks themselves. The functions
 * share no state, and stringValue fills in for task members that are missing or blank.
 */
#include "daemon/rpc_log.h"

#include <nlohmann/json.hpp>

#include <map>
#include <vector>

#include "common/record.h"
#include "common/text.h"

namespace rerev::daemon {
namespace {

constexpr size_t kMaxSummaryTaskIds = 12;

struct TaskListParams {
  std::string storageDir;
  std::vector<rpc::FreeObject> tasks;

  static constexpr auto fields() {
    using R = TaskListParams;
    return json::Fields{json::field("storageDir", &R::storageDir), json::field("tasks", &R::tasks)};
  }
};

}  // namespace

std::string stringValue(const json::Value& object, std::string_view key, std::string_view fallback) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) {
      const auto& text = it->get_ref<const std::string&>();
      if (!isBlank(text)) return text;
    }
  }
  return std::string(fallback);
}

std::optional<json::Value> summarizeRpcParams(std::string_view method, std::string_view handlerName,
                                              const rpc::Params& params) {
  if (method != "tasks.replaceAll" && handlerName != "replaceAllTasks") return std::nullopt;
  TaskListParams decoded;
  if (auto st = rpc::decodeParams(params, decoded); !st) {
    return json::Value{{"paramSummaryError", st.error().text()}};
  }
  // Made an array explicitly, so that an empty task list logs [] and not null; counts below is
  // made an object for the same reason.
  json::Value ids = json::Value::array();
  std::map<std::string, int64_t> statusCounts;
  for (size_t i = 0; i < decoded.tasks.size(); ++i) {
    const json::Value& task = decoded.tasks[i].value;
    // The cap limits the ids only; statuses are counted over the whole list.
    if (i < kMaxSummaryTaskIds) ids.push_back(stringValue(task, "id", "[missing-id]"));
    ++statusCounts[stringValue(task, "status", "unknown")];
  }
  const auto count = static_cast<int64_t>(decoded.tasks.size());
  json::Value counts = json::Value::object();
  for (const auto& [status, n] : statusCounts) counts[status] = n;
  // With 15 tasks, taskIds holds 12 and omittedTaskIds is 15 - 12 = 3; with 5 tasks the difference
  // is -7, which the max turns into 0.
  return json::Value{
      {"storageDir", decoded.storageDir},
      {"taskCount", count},
      {"taskIds", std::move(ids)},
      {"omittedTaskIds", std::max<int64_t>(0, count - static_cast<int64_t>(kMaxSummaryTaskIds))},
      {"statusCounts", std::move(counts)},
      {"taskPayloadBytes", static_cast<int64_t>(params.raw.size())},
  };
}

json::Value rpcLogFields(std::string_view method, std::string_view handlerName, const rpc::Params& params) {
  json::Value fields = {{"dispatchMethod", handlerName}, {"payloadBytes", static_cast<int64_t>(params.raw.size())}};
  // Params that fail to decode arrive here as an ordinary paramSummaryError field, so the call is
  // still logged.
  if (auto summary = summarizeRpcParams(method, handlerName, params)) {
    for (auto it = summary->begin(); it != summary->end(); ++it) fields[it.key()] = std::move(it.value());
  }
  return fields;
}

}  // namespace rerev::daemon
