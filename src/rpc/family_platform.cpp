// The platform family: semantic analysis, the agent-facing methods and CI.
// Each entry names its handler: a real one from handlers_*.h, or notImplemented<P>
// with the entry's parameter record while its serving subsystem is not built in.
#include "rpc/family.h"
#include "rpc/params_platform.h"

namespace rerev::rpc {
namespace {

// Lists the platform calls by name and hands them out as one Family; all of them are still stubs.
// A row's stub and its factory are instantiated with the same record, and the two must change
// together, since the factory makes the record that the handler is meant to read. Three semantic
// rows (status, conflicts, knowledge tree) read no params and so name no factory. Records can be
// shared: `ciRunList` and `ciRunDelete` both take CIRequestContext. To serve a call, replace its
// stub and keep the name clients send.
constexpr HandlerEntry kHandlers[] = {
    {"semanticAnalyze", &notImplemented<SemanticAnalysisInput>, &makeDecodedParams<SemanticAnalysisInput>},
    {"semanticPreflight", &notImplemented<SemanticPreflightParams>, &makeDecodedParams<SemanticPreflightParams>},
    {"semanticStatus", &notImplementedNoParams},
    {"semanticConflicts", &notImplementedNoParams},
    {"semanticKnowledgeTree", &notImplementedNoParams},
    {"semanticExportKnowledgeTree", &notImplemented<SemanticExportKnowledgeTreeParams>, &makeDecodedParams<SemanticExportKnowledgeTreeParams>},
    {"zenkCollectContext", &notImplemented<ZenkCollectContextParams>, &makeDecodedParams<ZenkCollectContextParams>},
    {"zenkRegisterSession", &notImplemented<ZenkRegisterSessionParams>, &makeDecodedParams<ZenkRegisterSessionParams>},
    {"zenkPreflight", &notImplemented<ZenkPrepareTurnParams>, &makeDecodedParams<ZenkPrepareTurnParams>},
    {"zenkPersistPromptTurn", &notImplemented<ZenkPersistPromptTurnParams>, &makeDecodedParams<ZenkPersistPromptTurnParams>},
    {"zenkListPromptTurns", &notImplemented<ZenkListPromptTurnsParams>, &makeDecodedParams<ZenkListPromptTurnsParams>},
    {"zenkClaimRegion", &notImplemented<ZenkClaimRegionParams>, &makeDecodedParams<ZenkClaimRegionParams>},
    {"zenkReleaseRegion", &notImplemented<ZenkReleaseRegionParams>, &makeDecodedParams<ZenkReleaseRegionParams>},
    {"zenkScorecard", &notImplemented<ZenkBuildScorecardParams>, &makeDecodedParams<ZenkBuildScorecardParams>},
    {"ciWorkflowDiscover", &notImplemented<CIDiscoverWorkflowsParams>, &makeDecodedParams<CIDiscoverWorkflowsParams>},
    {"ciWorkflowSave", &notImplemented<CISaveWorkflowParams>, &makeDecodedParams<CISaveWorkflowParams>},
    {"ciWorkflowRender", &notImplemented<CIRenderWorkflowParams>, &makeDecodedParams<CIRenderWorkflowParams>},
    {"ciWorkflowDelete", &notImplemented<CIDeleteWorkflowParams>, &makeDecodedParams<CIDeleteWorkflowParams>},
    {"ciRunList", &notImplemented<CIRequestContext>, &makeDecodedParams<CIRequestContext>},
    {"ciRunDelete", &notImplemented<CIRequestContext>, &makeDecodedParams<CIRequestContext>},
    {"ciRunReport", &notImplemented<CIRunReportPayload>, &makeDecodedParams<CIRunReportPayload>},
};

}  // namespace

// The Family is built on the first call, under the language's thread-safe initialization of local
// statics, and later calls return the same object. The reference therefore stays good until static
// objects are destroyed at exit.
const Family& platformFamily() {
  static const Family family("platform", kHandlers);
  return family;
}

}  // namespace rerev::rpc
