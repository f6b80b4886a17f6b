#pragma once
// The daemon's side of local-first merges: while a pull merges a branch from its own
// remote, every git process the daemon starts (and so every merge driver git starts)
// gets ZENK_MERGE_LOCAL_FIRST=1 through the child-environment overlay; the daemon's own
// environment never changes. Scopes nest: the overlay is cleared when the outermost one
// is left. Users call: enter, writeMergeLocalFirstMarker, merge,
// clearMergeLocalFirstMarker, leave.
#include "common/mutex.h"

namespace rerev::merge {

class LocalFirstScope {
 public:
  void enter() EXCLUDES(mu_);
  // A leave without a matching enter changes nothing.
  void leave() EXCLUDES(mu_);
  int depth() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  int depth_ GUARDED_BY(mu_) = 0;
};

}  // namespace rerev::merge
