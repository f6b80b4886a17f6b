/*
 * Runs the five session operations on the hub's shared session table and gives them one way of
 * answering. All take the same parameter record, so the handler chosen, not the record, decides
 * which operation runs.
 */
#include "rpc/merge/handlers_manual_pull.h"

#include "merge/manual_pull_session.h"

namespace rerev::rpc {
namespace {

// A session answered as it is; a record beside an error is not sent.
HandlerResult sessionOr(const Result<merge::ManualPullConflictSession>& session) {
  // The session arrives by const reference, so the error is copied, not moved.
  if (!session) return std::unexpected(session.error());
  return reply(*session);
}

}  // namespace

HandlerResult handleManualPullConflictStart(const Call& call, const ManualPullConflictSessionParams& p) {
  return sessionOr(merge::startManualPullConflictSession(call.ctx, call.manualPullSessions(), p));
}

HandlerResult handleManualPullConflictGet(const Call& call, const ManualPullConflictSessionParams& p) {
  return sessionOr(merge::getManualPullConflictSession(call.ctx, call.manualPullSessions(), p));
}

// Answers with the session record too, so a caller sees the session after its chunk was handled
// without a separate get.
HandlerResult handleManualPullConflictResolveChunk(const Call& call, const ManualPullConflictSessionParams& p) {
  return sessionOr(merge::resolveManualPullConflictChunk(call.ctx, call.manualPullSessions(), p));
}

HandlerResult handleManualPullConflictFinish(const Call& call, const ManualPullConflictSessionParams& p) {
  return sessionOr(merge::finishManualPullConflictSession(call.ctx, call.manualPullSessions(), p));
}

HandlerResult handleManualPullConflictAbort(const Call& call, const ManualPullConflictSessionParams& p) {
  return sessionOr(merge::abortManualPullConflictSession(call.ctx, call.manualPullSessions(), p));
}

}  // namespace rerev::rpc
