#pragma once
// The handlers that map lines between branches and back to a baseline.
// They reach the mappers through the Tracker; once a mapper exists they cannot fail.
#include "rpc/core/handler.h"
#include "rpc/mapping/params_cross_branch.h"

namespace rerev::rpc {

HandlerResult handleMapBetweenBranches(const Call& call, const MapBetweenBranchesParams& p);        // list of integers
HandlerResult handleMapRangeBetweenBranches(const Call& call, const MapRangeBetweenBranchesParams& p);   // {end, mergeBase: 0, start}
HandlerResult handleGetCrossBranchConflicts(const Call& call, const GetCrossBranchConflictsParams& p);   // {branchA, branchB, conflicts, mergeBase}
HandlerResult handleGetNonConflictingChanges(const Call& call, const GetNonConflictingChangesParams& p);  // {changesA, changesB, mergeBase}
HandlerResult handleMapCurrentToBaseline(const Call& call, const MapCurrentToBaselineParams& p);      // list of integers

}  // namespace rerev::rpc
