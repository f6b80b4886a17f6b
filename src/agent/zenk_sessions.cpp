// Agent sessions: one row per agent identity, refreshed by every registration.
#include <nlohmann/json.hpp>

#include "agent/zenk_runtime.h"
#include "common/path.h"
#include "common/propagate.h"
#include "db/handle.h"
#include "db/identity.h"

namespace rerev::agent {

using dif::chooseNonEmpty;
using dif::nestedMap;
using dif::stringMap;

// Derives the agent's ids from the parameters, writes the row, and returns the session only once
// the write has succeeded. Without a room it answers null before opening the database.
Result<json::Value> ZenkRuntime::registerSession(const Context& ctx, const Object& params) {
  Object room = nestedMap(params, "room");
  if (room.empty()) return json::Value();
  std::string repoRoot = stringMap(params, "repoRoot");
  REREV_ASSIGN_OR_RETURN(auto handle, dif_.openZenkDb(ctx, repoRoot));
  int64_t now = nowUnixMs();
  std::string roomKey = stringMap(room, "roomKey");
  std::string provider = chooseNonEmpty({stringMap(params, "providerId"), "zenk"});
  std::string implementationSessionId = stringMap(params, "implementationSessionId");
  std::string taskId = stringMap(params, "taskId");
  std::string featureId = stringMap(params, "featureId");
  std::string deviceId = db::identityKey({repoRoot, provider, "device"}).substr(0, 12);
  // The most specific id available names the scope. With no implementation session, task "t1" and
  // the default provider, the client id reads "zenk:", the room key, ":zenk:t1:" and the device
  // id.
  std::string scope = chooseNonEmpty({implementationSessionId, taskId, featureId, "workspace"});
  std::string clientId = "zenk:" + roomKey + ":" + provider + ":" + scope + ":" + deviceId;
  // The agent id is built from all three work ids, while the client id holds just the first
  // non-empty one. Two tasks within one implementation session therefore share a client id but are
  // keyed as separate agents.
  std::string agentId = db::identityKey({roomKey, provider, implementationSessionId, taskId, featureId});

  json::Value s = json::Value::object();
  s["agentId"] = agentId;
  s["clientId"] = clientId;
  s["roomKey"] = roomKey;
  s["owner"] = stringMap(room, "authorTag");
  s["platform"] = "zenk_extension";
  s["providerId"] = provider;
  s["workspaceRoot"] = path::clean(repoRoot);
  s["deviceId"] = deviceId;
  s["workflowOperation"] = stringMap(params, "workflowOperation");
  s["implementationSessionId"] = implementationSessionId;
  s["featureId"] = featureId;
  s["taskId"] = taskId;
  s["featureBranch"] = chooseNonEmpty({stringMap(params, "featureBranch"), stringMap(room, "branch")});
  // This is the time of the current call. When the row already exists, its registered_at keeps the
  // first registration's time and only updated_at moves on.
  s["registeredAt"] = now;

  // The arguments follow the column order, except that degraded is a literal 0 without a
  // placeholder. On a repeat, columns missing from the update list, such as owner, workspace_root
  // and degraded, keep the values they had. A new column that should follow later registrations
  // has to be added to both lists.
  REREV_RETURN_IF_ERROR((handle)->db().exec(
      ctx,
      "INSERT INTO zenk_agent_sessions(agent_id, client_id, room_key, owner, platform, provider_id, workspace_root,"
      " device_id, workflow_operation, implementation_session_id, feature_id, task_id, feature_branch, degraded,"
      " registered_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)"
      " ON CONFLICT(agent_id) DO UPDATE SET"
      " client_id=excluded.client_id, workflow_operation=excluded.workflow_operation,"
      " implementation_session_id=excluded.implementation_session_id, feature_id=excluded.feature_id,"
      " task_id=excluded.task_id, feature_branch=excluded.feature_branch, updated_at=excluded.updated_at",
      {agentId, clientId, roomKey, s["owner"].get<std::string>(), "zenk_extension", provider,
       s["workspaceRoot"].get<std::string>(), deviceId, s["workflowOperation"].get<std::string>(),
       implementationSessionId, featureId, taskId, s["featureBranch"].get<std::string>(), now, now}));
  return s;
}

}  // namespace rerev::agent
