#pragma once
// The agent handlers: each hands its free parameter object to
// one operation of the agent runtime and answers the object it returns (null where the
// runtime answers none).
#include "rpc/agent/params_agent.h"
#include "rpc/core/handler.h"

namespace rerev::rpc {

HandlerResult handleZenkCollectContext(const Call& call, const ZenkCollectContextParams& p);
HandlerResult handleZenkRegisterSession(const Call& call, const ZenkRegisterSessionParams& p);
HandlerResult handleZenkPreflight(const Call& call, const ZenkPrepareTurnParams& p);
HandlerResult handleZenkPersistPromptTurn(const Call& call, const ZenkPersistPromptTurnParams& p);
HandlerResult handleZenkListPromptTurns(const Call& call, const ZenkListPromptTurnsParams& p);
HandlerResult handleZenkClaimRegion(const Call& call, const ZenkClaimRegionParams& p);
HandlerResult handleZenkReleaseRegion(const Call& call, const ZenkReleaseRegionParams& p);
HandlerResult handleZenkScorecard(const Call& call, const ZenkBuildScorecardParams& p);

}  // namespace rerev::rpc
