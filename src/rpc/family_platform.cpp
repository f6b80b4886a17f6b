// The platform family: semantic analysis, the agent-facing methods and CI.
// Each entry names its handler: a real one from handlers_*.h, or notImplemented<P>
// with the entry's parameter record while its serving subsystem is not built in.
#include "rpc/family.h"
#include "rpc/params_platform.h"

namespace rerev::rpc {
namespace {

constexpr HandlerEntry kHandlers[] = {
    {"semanticAnalyze", &notImplemented<SemanticAnalysisInput>},
    {"semanticPreflight", &notImplemented<SemanticPreflightParams>},
    {"semanticStatus", &notImplementedNoParams},
    {"semanticConflicts", &notImplementedNoParams},
    {"semanticKnowledgeTree", &notImplementedNoParams},
    {"semanticExportKnowledgeTree", &notImplemented<SemanticExportKnowledgeTreeParams>},
    {"zenkCollectContext", &notImplemented<ZenkCollectContextParams>},
    {"zenkRegisterSession", &notImplemented<ZenkRegisterSessionParams>},
    {"zenkPreflight", &notImplemented<ZenkPrepareTurnParams>},
    {"zenkPersistPromptTurn", &notImplemented<ZenkPersistPromptTurnParams>},
    {"zenkListPromptTurns", &notImplemented<ZenkListPromptTurnsParams>},
    {"zenkClaimRegion", &notImplemented<ZenkClaimRegionParams>},
    {"zenkReleaseRegion", &notImplemented<ZenkReleaseRegionParams>},
    {"zenkScorecard", &notImplemented<ZenkBuildScorecardParams>},
    {"ciWorkflowDiscover", &notImplemented<CIDiscoverWorkflowsParams>},
    {"ciWorkflowSave", &notImplemented<CISaveWorkflowParams>},
    {"ciWorkflowRender", &notImplemented<CIRenderWorkflowParams>},
    {"ciWorkflowDelete", &notImplemented<CIDeleteWorkflowParams>},
    {"ciRunList", &notImplemented<CIRequestContext>},
    {"ciRunDelete", &notImplemented<CIRequestContext>},
    {"ciRunReport", &notImplemented<CIRunReportPayload>},
};

}  // namespace

const Family& platformFamily() {
  static const Family family("platform", kHandlers);
  return family;
}

}  // namespace rerev::rpc
