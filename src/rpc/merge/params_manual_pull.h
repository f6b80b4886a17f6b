#pragma once
// The parameter record of the manual pull conflict session.
#include "merge/manual_pull_session.h"

namespace rerev::rpc {

// The five manual pull session names share the session library's own record.
using ManualPullConflictSessionParams = merge::ManualPullConflictSessionParams;

}  // namespace rerev::rpc
