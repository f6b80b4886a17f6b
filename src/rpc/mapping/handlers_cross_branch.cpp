/*
 * Answers line-mapping requests by getting a mapper from the Tracker, asking it for lines, ranges
 * or changes, and encoding the outcome as JSON. A mapper that cannot be obtained ends the call
 * with that error before any output is built. Plain lists go through reply, while objects are
 * written key by key into a string and handed to finish, which checks the writer before releasing
 * the text.
 */
#include "rpc/mapping/handlers_cross_branch.h"

#include "common/json_writer.h"
#include "common/propagate.h"
#include "rpc/mapping/params_cross_branch.h"
#include "tracker/tracker.h"

namespace rerev::rpc {
namespace {

// A list written as JSON null when empty, as these answers carry "none" as null.
template <class T>
void writeListOrNull(json::Writer& w, const std::vector<T>& items) {
  if (items.empty()) {
    w.null();
  } else {
    json::writeJson(w, items);
  }
}

// Takes the finished text by value, so the caller's string has already been moved from; the writer
// is consulted only for its failure state and must not write again.
HandlerResult finish(std::string text, const json::Writer& w) {
  if (w.failed()) return std::unexpected(Error(w.failure()));
  return Reply(json::RawJson{std::move(text)});
}

}  // namespace

HandlerResult handleMapBetweenBranches(const Call& call, const MapBetweenBranchesParams& p) {
  // The source branch goes in as side A and the target as side B; swapping them would reverse the
  // mapping direction.
  REREV_ASSIGN_OR_RETURN(auto mapper, call.tracker().getCrossBranchMapper(call.ctx, p.workspaceRoot, p.fromBranch,
                                                                          p.toBranch, p.filePath));
  std::vector<int64_t> out;
  out.reserve(p.lines.size());
  // One result per requested line, in request order, so callers can pair them by position;
  // repeated lines stay repeated.
  for (int64_t line : p.lines) out.push_back((mapper)->mapBranchAToBranchB(line));
  return reply(out);

}

HandlerResult handleMapRangeBetweenBranches(const Call& call, const MapRangeBetweenBranchesParams& p) {
  REREV_ASSIGN_OR_RETURN(auto mapper, call.tracker().getCrossBranchMapper(call.ctx, p.workspaceRoot, p.fromBranch,
                                                                          p.toBranch, p.filePath));
  auto [start, end] = (mapper)->mapRangeBranchAToBranchB(p.startLine, p.endLine);
  // A mapping: keys in byte order. mergeBase is the number 0 here, not the commit.
  std::string text;
  // The writer fills text through a reference, so text must be declared first.
  json::Writer w(text);
  w.beginObject();
  w.key("end");
  w.integer(end);
  w.key("mergeBase");
  w.integer(0);
  w.key("start");
  w.integer(start);
  w.endObject();
  return finish(std::move(text), w);

}

HandlerResult handleGetCrossBranchConflicts(const Call& call, const GetCrossBranchConflictsParams& p) {
  REREV_ASSIGN_OR_RETURN(
      auto mapper, call.tracker().getCrossBranchMapper(call.ctx, p.workspaceRoot, p.branchA, p.branchB, p.filePath));
  auto conflicts = (mapper)->detectConflicts();
  std::string text;
  json::Writer w(text);
  w.beginObject();
  w.key("branchA");
  w.string(p.branchA);
  w.key("branchB");
  w.string(p.branchB);
  w.key("conflicts");
  writeListOrNull(w, conflicts);
  w.key("mergeBase");
  // Here mergeBase is the mapper's string, unlike the number in the range reply.
  w.string((mapper)->mergeBase());
  w.endObject();
  return finish(std::move(text), w);

}

HandlerResult handleGetNonConflictingChanges(const Call& call, const GetNonConflictingChangesParams& p) {
  REREV_ASSIGN_OR_RETURN(
      auto mapper, call.tracker().getCrossBranchMapper(call.ctx, p.workspaceRoot, p.branchA, p.branchB, p.filePath));
  auto [changesA, changesB] = (mapper)->getNonConflictingChanges();
  std::string text;
  json::Writer w(text);
  w.beginObject();
  w.key("changesA");
  writeListOrNull(w, changesA);
  w.key("changesB");
  writeListOrNull(w, changesB);
  w.key("mergeBase");
  w.string((mapper)->mergeBase());
  w.endObject();
  return finish(std::move(text), w);
    
}

HandlerResult handleMapCurrentToBaseline(const Call& call, const MapCurrentToBaselineParams& p) {
  // Uses the mapper compiled for one baseline commit, not a branch pair.
  REREV_ASSIGN_OR_RETURN(auto mapper,
                         call.tracker().getCompiledMapper(call.ctx, p.baselineCommit, p.filePath, p.workspaceRoot));
  return reply((mapper)->mapCurrentToBaselineLines(p.lines));
}

}  // namespace rerev::rpc
