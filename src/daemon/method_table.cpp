/*
 * Keeps one constant array of name pairs and offers it in two forms: the whole array in its
 * written order, and a hash lookup by namespaced name. The lookup is derived from the array on
 * first use, so a row added there reaches both without further edits. The two differ on rows with
 * an empty handler name: the array view shows them, while the lookup treats them as unknown. Names
 * and handlers are views of string literals, so nothing handed out here ever dangles or needs
 * freeing.
 */
#include "daemon/method_table.h"

#include <unordered_map>

namespace rerev::daemon {
namespace {

// Every namespaced name the daemon offers, in the order the health answer lists them;
// an empty handler name marks a name the server answers itself.
constexpr MethodTableRow kRows[] = {
    {"tasks.health", ""},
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
    {"semantic.health", ""},
    {"semantic.analyze", "semanticAnalyze"},
    {"semantic.preflight", "semanticPreflight"},
    {"semantic.status", "semanticStatus"},
    {"semantic.conflicts", "semanticConflicts"},
    {"semantic.knowledgeTree", "semanticKnowledgeTree"},
    {"semantic.exportKnowledgeTree", "semanticExportKnowledgeTree"},
    {"zenk.health", ""},
    {"zenk.collectContext", "zenkCollectContext"},
    {"zenk.registerSession", "zenkRegisterSession"},
    {"zenk.preflight", "zenkPreflight"},
    {"zenk.persistPromptTurn", "zenkPersistPromptTurn"},
    {"zenk.listPromptTurns", "zenkListPromptTurns"},
    {"zenk.claimRegion", "zenkClaimRegion"},
    {"zenk.releaseRegion", "zenkReleaseRegion"},
    {"zenk.scorecard", "zenkScorecard"},
    {"ci.health", ""},
    {"ci.workflowDiscover", "ciWorkflowDiscover"},
    {"ci.workflowSave", "ciWorkflowSave"},
    {"ci.workflowRender", "ciWorkflowRender"},
    {"ci.workflowDelete", "ciWorkflowDelete"},
    {"ci.runList", "ciRunList"},
    {"ci.runReport", "ciRunReport"},
    {"ci.runDelete", "ciRunDelete"},
    {"events.subscribe", ""},
};

}  // namespace

// The span takes its length from the array and copies nothing. It stays valid for the whole run
// because the array has static storage, and a caller must check for an empty handlerName before
// using a row as a route.
std::span<const MethodTableRow> methodTableRows() { return kRows; }

// Handler names cannot be computed from the namespaced ones, which is why a table is needed:
// "tasks.create" gives "taskCreate", but "render.mapLinesBetweenBranches" gives
// "mapBetweenBranches". The argument is only compared during the call, so it may point into a
// short-lived buffer.
std::optional<std::string_view> lookupMethod(std::string_view name) {
  // Built once, before any request is read, and only read afterwards: no lock.
  static const std::unordered_map<std::string_view, std::string_view> kTable = [] {
    std::unordered_map<std::string_view, std::string_view> t;
    // The array's order is lost in the hash map, which is harmless here because lookups go by
    // exact name only.
    for (const auto& row : kRows) {
      // Leaving out the empty handlers lets "tasks.health" end as nullopt rather than as a present
      // but empty handler name. If a name were listed twice, emplace would keep the first row and
      // silently ignore the later one.
      if (!row.handlerName.empty()) t.emplace(row.name, row.handlerName);
    }
    return t;
  }();
  // find is used because operator[] would insert unknown names, and the const map does not allow
  // it.
  auto it = kTable.find(name);
  if (it == kTable.end()) return std::nullopt;
  // The view refers to the literal in the array, not to the caller's `name`, so it may be kept
  // after the request text is gone.
  return it->second;
}

}  // namespace rerev::daemon
