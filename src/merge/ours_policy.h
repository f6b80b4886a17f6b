#pragma once
// The policy a merge's own questions are judged by. Mid-merge the work tree holds what
// the incoming side added or changed, its ".zenk/merge-policy.json" among them, and a
// policy file decides how files are merged and which tree conflicts are safe to settle:
// the incoming side must not decide that for ours. So the policy is ours' committed
// file, read from git; a policy file ours' commit does not hold counts only when git
// does not track it at all (the user's own, local file), never when the merge put it in
// the index.
#include <memory>
#include <string>

#include "common/context.h"
#include "git/runner.h"
#include "merge/path_policy.h"

namespace rerev::merge {

struct OursMergePolicy {
  std::shared_ptr<const LoadedMergePolicy> policy;  // none: the built-in table alone
  std::string file;                                 // names it in warnings
};

// The policy of `oursRef` (a revision of the repository at `workspaceRoot`), asked of git
// under `ctx`: its blob of ".zenk/merge-policy.json", within kWorkspaceStateReadLimit.
// None (the built-in table alone) when its ".zenk" is a submodule, when the blob is past
// the limit or does not read as a policy, when git fails, and when the commit has no
// such file but the index, or an incoming commit (MERGE_HEAD, CHERRY_PICK_HEAD,
// REVERT_HEAD, REBASE_HEAD, or a GITHEAD_<id> git names to its merge driver), has one.
// The work tree's own file (as PathPolicies reads it) when git tracks none anywhere:
// it is the user's. A file staged but not committed counts as the merge's.
OursMergePolicy oursMergePolicy(const Context& ctx, const std::string& workspaceRoot, const std::string& oursRef,
                                PathPolicies& policies, const git::GitRunner& git);

}  // namespace rerev::merge
