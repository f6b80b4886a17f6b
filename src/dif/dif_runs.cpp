// Runs: bootstrap, opening or reusing a run, and the active run of a workspace.
#include <nlohmann/json.hpp>

#include "common/path.h"
#include "common/propagate.h"
#include "common/random_id.h"
#include "common/record_value.h"
#include "common/text.h"
#include "dif/dif_database.h"
#include "dif/dif_json.h"
#include "dif/dif_runtime.h"
#include "dif/dif_summary.h"
#include "dif/zenk_memory_db.h"

namespace rerev::dif {
namespace {

// Bootstrap sends this list on success and on failure alike. It is written out by hand, so a
// method added to the runtime is announced only once it is added here too.
json::Value methodNames() {
  return json::Value::array({"runtime.bootstrap", "dif.open", "dif.events", "dif.active", "projections.file",
                             "projections.symbol", "projections.repo", "projections.handoffs", "retrieval.resolve",
                             "reads.escalate"});
}

// A cleaned root and the same root with a trailing separator, as runs may be stored.
std::pair<std::string, std::string> rootForms(std::string_view workspaceRoot) {
  std::string cleaned = path::clean(trimSpace(workspaceRoot));
  // "/work/app" gives "/work/app" and "/work/app/". The root "/" is returned twice, since
  // appending a separator would make "//"; the queries bind two values in either case.
  return {cleaned, cleaned == "/" ? cleaned : cleaned + "/"};
}

}  // namespace

Result<db::HandleRef> DifRuntime::openDifDb(const Context& ctx, std::string_view repoRoot) {
  // The dif:: qualifier is needed: an unqualified call would find this member first and recurse
  // without end.
  return dif::openDifDb(ctx, repoRoot);
}

Result<db::HandleRef> DifRuntime::openZenkDb(const Context& ctx, std::string_view repoRoot) {
  return dif::openZenkDb(ctx, repoRoot);
}

// Reports problems inside the reply instead of through a Result: a missing root or a database that
// does not open gives ready false with the error text, and the method list is still included.
json::Value DifRuntime::runtimeBootstrap(const Context& ctx, const Object& params) {
  std::string root = cleanRepoRoot(stringMap(params, "repoRoot"));
  auto failure = [](const std::string& text) {
    json::Value v = json::Value::object();
    v["ready"] = false;
    v["degraded"] = true;
    v["error"] = text;
    v["methods"] = methodNames();
    return v;
  };
  if (root.empty() || root == ".") return failure("repoRoot is required");
  auto handle = openDifDb(ctx, root);
  if (!handle) return failure(handle.error().text());
  json::Value active = nullptr;
  // A failed look-up, be it no active run or a query error, leaves activeDif null and does not
  // affect ready.
  if (auto run = loadActiveDifSummary(ctx, (*handle)->db(), root)) active = run->toValue();
  json::Value v = json::Value::object();
  v["ready"] = true;
  v["degraded"] = false;
  v["transport"] = "jsonrpc";
  v["repoRoot"] = root;
  v["dbPath"] = difDatabasePath(root);
  v["methods"] = methodNames();
  v["activeDif"] = std::move(active);
  v["capabilities"] = {{"eventIngestion", true},
                       {"projections", json::Value::array({"file", "symbol", "repo", "handoffs"})},
                       {"readEscalation", true}};
  return v;
}

// Looks for a run in three steps: by difId, then by workspace and matching keys, and last by
// inserting a new one. A difId without a row does not fail the call; the second step may then
// answer with a run of another id, and only if that finds nothing is a run created under the
// requested id.
Result<json::Value> DifRuntime::openDif(const Context& ctx, const Object& params) {
  std::string root = cleanRepoRoot(stringMap(params, "repoRoot"));
  REREV_ASSIGN_OR_RETURN(auto handle, openDifDb(ctx, root));
  db::Database& database = (handle)->db();

  // Roots are stored cleaned, as every look-up cleans them.
  std::string workspaceRoot = path::clean(chooseNonEmpty({stringMap(params, "workspaceRoot"), root}));
  // A top-level roomKey wins over the one nested in room.
  std::string roomKey = chooseNonEmpty({stringMap(params, "roomKey"), stringMap(nestedMap(params, "room"), "roomKey")});
  std::string featureId = stringMap(params, "featureId");
  std::string taskId = stringMap(params, "taskId");
  std::string workflowOperation = stringMap(params, "workflowOperation");
  std::string difId = stringMap(params, "difId");

  auto answer = [](const DifSummary& run, bool created) {
    json::Value v = json::Value::object();
    v["dif"] = run.toValue();
    v["created"] = created;
    v["degraded"] = json::deepCopy(run.degraded);
    return v;
  };

  if (!difId.empty()) {
    auto run = loadDifSummary(ctx, database, difId);
    if (run) return answer(*run, false);
    // Only a missing row leads on to the next step. Any other error is returned, so that a failing
    // query is not mistaken for an unknown run and answered with a new one.
    if (!run.error().is(ErrorKind::kNoRows)) return std::unexpected(run.error());
  }

  auto [cleaned, withSeparator] = rootForms(workspaceRoot);
  // Empty keys are stored as NULL, and NULL = '' is not true in SQL, hence the COALESCE on each
  // column. An empty key matches only runs without that key, it is no wildcard: a request without
  // taskId does not reuse a run stored with task "t1".
  auto reuse = database.queryRow(
      ctx,
      std::string("SELECT ") + kDifSummaryColumns +
          " FROM dif_runs WHERE workspace_root IN (?, ?) AND active = 1"
          " AND COALESCE(room_key, '') = ? AND COALESCE(feature_id, '') = ? AND COALESCE(task_id, '') = ?"
          " AND COALESCE(workflow_operation, '') = ? ORDER BY updated_at DESC LIMIT 1",
      {cleaned, withSeparator, roomKey, featureId, taskId, workflowOperation});
  if (reuse) return answer(scanDifSummary(*reuse), false);
  if (!reuse.error().is(ErrorKind::kNoRows)) return std::unexpected(reuse.error());

  DifSummary run;
  run.difId = difId.empty() ? newId("dif") : difId;
  // A caller's runId comes first, then its promptTurnId, and a random id only when both are empty.
  run.runId = chooseNonEmpty({stringMap(params, "runId"), stringMap(params, "promptTurnId"), newId("run")});
  run.workspaceRoot = workspaceRoot;
  run.roomKey = roomKey;
  run.featureId = featureId;
  run.taskId = taskId;
  run.workflowOperation = workflowOperation;
  run.status = "active";
  run.active = true;
  run.summary = {{"workflowOperation", workflowOperation},
                 {"featureId", featureId},
                 {"taskId", taskId},
                 {"roomKey", roomKey}};
  run.degraded = json::Value::object();
  // One clock reading serves both times, so a fresh run starts with updatedAt equal to createdAt.
  // The look-ups for the newest run sort by updated_at.
  run.createdAt = run.updatedAt = nowUnixMs();

  // Deactivating the earlier runs and inserting the new one stand or fall together, so
  // a failed insert never leaves the workspace without its active run.
  Status st = database.transact(ctx, [&](db::Tx& tx) -> Status {
    // Clears the flag on all runs of the workspace, whatever their room, feature or task, and in
    // both spellings of the root. After the commit the new run is thus its single active one. The
    // status column is left as it was.
    REREV_RETURN_IF_ERROR(
        tx.exec(ctx, "UPDATE dif_runs SET active = 0 WHERE workspace_root IN (?, ?)", {cleaned, withSeparator}));
    // The four optional keys go in as NULL when empty and are read back as empty text through
    // kDifSummaryColumns. The literal "{}" corresponds to the empty run.degraded set above, so the
    // reply built from run agrees with the stored row.
    REREV_RETURN_IF_ERROR(
        tx.exec(ctx,
                "INSERT INTO dif_runs(dif_id, run_id, workspace_root, room_key, feature_id, task_id,"
                " workflow_operation, status, active, summary_json, degraded_json, created_at, updated_at)"
                " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {run.difId, run.runId, run.workspaceRoot, nullIfEmpty(roomKey), nullIfEmpty(featureId),
                 nullIfEmpty(taskId), nullIfEmpty(workflowOperation), run.status, int64_t{1}, compactJson(run.summary),
                 "{}", run.createdAt, run.updatedAt}));
    return ok();
  });
  if (!st) return std::unexpected(st.error());
  return answer(run, true);
}

// Having no active run is a normal answer here: dif is null and degraded carries the reason
// no_active_dif. Other errors are passed on to the caller.
Result<json::Value> DifRuntime::activeDif(const Context& ctx, const Object& params) {
  std::string root = cleanRepoRoot(stringMap(params, "repoRoot"));
  REREV_ASSIGN_OR_RETURN(auto handle, openDifDb(ctx, root));
  std::string workspaceRoot = chooseNonEmpty({stringMap(params, "workspaceRoot"), root});
  auto run = loadActiveDifSummary(ctx, (handle)->db(), workspaceRoot);
  json::Value v = json::Value::object();
  if (run) {
    v["dif"] = run->toValue();
    // Must follow toValue, which copies degraded into the run object; moving it out earlier would
    // empty the copy inside dif.
    v["degraded"] = std::move(run->degraded);
    return v;
  }
  if (!run.error().is(ErrorKind::kNoRows)) return std::unexpected(run.error());
  v["dif"] = nullptr;
  v["degraded"] = {{"reason", "no_active_dif"}};
  return v;
}

}  // namespace rerev::dif
