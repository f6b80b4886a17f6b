/*
 * Ties the JSON keys of each request to C++ members through a static fields() list of name and
 * member-pointer pairs, so generic code can walk records of different shapes. The quoted key is
 * the contract with the caller, and renaming a member leaves it unchanged. A member added without
 * an entry in fields() still compiles, but code that works through the list does not reach it.
 */
#pragma once
// Parameter records of the cross-branch methods: lines and ranges mapped between two
// branches, the conflicts and the changes that do not conflict between them, and the
// current lines mapped back to a baseline.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/record.h"
#include "rpc/core/params.h"

namespace rerev::rpc {

// Carries a list of separate lines, where MapRangeBetweenBranchesParams carries one start and one
// end; the other members are the same.
struct MapBetweenBranchesParams {
  std::string workspaceRoot;
  std::string fromBranch;
  std::string toBranch;
  std::string filePath;
  std::vector<int64_t> lines;

  static constexpr auto fields() {
    using R = MapBetweenBranchesParams;
    using json::field;
    return json::Fields{field("workspaceRoot", &R::workspaceRoot),
                        field("fromBranch", &R::fromBranch),
                        field("toBranch", &R::toBranch),
                        field("filePath", &R::filePath),
                        field("lines", &R::lines)};
  }
};

struct MapRangeBetweenBranchesParams {
  std::string workspaceRoot;
  std::string fromBranch;
  std::string toBranch;
  std::string filePath;
  // Strings and vectors start empty by themselves, but an integer does not start at zero: without
  // the initialisers a default-initialised record would hold indeterminate bounds. Nothing here
  // orders the two, so 9 and 3 fit as well as 3 and 9.
  int64_t startLine = 0;
  int64_t endLine = 0;

  static constexpr auto fields() {
    using R = MapRangeBetweenBranchesParams;
    using json::field;
    return json::Fields{field("workspaceRoot", &R::workspaceRoot),
                        field("fromBranch", &R::fromBranch),
                        field("toBranch", &R::toBranch),
                        field("filePath", &R::filePath),
                        field("startLine", &R::startLine),
                        field("endLine", &R::endLine)};
  }
};

// Two branches and one file.
struct BranchPairParams {
  std::string workspaceRoot;
  std::string branchA;
  std::string branchB;
  std::string filePath;

  static constexpr auto fields() {
    using R = BranchPairParams;
    using json::field;
    return json::Fields{field("workspaceRoot", &R::workspaceRoot),
                        field("branchA", &R::branchA),
                        field("branchB", &R::branchB),
                        field("filePath", &R::filePath)};
  }
};

struct MapCurrentToBaselineParams {
  std::string filePath;
  std::string workspaceRoot;
  std::string baselineCommit;
  std::vector<int64_t> lines;

  static constexpr auto fields() {
    using R = MapCurrentToBaselineParams;
    using json::field;
    // Entries follow the member order, but each finds its member by pointer, so moving a member
    // does not change which key belongs to it.
    return json::Fields{field("filePath", &R::filePath),
                        field("workspaceRoot", &R::workspaceRoot),
                        field("baselineCommit", &R::baselineCommit),
                        field("lines", &R::lines)};
  }
};

// Records that share one shape.
using GetCrossBranchConflictsParams = BranchPairParams;
using GetNonConflictingChangesParams = BranchPairParams;

}  // namespace rerev::rpc
