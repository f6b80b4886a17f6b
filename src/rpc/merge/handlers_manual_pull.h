#pragma once
// The manual pull conflict session handlers. Each runs one session
// operation on the hub's session table and answers the session record.
#include "rpc/core/handler.h"
#include "rpc/merge/params_manual_pull.h"

namespace rerev::rpc {

HandlerResult handleManualPullConflictStart(const Call& call, const ManualPullConflictSessionParams& p);
HandlerResult handleManualPullConflictGet(const Call& call, const ManualPullConflictSessionParams& p);
HandlerResult handleManualPullConflictResolveChunk(const Call& call, const ManualPullConflictSessionParams& p);
HandlerResult handleManualPullConflictFinish(const Call& call, const ManualPullConflictSessionParams& p);
HandlerResult handleManualPullConflictAbort(const Call& call, const ManualPullConflictSessionParams& p);

}  // namespace rerev::rpc
