#pragma once
// Learned resolutions of text conflicts: a pattern of the workspace's store that fits
// the file's extension and the conflict resolves it with its strategy (a union of both
// sides, an interleaved and sorted union, a reformat-aware choice, a template, or one
// side). Also the line tests that describe a conflict's context.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "git/runner.h"
#include "merge/learned_patterns.h"
#include "merge/line_ops.h"
#include "merge/settled_parts.h"

namespace rerev::merge {

// Why a side was kept where a learned pattern settled a conflict.
inline constexpr const char* kWhyLearnedPattern = "learned pattern";

// What a learned pattern made of a conflict: the merged lines, and where they leave out
// what one side changed (the side's changes that did not reach the result, told as the
// other side kept).
struct LearnedMerge {
  Lines lines;
  SettledParts settled;
};

// The workspace's store of learned patterns when it is this user's own. One that came
// with the repository (git::cameWithRepository: git tracks it, a folder on the way is a
// submodule or a repository of its own, or git cannot tell) is from whoever made the
// repository, not from this user's merges: it is not used, and a warning names it.
// git runs under `ctx`; git cut short by it leaves the store unused.
MergePatternStore readOwnMergePatternStore(const Context& ctx, const std::string& workspaceRoot,
                                           const git::GitRunner& git);

// The learned resolution of a conflict, or none when no pattern applies. `oursOps` and
// `theirsOps` are the sides' changes from the base, for telling what a resolution left out.
std::optional<LearnedMerge> tryLearnedPatternMerge(const Context& ctx, const std::string& workspaceRoot, std::string_view filePath,
                                                   const Lines& base, std::string_view conflictReason,
                                                   const Lines& ours, const Lines& theirs,
                                                   const std::vector<MergeOp>& oursOps,
                                                   const std::vector<MergeOp>& theirsOps,
                                                   const git::GitRunner& git = git::systemGitRunner());

const LearnedMergePattern* findMatchingPattern(const std::vector<LearnedMergePattern>& patterns,
                                               std::string_view extension, std::string_view conflictShape,
                                               bool sortedContext, std::string_view opKinds, bool importBlock);

std::optional<Lines> applyLearnedPattern(const LearnedMergePattern& pattern, const Lines& base, const Lines& ours,
                                         const Lines& theirs);

bool looksLikeSortedBlock(const Lines& lines);
bool looksLikeImportBlock(const Lines& lines);
std::string sortKeyForLine(std::string_view line);
void sortSliceByKey(Lines& lines);
Lines deduplicateLines(const Lines& lines);

}  // namespace rerev::merge
