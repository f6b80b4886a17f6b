// The platform family: semantic analysis, the agent-facing methods and CI.
#include "rpc/core/family.h"
#include "rpc/agent/handlers_agent.h"
#include "rpc/ci/handlers_ci.h"
#include "rpc/semantic/handlers_semantic.h"

namespace rerev::rpc {
namespace {

// The Zenk parameter names are all aliases of FreeObject, so the compiler cannot notice if two of
// them are swapped; what decides the behaviour of such a route is its handler and its name string.
// The three semantic routes without params carry a null params factory, which leaves the transport
// no record to decode for them. The array has static storage, as the family needs, because its
// index points into these entries.
constexpr HandlerEntry kPlatformHandlers[] = {
    route<SemanticAnalysisInput, &handleSemanticAnalyze>("semanticAnalyze"),
    route<SemanticPreflightParams, &handleSemanticPreflight>("semanticPreflight"),
    routeNoParams<&handleSemanticStatus>("semanticStatus"),
    routeNoParams<&handleSemanticConflicts>("semanticConflicts"),
    routeNoParams<&handleSemanticKnowledgeTree>("semanticKnowledgeTree"),
    route<SemanticExportKnowledgeTreeParams, &handleSemanticExportKnowledgeTree>("semanticExportKnowledgeTree"),
    route<ZenkCollectContextParams, &handleZenkCollectContext>("zenkCollectContext"),
    route<ZenkRegisterSessionParams, &handleZenkRegisterSession>("zenkRegisterSession"),
    route<ZenkPrepareTurnParams, &handleZenkPreflight>("zenkPreflight"),
    route<ZenkPersistPromptTurnParams, &handleZenkPersistPromptTurn>("zenkPersistPromptTurn"),
    route<ZenkListPromptTurnsParams, &handleZenkListPromptTurns>("zenkListPromptTurns"),
    route<ZenkClaimRegionParams, &handleZenkClaimRegion>("zenkClaimRegion"),
    route<ZenkReleaseRegionParams, &handleZenkReleaseRegion>("zenkReleaseRegion"),
    route<ZenkBuildScorecardParams, &handleZenkScorecard>("zenkScorecard"),
    route<CIDiscoverWorkflowsParams, &handleCIWorkflowDiscover>("ciWorkflowDiscover"),
    route<CISaveWorkflowParams, &handleCIWorkflowSave>("ciWorkflowSave"),
    route<CIRenderWorkflowParams, &handleCIWorkflowRender>("ciWorkflowRender"),
    route<CIDeleteWorkflowParams, &handleCIWorkflowDelete>("ciWorkflowDelete"),
    route<CIRequestContext, &handleCIRunList>("ciRunList"),
    route<CIRequestContext, &handleCIRunDelete>("ciRunDelete"),
    route<CIRunReportPayload, &handleCIRunReport>("ciRunReport"),
};

}  // namespace

// Initialisation of a local static is thread-safe, so concurrent first calls still build one
// index. This family is asked fifth, so a name that also stood in one of the four tables before it
// would never reach this one.
const Family& platformFamily() {
  static const Family family("platform", kPlatformHandlers);
  return family;
}

}  // namespace rerev::rpc
