/*
 * Counts open scopes and touches the child-environment overlay only as the count leaves or returns
 * to 0, under one lock so the two agree.
 */
#include "merge/local_first_scope.h"

#include "common/subprocess.h"

namespace rerev::merge {

void LocalFirstScope::enter() {
  MutexLock lock(mu_);
  if (depth_ == 0) setChildEnvOverlay("ZENK_MERGE_LOCAL_FIRST", "1");
  ++depth_;
}

void LocalFirstScope::leave() {
  MutexLock lock(mu_);
  if (depth_ <= 0) return;
  if (--depth_ == 0) clearChildEnvOverlay("ZENK_MERGE_LOCAL_FIRST");
}

int LocalFirstScope::depth() const {
  MutexLock lock(mu_);
  return depth_;
}

}  // namespace rerev::merge
