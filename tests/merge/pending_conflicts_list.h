#pragma once
// A whole pending-conflicts list put in place, for tests that start from one: the entries
// are recorded one after the other, as the merges that made them would have, so the
// file is what the driver writes for that list (an empty list: no file).
#include <string>
#include <vector>

#include "common/error.h"
#include "common/file_ops.h"
#include "common/path.h"
#include "merge/pending_conflicts.h"

namespace rerev::merge {

inline Status writePendingConflicts(const std::string& workspaceRoot, const std::vector<PendingConflict>& conflicts) {
  if (auto st = fs::removeByPath(path::join({workspaceRoot, ".zenk", "pending-conflicts.json"}));
      !st && !st.error().is(ErrorKind::kNotExist)) {
    return st;
  }
  for (const auto& c : conflicts) {
    if (auto st = writePendingConflict(workspaceRoot, c); !st) return st;
  }
  return ok();
}

}  // namespace rerev::merge
