#pragma once
// Turning the patch of one auto-stash ("git stash show -U0 -p") into stash markers:
// one marker per edited, deleted or inserted run of lines, located by the lines of
// the commit the stash was made on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "markers/stash_marker.h"

namespace rerev::markers {

// Who the markers of one stash belong to.
struct StashOrigin {
  std::string sourceBranch;
  std::string sourceRevision;
  std::string stashRef;
};

// One path token of a patch header: trimmed; empty and "/dev/null" are no path; a
// token in git's double quotes is unquoted first; one leading "a/" or "b/" goes;
// backslashes become "/".
std::optional<std::string> parseDiffPath(std::string_view token);

// The a-side and b-side paths of the text after "diff --git ". Quoted tokens are read
// whole; an unquoted "a/X b/X" pair is split where both sides name the same file, so
// names with blanks survive; otherwise the text splits at its first blank.
std::pair<std::optional<std::string>, std::optional<std::string>> parseDiffGitLine(std::string_view text);

// Every marker of one patch, in patch order. The path of a hunk comes from the file
// section's "+++ " line, else its "--- " line (a deleted file), else its
// "diff --git " line; malformed text never fails, it is skipped.
std::vector<StashMarker> parseStashPatchMarkers(std::string_view patch, const StashOrigin& origin);

// The markers of one hunk from its body lines (untrimmed); without body lines, or
// when the body holds no change, from its header alone.
std::vector<StashMarker> buildStashMarkersFromHunkBody(const std::string& filePath, const StashOrigin& origin,
                                                       int64_t oldStart, int64_t oldCount, int64_t newCount,
                                                       const std::vector<std::string_view>& body);
// The content-less markers a hunk header alone implies.
std::vector<StashMarker> buildStashMarkersFromHunk(const std::string& filePath, const StashOrigin& origin,
                                                   int64_t oldStart, int64_t oldCount, int64_t newCount);

// The key under which one collection drops repeats of a marker.
std::string dedupeStashMarkerKey(const StashMarker& marker);

}  // namespace rerev::markers
