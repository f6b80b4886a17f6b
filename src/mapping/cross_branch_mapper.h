#pragma once
// The lines of one file on two branches, related through their merge base: mapping a
// line of A to B, the merge-base lines both changed, and the changes of each side
// that collide with nothing. Commits only; the working tree is never looked at.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/record.h"
#include "git/runner.h"
#include "mapping/hunk_mapper.h"

namespace rerev::mapping {

inline constexpr const char* kConflictSameLine = "same_line";
inline constexpr const char* kConflictAdjacent = "adjacent";
inline constexpr const char* kConflictOverlap = "overlap";

// Merge-base lines that both branches changed.
struct CrossBranchConflictRange {
  int64_t mergeBaseStart = 0;
  int64_t mergeBaseEnd = 0;
  int64_t branchAStart = 0;
  int64_t branchAEnd = 0;
  int64_t branchBStart = 0;
  int64_t branchBEnd = 0;
  std::string type;  // "same_line", "adjacent" or "overlap"

  friend bool operator==(const CrossBranchConflictRange&, const CrossBranchConflictRange&) = default;

  static constexpr auto fields() {
    using R = CrossBranchConflictRange;
    using json::field;
    return json::Fields{field("mergeBaseStart", &R::mergeBaseStart), field("mergeBaseEnd", &R::mergeBaseEnd),
                        field("branchAStart", &R::branchAStart),     field("branchAEnd", &R::branchAEnd),
                        field("branchBStart", &R::branchBStart),     field("branchBEnd", &R::branchBEnd),
                        field("type", &R::type)};
  }
};

// One hunk of one branch that shares no line with a conflict range.
struct NonConflictingChange {
  std::string branch;  // "A" or "B"
  int64_t mergeBaseStart = 0;
  int64_t mergeBaseEnd = 0;
  int64_t branchStart = 0;
  int64_t branchEnd = 0;
  bool isInsertion = false;
  bool isDeletion = false;

  friend bool operator==(const NonConflictingChange&, const NonConflictingChange&) = default;

  static constexpr auto fields() {
    using R = NonConflictingChange;
    using json::field;
    return json::Fields{field("branch", &R::branch),           field("mergeBaseStart", &R::mergeBaseStart),
                        field("mergeBaseEnd", &R::mergeBaseEnd), field("branchStart", &R::branchStart),
                        field("branchEnd", &R::branchEnd),     field("isInsertion", &R::isInsertion),
                        field("isDeletion", &R::isDeletion)};
  }
};

class CrossBranchMapper {
 public:
  CrossBranchMapper(std::string mergeBase, std::string branchA, std::string branchB, std::string filePath,
                    std::string workspaceRoot, CompiledHunkMapper mapperA, CompiledHunkMapper mapperB);

  const std::string& mergeBase() const { return mergeBase_; }
  // The bytes it holds, for caches that bound their memory.
  size_t memoryBytes() const;
  const std::string& branchA() const { return branchA_; }
  const std::string& branchB() const { return branchB_; }
  const std::string& filePath() const { return filePath_; }
  const std::string& workspaceRoot() const { return workspaceRoot_; }
  // Compiled hunks from the merge base (old side) to each branch tip (new side).
  const CompiledHunkMapper& mapperA() const { return mapperA_; }
  const CompiledHunkMapper& mapperB() const { return mapperB_; }

  // Back to the merge base through A, forward to B; at least 1.
  int64_t mapBranchAToBranchB(int64_t line) const;
  // Both ends mapped, smaller first.
  std::pair<int64_t, int64_t> mapRangeBranchAToBranchB(int64_t start, int64_t end) const;
  // Every pair of an A span and a B span sharing merge-base lines, A's spans outer,
  // both in merge-base order. Pure insertions take no part.
  std::vector<CrossBranchConflictRange> detectConflicts() const;
  // The hunks of A, then of B, that share no line with a conflict range.
  std::pair<std::vector<NonConflictingChange>, std::vector<NonConflictingChange>> getNonConflictingChanges() const;

 private:
  std::string mergeBase_;
  std::string branchA_;
  std::string branchB_;
  std::string filePath_;
  std::string workspaceRoot_;
  CompiledHunkMapper mapperA_;
  CompiledHunkMapper mapperB_;
};

// Finds the merge base of A and B and diffs the file from it to each tip, under the
// caller's context. Errors: "failed to get merge-base between %s and %s: %w" (also for a
// branch beginning with "-", which never reaches git) and
// "failed to get diff hunks for %s: %w".
Result<CrossBranchMapper> newCrossBranchMapper(const Context& ctx, const std::string& workspaceRoot,
                                               const std::string& branchA, const std::string& branchB,
                                               const std::string& filePath,
                                               const git::GitRunner& git = git::systemGitRunner());

}  // namespace rerev::mapping
