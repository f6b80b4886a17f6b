#pragma once
// The task-family handlers that map lines between branches and back to a baseline.
// They reach the mappers through the Tracker; once a mapper exists they cannot fail.
#include "rpc/handler.h"

namespace rerev::rpc {

HandlerResult handleMapBetweenBranches(const Call& call);        // list of integers
HandlerResult handleMapRangeBetweenBranches(const Call& call);   // {end, mergeBase: 0, start}
HandlerResult handleGetCrossBranchConflicts(const Call& call);   // {branchA, branchB, conflicts, mergeBase}
HandlerResult handleGetNonConflictingChanges(const Call& call);  // {changesA, changesB, mergeBase}
HandlerResult handleMapCurrentToBaseline(const Call& call);      // list of integers

}  // namespace rerev::rpc
