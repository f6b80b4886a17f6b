// Retrieval (the projections that fit what the caller names, in one call) and read
// escalations (a request to read beyond the projections, stored and logged as an
// event of the run).
#include <nlohmann/json.hpp>

#include "common/random_id.h"
#include "common/propagate.h"
#include "common/record_value.h"
#include "dif/dif_database.h"
#include "dif/dif_json.h"
#include "dif/dif_runtime.h"
#include "dif/dif_summary.h"

namespace rerev::dif {

// The run is resolved first and its id handed to each projection, so that all parts of the reply
// describe the same run. The first failing projection ends the call with its error, and no partial
// reply is returned.
Result<json::Value> DifRuntime::retrievalResolve(const Context& ctx, const Object& params) {
  std::string root = cleanRepoRoot(stringMap(params, "repoRoot"));
  REREV_ASSIGN_OR_RETURN(auto handle, openDifDb(ctx, root));
  std::string difId = stringMap(params, "difId");
  // A named difId that has no row is an error here. Without an id the newest active run of
  // workspaceRoot, or else of the repository root, is taken; having none is an error too, whereas
  // activeDif answers that case with a null run.
  REREV_ASSIGN_OR_RETURN(
      auto run, difId.empty() ? loadActiveDifSummary(ctx, (handle)->db(),
                                                     chooseNonEmpty({stringMap(params, "workspaceRoot"), root}))
                              : loadDifSummary(ctx, (handle)->db(), difId));

  json::Value v = json::Value::object();
  v["activeDif"] = run.toValue();
  json::Value base = {{"repoRoot", root}, {"difId", run.difId}};
  // Works on a copy of base, so that the filePath of one projection does not leak into the next.
  // An empty key adds no parameter, as for the repo and handoffs kinds.
  auto nested = [&](std::string_view kind, std::string_view key, const std::string& value,
                    std::string_view answerKey) -> Status {
    json::Value p = base;
    if (!key.empty()) p[std::string(key)] = value;
    REREV_ASSIGN_OR_RETURN(auto r, project(ctx, p, kind));
    v[std::string(answerKey)] = std::move(r);
    return ok();
  };
  if (std::string file = stringMap(params, "filePath"); !file.empty()) {
    REREV_RETURN_IF_ERROR(nested("file", "filePath", file, "fileProjection"));
  }
  if (std::string symbol = stringMap(params, "symbolName"); !symbol.empty()) {
    REREV_RETURN_IF_ERROR(nested("symbol", "symbolName", symbol, "symbolProjection"));
  }
  REREV_RETURN_IF_ERROR(nested("repo", "", "", "repoProjection"));
  REREV_RETURN_IF_ERROR(nested("handoffs", "", "", "handoffsProjection"));
  v["rawReadsImplicit"] = false;
  v["degraded"] = helperDegradedState(params);
  return v;
}

// Opens the run through openDif, so an escalation can itself create a run. The row in
// read_escalations is written before the event is appended, as two separate steps: when the append
// fails, the call fails but the row is already there.
Result<json::Value> DifRuntime::escalateRead(const Context& ctx, const Object& params) {
  std::string root = cleanRepoRoot(stringMap(params, "repoRoot"));
  REREV_ASSIGN_OR_RETURN(auto handle, openDifDb(ctx, root));
  REREV_ASSIGN_OR_RETURN(auto opened, openDif(ctx, params));
  // Taken from the opened run and not from params: openDif may have reused or created a run whose
  // id differs from the requested one.
  std::string difId = stringMap(nestedMap(opened, "dif"), "difId");

  std::string escalationId = chooseNonEmpty({stringMap(params, "escalationId"), newId("esc")});
  int64_t now = nowUnixMs();
  json::Value scope = nestedMap(params, "scope");
  // With filePath "a.cc" and neither scope nor symbolName given, the scope becomes {"filePath":
  // "a.cc", "symbolName": ""}.
  if (scope.empty()) scope = {{"filePath", stringMap(params, "filePath")}, {"symbolName", stringMap(params, "symbolName")}};
  json::Value requester = nestedMap(params, "requester");
  if (requester.empty()) requester = {{"actor", stringMap(params, "actor")}};
  json::Value followUp = nestedMap(params, "followUp");
  std::string reason = chooseNonEmpty({stringMap(params, "reason"), "projection_insufficient"});

  // Repeating an escalationId overwrites scope, reason, requester and follow-up, while dif_id and
  // created_at keep the values of the first insert.
  REREV_RETURN_IF_ERROR((handle)->db().exec(
      ctx,
      "INSERT INTO read_escalations(escalation_id, dif_id, scope_json, reason,"
      " requester_json, follow_up_json, created_at) VALUES(?, ?, ?, ?, ?, ?, ?)"
      " ON CONFLICT(escalation_id) DO UPDATE SET"
      " scope_json=excluded.scope_json,"
      " reason=excluded.reason,"
      " requester_json=excluded.requester_json,"
      " follow_up_json=excluded.follow_up_json",
      {escalationId, difId, compactJson(scope), reason, compactJson(requester), compactJson(followUp), now}));

  json::Value event = json::Value::object();
  event["eventId"] = chooseNonEmpty({stringMap(params, "eventId"), newId("evt")});
  event["type"] = "read_escalation";
  event["occurredAt"] = now;
  // The event gets its own copies, as scope and followUp are still needed and are moved into the
  // reply further down.
  event["actor"] = json::deepCopy(requester);
  event["payload"] = {{"escalationId", escalationId},
                      {"scope", json::deepCopy(scope)},
                      {"reason", reason},
                      {"followUp", json::deepCopy(followUp)}};
  // The false turns off the bridge, so the event is not copied into the agent memory database.
  REREV_RETURN_IF_ERROR(appendDifEvent(ctx, *handle, root, difId, event, false));

  json::Value v = json::Value::object();
  v["escalationId"] = escalationId;
  v["difId"] = difId;
  v["stored"] = true;
  v["scope"] = std::move(scope);
  v["followUp"] = std::move(followUp);
  return v;
}

}  // namespace rerev::dif
