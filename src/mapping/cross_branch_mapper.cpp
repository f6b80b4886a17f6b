/*
 * Relates the lines of one file on two branches through their merge base. newCrossBranchMapper
 * asks git for the base and for each branch's diff against it, and compiles each diff into a
 * mapper; from then on the queries work on those stored hunks without running git. Conflicts are
 * pairs of hunks, one from each branch, that share base lines, and the non-conflicting changes are
 * the hunks that touch none of those shared ranges.
 */
#include "mapping/cross_branch_mapper.h"

#include <algorithm>

#include "common/propagate.h"
#include "common/text.h"
#include "mapping/diff.h"

namespace rerev::mapping {

CrossBranchMapper::CrossBranchMapper(std::string mergeBase, std::string branchA, std::string branchB,
                                     std::string filePath, std::string workspaceRoot, CompiledHunkMapper mapperA,
                                     CompiledHunkMapper mapperB)
    : mergeBase_(std::move(mergeBase)),
      branchA_(std::move(branchA)),
      branchB_(std::move(branchB)),
      filePath_(std::move(filePath)),
      workspaceRoot_(std::move(workspaceRoot)),
      mapperA_(std::move(mapperA)),
      mapperB_(std::move(mapperB)) {}

int64_t CrossBranchMapper::mapBranchAToBranchB(int64_t line) const {
  return mapperB_.mapBaselineLine(mapperA_.mapCurrentToBaseline(line));
}

std::pair<int64_t, int64_t> CrossBranchMapper::mapRangeBranchAToBranchB(int64_t start, int64_t end) const {
  int64_t a = mapBranchAToBranchB(start);
  int64_t b = mapBranchAToBranchB(end);
  // The ends are mapped separately and then ordered, so a range given backwards still comes out
  // with its lower line first.
  return {std::min(a, b), std::max(a, b)};
}

std::vector<CrossBranchConflictRange> CrossBranchMapper::detectConflicts() const {
  std::vector<CrossBranchConflictRange> out;
  for (const HunkSpan& a : mapperA_.spans()) {
    for (const HunkSpan& b : mapperB_.spans()) {
      // Both ends are inclusive, so sharing a single line is enough. Each touching pair gives its
      // own entry: one hunk of A that meets two of B is reported twice.
      if (!(b.oldEnd >= a.oldStart && a.oldEnd >= b.oldStart)) continue;
      CrossBranchConflictRange c;
      c.mergeBaseStart = std::max(a.oldStart, b.oldStart);
      c.mergeBaseEnd = std::min(a.oldEnd, b.oldEnd);
      c.branchAStart = mapperA_.mapBaselineLine(c.mergeBaseStart);
      c.branchAEnd = mapperA_.mapBaselineLine(c.mergeBaseEnd);
      c.branchBStart = mapperB_.mapBaselineLine(c.mergeBaseStart);
      c.branchBEnd = mapperB_.mapBaselineLine(c.mergeBaseEnd);
      int64_t width = c.mergeBaseEnd - c.mergeBaseStart;
      // Judged by the shared base lines, not by the size of the hunks. Spans 10-14 and 14-20 share
      // 14-14, width 0, the same line; 10-14 and 13-20 share 13-14, width 1, adjacent; anything
      // wider is an overlap.
      c.type = width == 0 ? kConflictSameLine : (width == 1 ? kConflictAdjacent : kConflictOverlap);
      out.push_back(std::move(c));
    }
  }
  return out;
}

namespace {

std::vector<NonConflictingChange> changesOutside(const CompiledHunkMapper& mapper, const char* branch,
                                                 const std::vector<CrossBranchConflictRange>& conflicts) {
  std::vector<NonConflictingChange> out;
  for (const DiffHunk& h : mapper.hunks()) {
    // Turns start and count into an inclusive end: start 5 with count 3 ends at 7. An insertion
    // covers no base lines and is treated as the single point oldStart. The saturating sum keeps
    // huge line numbers from overflowing.
    int64_t end = h.oldCount == 0 ? h.oldStart : saturatingAdd(h.oldStart, h.oldCount - 1);
    bool collides = std::any_of(conflicts.begin(), conflicts.end(), [&](const CrossBranchConflictRange& c) {
      return c.mergeBaseEnd >= h.oldStart && c.mergeBaseStart <= end;
    });
    if (collides) continue;
    NonConflictingChange ch;
    ch.branch = branch;
    ch.mergeBaseStart = h.oldStart;
    ch.mergeBaseEnd = end;
    ch.branchStart = h.newStart;
    // A deletion has no lines on the branch, yet start and end both name newStart; check
    // isDeletion before reading the range as text.
    ch.branchEnd = h.newCount == 0 ? h.newStart : saturatingAdd(h.newStart, h.newCount - 1);
    ch.isInsertion = h.oldCount == 0;
    ch.isDeletion = h.newCount == 0;
    out.push_back(std::move(ch));
  }
  return out;
}

}  // namespace

std::pair<std::vector<NonConflictingChange>, std::vector<NonConflictingChange>>
CrossBranchMapper::getNonConflictingChanges() const {
  // Computed once, so both branches are judged against the same conflicts.
  auto conflicts = detectConflicts();
  return {changesOutside(mapperA_, "A", conflicts), changesOutside(mapperB_, "B", conflicts)};
}

Result<CrossBranchMapper> newCrossBranchMapper(const Context& ctx, const std::string& workspaceRoot,
                                               const std::string& branchA, const std::string& branchB,
                                               const std::string& filePath, const git::GitRunner& git) {
  auto mergeBaseError = [&](Error cause) {
    // The text has to be built before cause is moved into the wrapping error below.
    std::string text = "failed to get merge-base between " + branchA + " and " + branchB + ": " + cause.text();
    return fail(Error::wrapping(std::move(text), std::move(cause)));
  };
  // merge-base gets the names as bare arguments, so they are checked before git starts.
  for (const std::string* branch : {&branchA, &branchB}) {
    if (git::looksLikeOption(*branch)) {
      return mergeBaseError(Error("refusing branch " + quote(*branch) + ": it would be read as an option"));
    }
  }
  auto run = git(ctx, {workspaceRoot, {"merge-base", branchA, branchB}}, nullptr);
  if (!run) return mergeBaseError(run.error());
  // The id is passed on as a commit to diff against, so git's trailing newline must go.
  std::string mergeBase = trimSpace(run->out);

  auto hunksFor = [&](const std::string& branch) -> Result<std::vector<DiffHunk>> {
    auto hunks = getDiffHunksBetweenCommits(ctx, mergeBase, branch, filePath, workspaceRoot, git);
    if (!hunks) {
      std::string text = "failed to get diff hunks for " + branch + ": " + hunks.error().text();
      return fail(Error::wrapping(std::move(text), hunks.error()));
    }
    return hunks;
  };
  REREV_ASSIGN_OR_RETURN(auto hunksA, hunksFor(branchA));
  REREV_ASSIGN_OR_RETURN(auto hunksB, hunksFor(branchB));
  // hunksFor refers to mergeBase, so it may be moved from only now that both diffs are done.
  return CrossBranchMapper(std::move(mergeBase), branchA, branchB, filePath, workspaceRoot,
                           CompiledHunkMapper(std::move(hunksA)), CompiledHunkMapper(std::move(hunksB)));
}

size_t CrossBranchMapper::memoryBytes() const {
  // Counts reserved capacity rather than length, and leaves out the size of the object itself.
  return mergeBase_.capacity() + branchA_.capacity() + branchB_.capacity() + filePath_.capacity() +
         workspaceRoot_.capacity() + mapperA_.memoryBytes() + mapperB_.memoryBytes();
}

}  // namespace rerev::mapping
