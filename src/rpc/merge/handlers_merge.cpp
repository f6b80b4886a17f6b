/*
 * Answers the requests about path policies, structured sync, binary replacement and zenkable files
 * by calling the merge library. Most of the state-changing requests end in setZenkableFile() or a
 * similar library call that takes the path policies. Several older-shaped requests lead to the
 * same operation and differ only in how the answer is wrapped: a record, a list, a boolean, or a
 * string or null. Failures that the library reports are passed on as errors.
 */
#include "rpc/merge/handlers_merge.h"

#include "common/propagate.h"
#include "common/text.h"
#include "merge/binary_replace.h"
#include "merge/path_policy.h"
#include "merge/structured_sync_state.h"
#include "merge/value_rules.h"
#include "merge/zenkable_files.h"

namespace rerev::rpc {
namespace {

// Built by position from three members, so workspace, room and repository have to stay in this
// order. The handlers below use it to give the same scope to reads and writes; a differing scope
// would look up another entry.
merge::ZenkableScope scopeOf(const RoomScopeParams& p) {
  return merge::ZenkableScope{p.workspaceRoot, p.roomKey, p.repoId};
}

// A disabled file gives the result null, not the string "inactive" or false, so the caller tests
// for the presence of a value.
HandlerResult activeOrNull(bool enabled) { return enabled ? reply(std::string("active")) : nullResult(); }

}  // namespace

HandlerResult handleGetPathPolicyForFile(const Call& call, const GetPathPolicyForFileParams& p) {
  return reply(call.pathPolicies().getPathPolicyForFile(p.workspaceRoot, p.filePath));
}

// The text arguments go in the order current, base, ours, theirs. All four are passed by position,
// so exchanging two of them would compile and change the outcome of the rules.
HandlerResult handleApplyZenkableValueRules(const Call& call, const ApplyZenkableValueRulesParams& p) {
  return reply(merge::applyZenkableValueRules(call.pathPolicies(), p.workspaceRoot, p.filePath, p.currentText,
                                              p.baseText, p.oursText, p.theirsText));
}

HandlerResult handleIsWholeFileZenkableStructuredFile(const Call& call,
                                                      const IsWholeFileZenkableStructuredFileParams& p) {
  return reply(call.pathPolicies().isWholeFileZenkableStructuredFile(p.workspaceRoot, p.filePath));
}

HandlerResult handleIsImplicitWholeFileStructuredSync(const Call& call,
                                                      const IsImplicitWholeFileStructuredSyncParams& p) {
  return reply(call.pathPolicies().isImplicitWholeFileStructuredSync(p.workspaceRoot, p.filePath));
}

HandlerResult handleGetStructuredSyncState(const Call& call, const StructuredSyncStateParams& p) {
  // Uses replyOrError() because this lookup can fail, unlike the policy questions above, whose
  // answers are wrapped directly.
  return replyOrError(merge::getStructuredSyncState(call.ctx, call.pathPolicies(), p.workspaceRoot, p.filePath));
}

HandlerResult handleSetStructuredSyncPause(const Call& call, const SetStructuredSyncPauseParams& p) {
  return replyOrError(merge::setStructuredSyncPause(call.ctx, call.pathPolicies(), p.workspaceRoot, p.filePath,
                                                    p.paused, p.holderClientId));
}

HandlerResult handleClaimBinaryReplace(const Call& call, const BinaryReplaceDecisionParams& p) {
  return replyOrError(merge::claimBinaryReplace(call.ctx, p.workspaceRoot, p.filePath, p.holderClientId));
}

HandlerResult handleResolveBinaryReplaceDecision(const Call& call, const ResolveBinaryReplaceDecisionParams& p) {
  // A decision replaces one file by one side in every later merge of it: one without
  // either would stand for the path "", or choose theirs for a winner never given.
  if (normalizeZenkPath(p.filePath).empty()) {
    // The test is on the normalised path, so a path that is not empty as sent but normalises to
    // nothing is refused as well. It comes before the library call, so no decision is recorded for
    // such input.
    return std::unexpected(Error("params: filePath is missing", ErrorKind::kJsonType));
  }
  // Trimming makes a winner of blanks alone count as missing. Only blankness is tested here; the
  // text itself is passed on untrimmed.
  if (trimSpace(p.winner).empty()) return std::unexpected(Error("params: winner is missing", ErrorKind::kJsonType));
  return replyOrError(merge::resolveBinaryReplaceDecision(call.ctx, p.workspaceRoot, p.filePath, p.decisionId, p.winner,
                                                          p.holderClientId));
}

// The line and range members of the auto-adopt setters are accepted and not used:
// a file is zenkable as a whole.
HandlerResult handleSetAutoAdopt(const Call& call, const SetAutoAdoptParams& p) {
  return replyOrError(merge::setZenkableFile(call.ctx, call.pathPolicies(), scopeOf(p.file.scope), p.file.filePath,
                                             p.enabled, p.actor.actorId, p.actor.clientId));
}

HandlerResult handleSetAutoAdoptRange(const Call& call, const SetAutoAdoptRangeParams& p) {
  // On failure the macro returns the error from the handler at once, so st holds a valid state
  // below.
  REREV_ASSIGN_OR_RETURN(
      auto st, merge::setZenkableFile(call.ctx, call.pathPolicies(), scopeOf(p.file.scope), p.file.filePath, p.enabled,
                                      p.actor.actorId, p.actor.clientId));
  // One file state wrapped in a list: this request answers with a list even though a single file
  // is set, while handleSetAutoAdopt sends the bare record.
  return reply(std::vector<merge::ZenkableFileState>{st});
}

HandlerResult handleSetAutoAdoptFile(const Call& call, const SetAutoAdoptFileParams& p) {
  return replyOrError(merge::setZenkableFile(call.ctx, call.pathPolicies(), scopeOf(p.file.scope), p.file.filePath,
                                             p.enabled, p.actor.actorId, p.actor.clientId));
}

HandlerResult handlePauseAutoAdopt(const Call& call, const PauseAutoAdoptParams& p) {
  // Pausing is the ordinary setter with enabled fixed to false, so at this level a paused file is
  // the same as one switched off, and enabling it again goes through the setters above.
  return replyOrError(merge::setZenkableFile(call.ctx, call.pathPolicies(), scopeOf(p.file.scope), p.file.filePath,
                                             false, p.actor.actorId, p.actor.clientId));
}

HandlerResult handlePlanAutoAdopt(const Call& call, const PlanAutoAdoptParams& p) {
  // The planner takes its own record types, so both lists are copied member by member, in the
  // order received. The braces fill by position: start before end, and for content the text before
  // the change kind.
  std::vector<merge::AutoAdoptPlanRange> ranges;
  ranges.reserve(p.ranges.size());
  for (const auto& r : p.ranges) ranges.push_back({r.baselineStart, r.baselineEnd, r.changeKind});
  std::vector<merge::AutoAdoptPlanContent> content;
  content.reserve(p.content.size());
  for (const auto& c : p.content) content.push_back({c.start, c.end, c.content, c.changeKind});
  return reply(
      merge::planAutoAdopt(call.ctx, call.pathPolicies(), scopeOf(p.file.scope), p.file.filePath, ranges, content));
}

HandlerResult handleGetZenkableState(const Call& call, const GetZenkableStateParams& p) {
  merge::ZenkableState state;
  // Only wholeFile is set; the other members, if there are some, keep what default construction
  // gives them.
  state.wholeFile = merge::isZenkableFileEnabled(call.ctx, call.pathPolicies(), scopeOf(p.scope), p.filePath);
  return reply(state);
}

HandlerResult handleGetAutoAdoptStatus(const Call& call, const GetAutoAdoptStatusParams& p) {
  // The same question as in handleGetZenkableState and handleIsAutoAdoptCoverageSatisfied, in
  // another wrapping. For an enabled file the three answer "active", wholeFile true and true; for
  // a disabled one null, wholeFile false and false.
  return activeOrNull(
      merge::isZenkableFileEnabled(call.ctx, call.pathPolicies(), scopeOf(p.file.scope), p.file.filePath));
}

HandlerResult handleGetAutoAdoptFileStatus(const Call& call, const GetAutoAdoptFileStatusParams& p) {
  auto status = merge::getAutoAdoptFileStatus(call.ctx, call.pathPolicies(), scopeOf(p.scope), p.filePath);
  // An absent status is a valid answer, sent as null and not as an error; the value is read only
  // after the test.
  return status ? reply(*status) : nullResult();
}

HandlerResult handleIsAutoAdoptCoverageSatisfied(const Call& call, const AutoAdoptCoverageParams& p) {
  return reply(merge::isZenkableFileEnabled(call.ctx, call.pathPolicies(), scopeOf(p.file.scope), p.file.filePath));
}

HandlerResult handleAddFileLevelAutoAdoptIfMissingBatch(const Call& call,
                                                        const AddFileLevelAutoAdoptIfMissingBatchParams& p) {
  auto out =
      merge::addFileLevelAutoAdoptIfMissingBatch(call.ctx, call.pathPolicies(), scopeOf(p.scope), p.filePaths, "", "");
  // The outcome carries an error beside its list of enabled files. The error is tested first, so a
  // failed batch sends no list even if some entries are already in it.
  if (out.error) return std::unexpected(*out.error);
  return reply(out.enabled);
}

HandlerResult handleApplyRemoteAutoAdoptUpdate(const Call& call, const ApplyRemoteAutoAdoptUpdateParams& p) {
  // The entry has an action of its own, and the request has another that is passed as a separate
  // argument below. They are two values and are not merged here.
  merge::ZenkableFileState entry{p.entry.filePath, p.entry.enabled, p.entry.source, p.entry.action};
  if (auto st = merge::applyRemoteAutoAdoptUpdate(call.ctx, call.pathPolicies(), scopeOf(p.scope), entry, p.action);
      !st) {
    return std::unexpected(st.error());
  }
  // The host reads a success as the result null: unlike the operations that only act
  // (clearing a cache), this answer carries a result member.
  return nullResult();
}

}  // namespace rerev::rpc
