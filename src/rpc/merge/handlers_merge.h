#pragma once
// The sync-policy handlers: path policies and JSON value rules,
// structured-sync state, binary replace decisions, zenkable files and auto-adopt.
// Each calls one operation of the merge library with the record's fields and answers
// its record; the errors are the operation's own.
#include "rpc/core/handler.h"
#include "rpc/merge/params_merge.h"

namespace rerev::rpc {

HandlerResult handleGetPathPolicyForFile(const Call& call, const GetPathPolicyForFileParams& p);
HandlerResult handleApplyZenkableValueRules(const Call& call, const ApplyZenkableValueRulesParams& p);
HandlerResult handleIsWholeFileZenkableStructuredFile(const Call& call,
                                                      const IsWholeFileZenkableStructuredFileParams& p);
HandlerResult handleIsImplicitWholeFileStructuredSync(const Call& call,
                                                      const IsImplicitWholeFileStructuredSyncParams& p);
HandlerResult handleGetStructuredSyncState(const Call& call, const StructuredSyncStateParams& p);
HandlerResult handleSetStructuredSyncPause(const Call& call, const SetStructuredSyncPauseParams& p);
HandlerResult handleClaimBinaryReplace(const Call& call, const BinaryReplaceDecisionParams& p);
HandlerResult handleResolveBinaryReplaceDecision(const Call& call, const ResolveBinaryReplaceDecisionParams& p);

HandlerResult handleSetAutoAdopt(const Call& call, const SetAutoAdoptParams& p);
HandlerResult handleSetAutoAdoptRange(const Call& call, const SetAutoAdoptRangeParams& p);  // a list of one state
HandlerResult handleSetAutoAdoptFile(const Call& call, const SetAutoAdoptFileParams& p);
HandlerResult handlePauseAutoAdopt(const Call& call, const PauseAutoAdoptParams& p);
HandlerResult handlePlanAutoAdopt(const Call& call, const PlanAutoAdoptParams& p);
HandlerResult handleGetZenkableState(const Call& call, const GetZenkableStateParams& p);
HandlerResult handleGetAutoAdoptStatus(const Call& call, const GetAutoAdoptStatusParams& p);  // "active" or null
HandlerResult handleGetAutoAdoptFileStatus(const Call& call, const GetAutoAdoptFileStatusParams& p);
HandlerResult handleIsAutoAdoptCoverageSatisfied(const Call& call, const AutoAdoptCoverageParams& p);
HandlerResult handleAddFileLevelAutoAdoptIfMissingBatch(const Call& call,
                                                        const AddFileLevelAutoAdoptIfMissingBatchParams& p);
HandlerResult handleApplyRemoteAutoAdoptUpdate(const Call& call, const ApplyRemoteAutoAdoptUpdateParams& p);  // null

}  // namespace rerev::rpc
