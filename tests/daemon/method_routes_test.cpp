// Every name the host may call, through the real binary: each namespaced name reaches
// its handler name (as the daemon.logs record of the dispatch shows), every handler
// name has a route when sent bare, and nothing else answers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <set>
#include <string_view>
#include <string>

#include "rpc/routes.h"
#include "support/git_repo.h"
#include "support/harness.h"

namespace rerev::testing {
namespace {

struct Alias {
  const char* name;
  const char* handler;
};

// The namespaced names with their handler names, written out here by hand so that a
// slip in the daemon's own table shows.
constexpr Alias kAliases[] = {
    {"tasks.getSnapshot", "getTaskSnapshot"},
    {"tasks.replaceAll", "replaceAllTasks"},
    {"tasks.create", "taskCreate"},
    {"tasks.update", "taskUpdate"},
    {"tasks.delete", "taskDelete"},
    {"tasks.claim", "taskClaim"},
    {"tasks.unclaim", "taskUnclaim"},
    {"tasks.start", "taskStart"},
    {"tasks.deactivate", "taskDeactivate"},
    {"tasks.syncPreflight", "taskSyncPreflight"},
    {"tasks.syncExecute", "taskSyncExecute"},
    {"tasks.manualPullConflictStart", "manualPullConflictStart"},
    {"tasks.manualPullConflictGet", "manualPullConflictGet"},
    {"tasks.manualPullConflictResolveChunk", "manualPullConflictResolveChunk"},
    {"tasks.manualPullConflictFinish", "manualPullConflictFinish"},
    {"tasks.manualPullConflictAbort", "manualPullConflictAbort"},
    {"tasks.integrate", "taskIntegrate"},
    {"tasks.propagate", "taskPropagate"},
    {"tasks.snatch", "taskSnatch"},
    {"tasks.getClassificationSnapshot", "getClassificationSnapshot"},
    {"render.getDiffHunks", "getDiffHunks"},
    {"render.getRanges", "getRanges"},
    {"render.getRangesWithTypes", "getRangesWithTypes"},
    {"render.mapBaselineLine", "mapBaselineLine"},
    {"render.mapBaselineRanges", "mapBaselineRanges"},
    {"render.mapBaselineLines", "mapBaselineLines"},
    {"render.mapLinesBetweenBranches", "mapBetweenBranches"},
    {"render.mapRangeBetweenBranches", "mapRangeBetweenBranches"},
    {"render.getStashMarkers", "getStashMarkers"},
    {"render.refreshStashMarkerContainers", "refreshStashMarkerContainers"},
    {"render.getRenderableRemoteMarkers", "getRenderableRemoteMarkers"},
    {"render.getRenderableStashMarkers", "getRenderableStashMarkers"},
    {"render.getMarkerActionsAtLine", "getMarkerActionsAtLine"},
    {"render.getKnowledgeNodeTip", "getKnowledgeNodeTip"},
    {"render.listExplorerDirectory", "listExplorerDirectory"},
    {"render.statExplorerPath", "statExplorerPath"},
    {"render.invalidateExplorerPath", "invalidateExplorerPath"},
    {"render.filterRepoFilePaths", "filterRepoFilePaths"},
    {"render.recordPathMove", "recordPathMove"},
    {"render.clearFile", "clearFile"},
    {"render.clearDiffCacheForFile", "clearDiffCacheForFile"},
    {"render.clearAll", "clearAll"},
    {"render.hasChangedWithRanges", "hasChangedWithRanges"},
    {"render.noteSent", "noteSent"},
    {"git.analyzeMerge", "analyzeMerge"},
    {"git.getPathPolicyForFile", "getPathPolicyForFile"},
    {"git.applyZenkableValueRules", "applyZenkableValueRules"},
    {"git.isWholeFileZenkableStructuredFile", "isWholeFileZenkableStructuredFile"},
    {"git.isImplicitWholeFileStructuredSync", "isImplicitWholeFileStructuredSync"},
    {"git.getStructuredSyncState", "getStructuredSyncState"},
    {"git.setStructuredSyncPause", "setStructuredSyncPause"},
    {"git.claimBinaryReplace", "claimBinaryReplace"},
    {"git.resolveBinaryReplaceDecision", "resolveBinaryReplaceDecision"},
    {"runtime.bootstrap", "runtimeBootstrap"},
    {"dif.open", "difOpen"},
    {"dif.events", "difEvents"},
    {"dif.active", "difActive"},
    {"projections.file", "projectionsFile"},
    {"projections.symbol", "projectionsSymbol"},
    {"projections.repo", "projectionsRepo"},
    {"projections.handoffs", "projectionsHandoffs"},
    {"retrieval.resolve", "retrievalResolve"},
    {"reads.escalate", "readsEscalate"},
    {"semantic.analyze", "semanticAnalyze"},
    {"semantic.preflight", "semanticPreflight"},
    {"semantic.status", "semanticStatus"},
    {"semantic.conflicts", "semanticConflicts"},
    {"semantic.knowledgeTree", "semanticKnowledgeTree"},
    {"semantic.exportKnowledgeTree", "semanticExportKnowledgeTree"},
    {"zenk.collectContext", "zenkCollectContext"},
    {"zenk.registerSession", "zenkRegisterSession"},
    {"zenk.preflight", "zenkPreflight"},
    {"zenk.persistPromptTurn", "zenkPersistPromptTurn"},
    {"zenk.listPromptTurns", "zenkListPromptTurns"},
    {"zenk.claimRegion", "zenkClaimRegion"},
    {"zenk.releaseRegion", "zenkReleaseRegion"},
    {"zenk.scorecard", "zenkScorecard"},
    {"ci.workflowDiscover", "ciWorkflowDiscover"},
    {"ci.workflowSave", "ciWorkflowSave"},
    {"ci.workflowRender", "ciWorkflowRender"},
    {"ci.workflowDelete", "ciWorkflowDelete"},
    {"ci.runList", "ciRunList"},
    {"ci.runReport", "ciRunReport"},
    {"ci.runDelete", "ciRunDelete"},
};

// Handler names that have no namespaced name.
constexpr const char* kBareOnly[] = {
    "generateLineUuids", "getLineUuidsForRange", "resolveLineUuids", "clearStashMarkerContainer",
    "pruneStashMarkerContainers", "addFileLevelAutoAdoptIfMissingBatch", "applyRemoteAutoAdoptUpdate",
    "getAutoAdoptFileStatus", "getAutoAdoptStatus", "getCrossBranchConflicts", "getNonConflictingChanges",
    "getZenkableState", "isAutoAdoptCoverageSatisfied", "mapCurrentToBaseline", "pauseAutoAdopt", "planAutoAdopt",
    "setAutoAdopt", "setAutoAdoptFile", "setAutoAdoptRange", "taskBranchInfo", "taskGetConflicts",
    "taskRecordConflict", "applyRegionUpdate", "clearRegionState", "getRoomViewDigest", "loadRoomView",
    "replaceClientRegionSnapshot", "resolveRegionWarnings", "roomActiveRegionsSnapshot", "roomCancelCleanup",
    "roomCancelDisconnectCleanup", "roomCatchUp", "roomClearRegion", "roomDebugSnapshot", "roomDispatch",
    "roomEnqueueRegionUpdate", "roomFlushBufferedRegions", "roomGetClientSession", "roomJoin", "roomLeave",
    "roomListRepoRooms", "roomMarkerSyncSnapshot", "roomPoll", "roomRecordMessage", "roomRecordPing",
    "roomRecordPong", "roomReplaceClientRegionSnapshot", "roomReset", "roomScheduleCleanup",
    "roomScheduleDisconnectCleanup", "roomSnapshot", "roomStartBackplane", "roomStopBackplane", "roomTouch",
    "applyRegionProjectionUpdate", "deleteClientRegions", "deleteRegion", "getFileProjectionDigest",
    "getRealtimeConflicts", "getRoomProjectionDigest", "heartbeatContextProjection", "loadClientRegions",
    "loadFileRegionsFromProjection", "loadRoomRegions", "loadRoomRegionsFromProjection",
    "loadRoomRegionsProjectionFirst", "markClientRegionsDeleted", "markRegionDeleted", "persistedRoomSummary",
    "pruneOldRegions", "resolveRealtimeConflict", "trackRealtimeConflict", "upsertClaimProjectionActivity",
    "upsertCoordinationProjectionActivity", "upsertRegion", "deleteUserMarker", "deleteUserMarkersForRepo",
    "listUserMarkers", "pruneUserMarkers", "upsertUserMarker",
};

json::Value logsOnly() { return json::Value{{"topics", json::Value::array({"daemon.logs"})}}; }

// The handler name of the call's "request started" record, or "" when there was none.
std::string dispatchedTo(Daemon& d) {
  for (const auto& n : d.notifications()) {
    const auto& payload = n["params"]["payload"];
    if (payload.value("message", "") == "request started") return payload["fields"].value("dispatchMethod", "");
  }
  return "";
}

// The namespaced rows of the daemon's route table, and the distinct handler names of all
// its rows: what the hand-written lists above must add up to.
size_t namespacedRows() {
  size_t n = 0;
  for (const rpc::RouteRow& row : rpc::routeRows()) n += row.method.empty() ? 0 : 1;
  return n;
}

size_t handlerNames() {
  std::set<std::string_view> names;
  for (const rpc::RouteRow& row : rpc::routeRows()) names.insert(row.route.handlerName);
  return names.size();
}

bool unknownMethod(const json::Value& answer) {
  return answer.contains("error") && errorData(answer).rfind("unknown method: ", 0) == 0;
}

TEST(MethodRoutes, EveryNamespacedNameReachesItsHandler) {
  Daemon d;
  ASSERT_TRUE(d.call(0, "events.subscribe", logsOnly()).has_value());
  ASSERT_EQ(std::size(kAliases), namespacedRows());
  int id = 0;
  for (const auto& a : kAliases) {
    d.notifications().clear();
    // A list as params: every parameter record fails in decoding, so nothing runs but
    // the few handlers that read no params.
    auto answer = d.call(++id, a.name, json::Value::array());
    ASSERT_TRUE(answer.has_value()) << a.name;
    EXPECT_FALSE(unknownMethod(*answer)) << a.name << ": " << answer->dump();
    EXPECT_EQ(dispatchedTo(d), a.handler) << a.name;
    // The same name with a letter of another case is no entry.
    std::string upper = a.name;
    const size_t first = upper.find('.') + 1;
    upper[first] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[first])));
    auto other = d.call(++id, upper, json::Value::object());
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(errorData(*other), upper + " is not implemented in this daemon build");
  }
}

TEST(MethodRoutes, EveryHandlerNameAnswersBare) {
  Daemon d;
  ASSERT_TRUE(d.call(0, "events.subscribe", logsOnly()).has_value());
  std::set<std::string> names;
  for (const auto& a : kAliases) names.insert(a.handler);
  for (const char* n : kBareOnly) names.insert(n);
  ASSERT_EQ(names.size(), handlerNames());
  int id = 0;
  for (const auto& name : names) {
    d.notifications().clear();
    auto answer = d.call(++id, name, json::Value::array());
    ASSERT_TRUE(answer.has_value()) << name;
    EXPECT_FALSE(unknownMethod(*answer)) << name << ": " << answer->dump();
    EXPECT_EQ(dispatchedTo(d), name);
  }
}

// Only eight handlers read no params; every other one fails without a params member,
// with the decoder's end-of-input message, before it runs.
TEST(MethodRoutes, OnlyTheHandlersWithoutParamsRunWithoutParams) {
  const std::set<std::string> noParams = {"clearAll",  "semanticStatus", "semanticConflicts", "semanticKnowledgeTree",
                                          "roomReset", "roomSnapshot",   "roomDebugSnapshot", "roomStopBackplane"};
  Daemon d;
  std::set<std::string> names;
  for (const auto& a : kAliases) names.insert(a.handler);
  for (const char* n : kBareOnly) names.insert(n);
  int id = 0;
  for (const auto& name : names) {
    auto answer = d.call(++id, name);
    ASSERT_TRUE(answer.has_value()) << name;
    if (noParams.contains(name)) {
      EXPECT_FALSE(answer->contains("error")) << name << ": " << answer->dump();
      auto withList = d.call(++id, name, json::Value::array({1}));
      ASSERT_TRUE(withList.has_value()) << name;
      EXPECT_FALSE(withList->contains("error")) << name << ": " << withList->dump();
    } else {
      EXPECT_EQ(errorData(*answer), "params are missing: expected an object") << name;
    }
  }
}

// The health answer lists the same names, namespace by namespace in the order above,
// each namespace's health probe first where it has one.
TEST(MethodRoutes, TheHealthAnswerListsTheTableInOrder) {
  Daemon d;
  auto answer = d.call(1, "daemon.health");
  ASSERT_TRUE(answer.has_value());
  json::Value expected = json::Value::object();
  for (const char* ns : {"tasks", "semantic", "zenk", "ci"}) {
    expected[ns] = json::Value::array({std::string(ns) + ".health"});
  }
  for (const auto& a : kAliases) {
    std::string name = a.name;
    expected[name.substr(0, name.find('.'))].push_back(name);
  }
  expected["events"] = json::Value::array({"events.subscribe"});
  EXPECT_EQ((*answer)["result"]["methods"], expected);
}

// Only the listed names answer: a namespaced form of a bare-only handler name, a
// handler name under a namespace other than its own, and a handler name in another
// letter case all fail.
TEST(MethodRoutes, NamesOutsideTheTablesDoNotAnswer) {
  Daemon d;
  struct Case {
    const char* name;
    const char* data;
  } cases[] = {
      {"tasks.taskRecordConflict", "tasks.taskRecordConflict is not implemented in this daemon build"},
      {"tasks.taskGetConflicts", "tasks.taskGetConflicts is not implemented in this daemon build"},
      {"tasks.getConflicts", "tasks.getConflicts is not implemented in this daemon build"},
      {"tasks.branchInfo", "tasks.branchInfo is not implemented in this daemon build"},
      {"tasks.classificationSnapshot", "tasks.classificationSnapshot is not implemented in this daemon build"},
      {"render.getCrossBranchConflicts", "render.getCrossBranchConflicts is not implemented in this daemon build"},
      {"render.mapCurrentToBaseline", "render.mapCurrentToBaseline is not implemented in this daemon build"},
      {"git.setAutoAdopt", "git.setAutoAdopt is not implemented in this daemon build"},
      {"runtime.difOpen", "runtime.difOpen is not implemented in this daemon build"},
      {"dif.bootstrap", "dif.bootstrap is not implemented in this daemon build"},
      {"semantic.semanticStatus", "semantic.semanticStatus is not implemented in this daemon build"},
      {"zenk.scoreCard", "zenk.scoreCard is not implemented in this daemon build"},
      {"ci.runlist", "ci.runlist is not implemented in this daemon build"},
      {"rooms.roomJoin", "rooms.roomJoin is not implemented in this daemon build"},
      {"runtime.health", "runtime.health is not implemented in this daemon build"},
      {"TaskCreate", "unknown method: TaskCreate"},
      {"getclassificationsnapshot", "unknown method: getclassificationsnapshot"},
      {"ciworkflowRender", "unknown method: ciworkflowRender"},
      {"projectionsfile", "unknown method: projectionsfile"},
      {"health", "unknown method: health"},
  };
  int id = 0;
  for (const auto& c : cases) {
    auto answer = d.call(++id, c.name, json::Value::object());
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_EQ((*answer)["error"]["code"], -32603) << c.name;
    EXPECT_EQ(errorData(*answer), c.data);
  }
}

// JSON-RPC 2.0 wants exactly one of `result` and `error` in every answer, and client
// libraries refuse one that has neither. Every row of the daemon's own route table is
// called with an empty params record and with a workspace, so that the handlers that
// only act (and give no value) run as well as the ones that fail.
TEST(MethodRoutes, EveryAnswerHasExactlyOneOfResultAndError) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("a.txt", "one\ntwo\n", "base");
  Daemon d(DaemonOptions{.env = {{"ZENK_SERVER_PING_ENABLED", "false"}}, .dir = repo.root()});
  std::vector<std::pair<std::string, json::Value>> calls;
  for (const rpc::RouteRow& row : rpc::routeRows()) {
    const std::string name(row.method.empty() ? row.route.handlerName : row.method);
    calls.emplace_back(name, json::Value::object());
    calls.emplace_back(name, json::Value{{"workspaceRoot", repo.root()}, {"filePath", "a.txt"}});
  }
  // The daemon's own methods, the health probes among them, beside the table's rows.
  for (const char* own : {"daemon.health", "tasks.health", "ci.health", "events.subscribe", "daemon.shutdown"}) {
    calls.emplace_back(own, json::Value::object());
  }
  ASSERT_EQ(rpc::routeRows().size(), handlerNames()) << "one row for each handler name";
  int id = 0;
  for (const auto& [method, params] : calls) {
    auto answer = d.call(++id, method, params);
    ASSERT_TRUE(answer.has_value()) << method << " " << params.dump() << " got no answer";
    EXPECT_EQ(answer->contains("result") + answer->contains("error"), 1) << method << ": " << answer->dump();
  }
}

}  // namespace
}  // namespace rerev::testing
