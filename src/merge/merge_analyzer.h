#pragma once
// The merge analyzer: before anything is merged, predicts whether merging a theirs
// branch into an ours branch needs manual work. It finds the merge base, counts the
// commits on each side, looks for overlapping changed line ranges in the files both
// sides changed, and asks the tree-conflict detector for structural conflicts. It only
// reads. A step git cannot answer lands in the result's `error`, and such a result never
// says the branches merge cleanly; an analysis its context ends fails as a call.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/line_range.h"
#include "common/record.h"
#include "mapping/diff_hunk.h"
#include "git/runner.h"
#include "merge/tree_conflicts.h"

namespace rerev::merge {

class PathPolicies;

// One overlapping pair of hunks, in merge-base line numbers.
struct ConflictRange {
  int64_t start = 0;
  int64_t end = 0;
  int64_t oursStart = 0;
  int64_t oursEnd = 0;
  int64_t theirsStart = 0;
  int64_t theirsEnd = 0;

  friend bool operator==(const ConflictRange&, const ConflictRange&) = default;

  static constexpr auto fields() {
    using R = ConflictRange;
    return json::Fields{json::field("start", &R::start),         json::field("end", &R::end),
                        json::field("oursStart", &R::oursStart), json::field("oursEnd", &R::oursEnd),
                        json::field("theirsStart", &R::theirsStart), json::field("theirsEnd", &R::theirsEnd)};
  }
};

struct FileConflictInfo {
  std::string filePath;
  std::vector<LineRange> oursChanges;
  std::vector<LineRange> theirsChanges;
  std::vector<ConflictRange> overlaps;

  static constexpr auto fields() {
    using R = FileConflictInfo;
    return json::Fields{json::field("filePath", &R::filePath), json::field("oursChanges", &R::oursChanges),
                        json::field("theirsChanges", &R::theirsChanges), json::field("overlaps", &R::overlaps)};
  }
};

struct MergeAnalysisResult {
  bool canMerge = true;
  int64_t conflictCount = 0;
  std::vector<std::string> conflictFiles;
  std::vector<FileConflictInfo> fileConflicts;
  std::vector<TreeConflictInfo> treeConflicts;
  int64_t ahead = 0;
  int64_t behind = 0;
  std::string mergeBase;
  std::string error;

  static constexpr auto fields() {
    using R = MergeAnalysisResult;
    return json::Fields{json::field("canMerge", &R::canMerge),
                        json::field("conflictCount", &R::conflictCount),
                        json::field("conflictFiles", &R::conflictFiles),
                        json::field("fileConflicts", &R::fileConflicts, json::kOmitEmpty),
                        json::field("treeConflicts", &R::treeConflicts, json::kOmitEmpty),
                        json::field("ahead", &R::ahead),
                        json::field("behind", &R::behind),
                        json::field("mergeBase", &R::mergeBase, json::kOmitEmpty),
                        json::field("error", &R::error, json::kOmitEmpty)};
  }
};

class MergeAnalyzer {
 public:
  // `policies` must outlive the analyzer.
  MergeAnalyzer(std::string workspaceRoot, std::chrono::nanoseconds timeout, PathPolicies& policies,
                git::GitRunner git = git::systemGitRunner());

  // Runs under `ctx` shortened by the time-out. Fails only when that context ends before
  // the analysis is complete ("Merge analysis stopped: ..."): what it had read by then
  // is no answer.
  Result<MergeAnalysisResult> analyzeMerge(const Context& ctx, const std::string& oursBranch,
                                           const std::string& theirsBranch) const;

  // The merge base alone, as the analysis finds it (origin/<theirs> first, then theirs).
  Result<std::string> mergeBase(const Context& ctx, const std::string& oursBranch,
                                const std::string& theirsBranch) const;

 private:
  Result<std::string> findMergeBase(const Context& ctx, const std::string& ours, const std::string& theirs) const;

  std::string workspaceRoot_;
  std::chrono::nanoseconds timeout_;
  PathPolicies& policies_;
  git::GitRunner git_;
};

// The hunks of every "@@" header line, in text order.
std::vector<mapping::DiffHunk> parseHunksFromDiff(std::string_view diff);
// The overlapping pairs, ours-major, theirs-minor; two pure insertions never overlap.
std::vector<ConflictRange> findOverlappingHunks(const std::vector<mapping::DiffHunk>& ours, const std::vector<mapping::DiffHunk>& theirs);

}  // namespace rerev::merge
