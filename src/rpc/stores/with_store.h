#pragma once
// The one way the store handlers reach a store: open it on the call's `databaseUrl`
// (through the process-wide handle cache) and hand it, with the decoded record, to the
// handler's body. An open failure is the call's error, unchanged.
#include <utility>

#include "common/propagate.h"
#include "rpc/core/handler.h"

namespace rerev::rpc {

// Runs `fn(p, store)` with a `S` opened on the call's database (`p.databaseUrl`, else
// the daemon's default); the store lives for the call.
template <class S, class P, class F>
HandlerResult withStore(const Call& call, const P& p, F&& fn) {
  REREV_ASSIGN_OR_RETURN(auto store, S::open(call.ctx, call.databaseUrl(p.databaseUrl)));
  return std::forward<F>(fn)(p, store);
}

}  // namespace rerev::rpc
