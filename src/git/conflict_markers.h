#pragma once
// Conflict markers in working-tree files. Markers written here carry fixed labels:
// "<<<<<<< Updated upstream" opens the ours side (the committed side after a pull or
// merge), "=======" separates, ">>>>>>> Stashed changes" closes the theirs side (the
// stashed local changes); "base" labels the common ancestor.
#include <string>

#include "common/error.h"
#include "git/runner.h"

namespace rerev::git {

// Rewrites the working-tree file with markers made from its unmerged index stages
// (":1" base, ":2" ours, ":3" theirs). Fails with "missing unmerged index stages for
// <path>" when one of them is absent.
Status writeConflictMarkersFromIndex(const Context& ctx, const std::string& workspaceRoot, const std::string& path,
                                     const GitRunner& git = systemGitRunner());

// Rewrites the working-tree file with the three-way merge of the given contents (a
// clean merge is written too). A path refused by worktreeWritePath (a symbolic link
// among them) fails with "unsafe conflict file path: <path>" and nothing is written; a
// missing folder fails with the error of its open.
Status writeConflictMarkersFromBlobs(const Context& ctx, const std::string& workspaceRoot, const std::string& path,
                                     const std::string& base, const std::string& ours, const std::string& theirs,
                                     const GitRunner& git = systemGitRunner());

// True when the file (CRLF read as LF) has a line beginning "<<<<<<< ", one beginning
// "=======" and one beginning ">>>>>>> ". False for refused paths and unreadable files.
bool worktreeFileHasConflictMarkers(const std::string& workspaceRoot, const std::string& path);

}  // namespace rerev::git
