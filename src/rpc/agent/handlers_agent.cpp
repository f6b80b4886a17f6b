/*
 * Forwards agent calls to the runtime held by the call, one expression per handler: the parameter
 * object goes in, and replyValue wraps what comes back as the handler's result. The members of the
 * object are not checked here, so a missing or mistyped one is left to the runtime. The handlers
 * keep no state and do not depend on one another.
 */
#include "rpc/agent/handlers_agent.h"

#include <nlohmann/json.hpp>

#include "agent/zenk_runtime.h"

namespace rerev::rpc {

HandlerResult handleZenkCollectContext(const Call& call, const ZenkCollectContextParams& p) {
  return replyValue(call.zenkRuntime().collectContext(call.ctx, p.objectOrEmpty()));
}

HandlerResult handleZenkRegisterSession(const Call& call, const ZenkRegisterSessionParams& p) {
  return replyValue(call.zenkRuntime().registerSession(call.ctx, p.objectOrEmpty()));
}

// The route name and the operation differ here: a preflight call runs prepareTurn.
HandlerResult handleZenkPreflight(const Call& call, const ZenkPrepareTurnParams& p) {
  return replyValue(call.zenkRuntime().prepareTurn(call.ctx, p.objectOrEmpty()));
}

HandlerResult handleZenkPersistPromptTurn(const Call& call, const ZenkPersistPromptTurnParams& p) {
  return replyValue(call.zenkRuntime().persistPromptTurn(call.ctx, p.objectOrEmpty()));
}

HandlerResult handleZenkListPromptTurns(const Call& call, const ZenkListPromptTurnsParams& p) {
  return replyValue(call.zenkRuntime().listPromptTurns(call.ctx, p.objectOrEmpty()));
}

HandlerResult handleZenkClaimRegion(const Call& call, const ZenkClaimRegionParams& p) {
  return replyValue(call.zenkRuntime().claimRegion(call.ctx, p.objectOrEmpty()));
}

HandlerResult handleZenkReleaseRegion(const Call& call, const ZenkReleaseRegionParams& p) {
  return replyValue(call.zenkRuntime().releaseRegion(call.ctx, p.objectOrEmpty()));
}

// Unlike its neighbours, this call does not hand call.ctx to the runtime.
HandlerResult handleZenkScorecard(const Call& call, const ZenkBuildScorecardParams& p) {
  return replyValue(call.zenkRuntime().buildScorecard(p.objectOrEmpty()));
}

}  // namespace rerev::rpc
