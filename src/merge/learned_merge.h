#pragma once
// Learned resolutions of text conflicts: a pattern of the workspace's store that fits
// the file's extension and the conflict resolves it with its strategy (a union of both
// sides, an interleaved and sorted union, a reformat-aware choice, a template, or one
// side). Also the line tests that describe a conflict's context.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "merge/learned_patterns.h"
#include "merge/line_ops.h"

namespace rerev::merge {

// The merged lines, or none when no pattern applies.
std::optional<Lines> tryLearnedPatternMerge(const std::string& workspaceRoot, std::string_view filePath,
                                            const Lines& base, std::string_view conflictReason, const Lines& ours,
                                            const Lines& theirs);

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
