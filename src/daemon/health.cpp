/*
 * Builds the health answers from fixed text plus a few live values: the process id and the topics
 * the caller passes in. The method lists are grouped by namespace on the first call, then copied
 * into each answer. Statuses are constants, so "ready" and "ok" report no check of any subsystem.
 */
#include "daemon/health.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "rpc/routes.h"

namespace rerev::daemon {
namespace {

constexpr std::string_view kNamespaces[] = {"tasks",     "git",      "render", "runtime", "dif", "projections",
                                            "retrieval", "reads",    "semantic", "zenk",  "ci",  "events"};

// The namespaced names the server answers itself, each listed before the routed names
// of its namespace.
constexpr std::string_view kOwnNames[] = {"tasks.health", "semantic.health", "zenk.health", "ci.health",
                                          "events.subscribe"};

// The part before the first dot: "tasks.create" gives "tasks". Without a dot, find returns npos
// and the whole name comes back.
std::string_view namespaceOf(std::string_view name) { return name.substr(0, name.find('.')); }

json::RawJson probeAnswer(std::string_view ns) {
  json::Value v = {{"message", "namespace handled by rerev"}, {"namespace", ns}, {"status", "ready"}};
  return json::RawJson{*json::encode(v)};
}

}  // namespace

HealthResponse buildHealthResponse(std::vector<std::string> subscribedTopics) {
  // The namespace lists never change; they are gathered from the route table once.
  static const auto kMethods = [] {
    std::map<std::string, std::vector<std::string>> m;
    // Indexing alone creates the entry, so a namespace without methods still appears with an empty
    // list.
    for (auto ns : kNamespaces) m[std::string(ns)];
    for (auto name : kOwnNames) m[std::string(namespaceOf(name))].emplace_back(name);
    for (const auto& row : rpc::routeRows()) {
      // An empty method would otherwise add an entry under the empty namespace.
      if (!row.method.empty()) m[std::string(namespaceOf(row.method))].emplace_back(row.method);
    }
    return m;
  }();
  HealthResponse h;
  h.name = "rerev";
  h.status = "ok";
  h.protocolVersion = "1.0";
  h.pid = static_cast<int64_t>(::getpid());
  for (auto ns : kNamespaces) h.namespaces.emplace(std::string(ns), "ready");
  h.methods = kMethods;
  h.subscribedTopics = std::move(subscribedTopics);
  return h;
}

// The caller gets a pointer to a static that lives until the process exits, and must not free it.
const json::RawJson* namespaceHealthAnswer(std::string_view method) {
  static const json::RawJson kTasks = probeAnswer("tasks");
  static const json::RawJson kZenk = probeAnswer("zenk");
  static const json::RawJson kSemantic = probeAnswer("semantic");
  static const json::RawJson kCi = probeAnswer("ci");
  if (method == "tasks.health") return &kTasks;
  if (method == "zenk.health") return &kZenk;
  if (method == "semantic.health") return &kSemantic;
  if (method == "ci.health") return &kCi;
  return nullptr;
}

}  // namespace rerev::daemon
