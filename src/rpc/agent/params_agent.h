#pragma once
// Parameter records of the agent handlers.
#include "rpc/core/params.h"

namespace rerev::rpc {

// The agent-facing methods take a free JSON object, passed on unread; null params
// reach the runtime as an empty object.
using ZenkCollectContextParams = FreeObject;
using ZenkRegisterSessionParams = FreeObject;
using ZenkPrepareTurnParams = FreeObject;
using ZenkPersistPromptTurnParams = FreeObject;
using ZenkListPromptTurnsParams = FreeObject;
using ZenkClaimRegionParams = FreeObject;
using ZenkReleaseRegionParams = FreeObject;
using ZenkBuildScorecardParams = FreeObject;

}  // namespace rerev::rpc
