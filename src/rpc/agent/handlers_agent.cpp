#include "rpc/agent/handlers_agent.h"

#include <nlohmann/json.hpp>

#include "agent/zenk_runtime.h"

namespace rerev::rpc {

// The turn context and the scorecard run without the call's deadline.
HandlerResult handleZenkCollectContext(const Call& call, const ZenkCollectContextParams& p) {
  return replyValue(call.zenkRuntime().CollectContext(p.objectOrEmpty()));
}

HandlerResult handleZenkRegisterSession(const Call& call, const ZenkRegisterSessionParams& p) {
  return replyValue(call.zenkRuntime().RegisterSession(call.ctx, p.objectOrEmpty()));
}

HandlerResult handleZenkPreflight(const Call& call, const ZenkPrepareTurnParams& p) {
  return replyValue(call.zenkRuntime().PrepareTurn(call.ctx, p.objectOrEmpty()));
}

HandlerResult handleZenkPersistPromptTurn(const Call& call, const ZenkPersistPromptTurnParams& p) {
  return replyValue(call.zenkRuntime().PersistPromptTurn(call.ctx, p.objectOrEmpty()));
}

HandlerResult handleZenkListPromptTurns(const Call& call, const ZenkListPromptTurnsParams& p) {
  return replyValue(call.zenkRuntime().ListPromptTurns(call.ctx, p.objectOrEmpty()));
}

HandlerResult handleZenkClaimRegion(const Call& call, const ZenkClaimRegionParams& p) {
  return replyValue(call.zenkRuntime().ClaimRegion(call.ctx, p.objectOrEmpty()));
}

HandlerResult handleZenkReleaseRegion(const Call& call, const ZenkReleaseRegionParams& p) {
  return replyValue(call.zenkRuntime().ReleaseRegion(call.ctx, p.objectOrEmpty()));
}

HandlerResult handleZenkScorecard(const Call& call, const ZenkBuildScorecardParams& p) {
  return replyValue(call.zenkRuntime().BuildScorecard(p.objectOrEmpty()));
}

}  // namespace rerev::rpc
