#include "rpc/agent/handlers_agent.h"

#include <nlohmann/json.hpp>

#include "agent/zenk_runtime.h"

namespace rerev::rpc {
namespace {

// The params object as the transport decoded it, not copied: a copy made by the value's
// copy constructor recurses once per nesting level, and params may be nested as deep as the
// reader takes them.
const json::Value& agentParams(const FreeObject& p) {
  static const json::Value kEmpty = json::Value::object();
  return p.value.is_object() ? p.value : kEmpty;
}

}  // namespace

// The turn context and the scorecard run without the call's deadline.
HandlerResult handleZenkCollectContext(const Call& call, const ZenkCollectContextParams& p) {
  return replyValue(call.zenkRuntime().collectContext(agentParams(p)));
}

HandlerResult handleZenkRegisterSession(const Call& call, const ZenkRegisterSessionParams& p) {
  return replyValue(call.zenkRuntime().registerSession(call.ctx, agentParams(p)));
}

HandlerResult handleZenkPreflight(const Call& call, const ZenkPrepareTurnParams& p) {
  return replyValue(call.zenkRuntime().prepareTurn(call.ctx, agentParams(p)));
}

HandlerResult handleZenkPersistPromptTurn(const Call& call, const ZenkPersistPromptTurnParams& p) {
  return replyValue(call.zenkRuntime().persistPromptTurn(call.ctx, agentParams(p)));
}

HandlerResult handleZenkListPromptTurns(const Call& call, const ZenkListPromptTurnsParams& p) {
  return replyValue(call.zenkRuntime().listPromptTurns(call.ctx, agentParams(p)));
}

HandlerResult handleZenkClaimRegion(const Call& call, const ZenkClaimRegionParams& p) {
  return replyValue(call.zenkRuntime().claimRegion(call.ctx, agentParams(p)));
}

HandlerResult handleZenkReleaseRegion(const Call& call, const ZenkReleaseRegionParams& p) {
  return replyValue(call.zenkRuntime().releaseRegion(call.ctx, agentParams(p)));
}

HandlerResult handleZenkScorecard(const Call& call, const ZenkBuildScorecardParams& p) {
  return replyValue(call.zenkRuntime().buildScorecard(agentParams(p)));
}

}  // namespace rerev::rpc
