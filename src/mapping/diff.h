#pragma once
// Diff hunks and baseline texts straight from git, uncached. git runs in the
// workspace root under the caller's context; its hunk headers are the only thing
// read of a diff.
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "mapping/diff_hunk.h"
#include "git/runner.h"

namespace rerev::mapping {

// Hunks of the working-tree file against `baseline`, sorted by oldStart. A git run
// that ends with a failure status (unknown revision, path outside the repository)
// gives no hunks; a git that cannot run, and a run the context ended, is an error
// (an answer cut short is no "no changes"). A baseline beginning with "-", and a path
// naming the root itself, give no hunks without running git. git runs without the
// repository's hooks and file-system monitor (withoutHooksOrMonitor).
Result<std::vector<DiffHunk>> getDiffHunks(const Context& ctx, const std::string& baseline,
                                           const std::string& filePath, const std::string& workspaceRoot,
                                           const git::GitRunner& git = git::systemGitRunner());

// getDiffHunks without the pure insertions made only of the given placeholder
// current lines (values below 1 are ignored).
Result<std::vector<DiffHunk>> getDiffHunksForPropagation(const Context& ctx, const std::string& baseline,
                                                         const std::string& filePath,
                                                         const std::string& workspaceRoot,
                                                         const std::vector<int64_t>& placeholderLines,
                                                         const git::GitRunner& git = git::systemGitRunner());

// getDiffHunks without the pure insertions that follow a placeholder's baseline
// anchor (anchors below 1 are ignored).
Result<std::vector<DiffHunk>> getDiffHunksForPropagationWithBaseline(
    const Context& ctx, const std::string& baseline, const std::string& filePath, const std::string& workspaceRoot,
    const std::vector<PlaceholderInfo>& placeholders, const git::GitRunner& git = git::systemGitRunner());

// The filtering steps of the two variants above, on hunks already read.
std::vector<DiffHunk> dropPlaceholderInsertions(const std::vector<DiffHunk>& hunks,
                                                const std::vector<int64_t>& placeholderLines);
std::vector<DiffHunk> dropAnchoredInsertions(const std::vector<DiffHunk>& hunks,
                                             const std::vector<PlaceholderInfo>& placeholders);

// The file's lines at `baseline` (path relative to the repository root; "\r" kept).
// No lines when the file or revision does not exist there (git exits 128) or the
// baseline begins with "-"; any other git failure is the error.
Result<std::vector<std::string>> getBaselineContent(const Context& ctx, const std::string& baseline,
                                                    const std::string& filePath, const std::string& workspaceRoot,
                                                    const git::GitRunner& git = git::systemGitRunner());

// Hunks of the file from commit `first` to commit `second`. A failure status with
// nothing on stderr gives no hunks; other failures (a run the context ended, a commit
// beginning with "-") are "git diff failed: %w".
Result<std::vector<DiffHunk>> getDiffHunksBetweenCommits(const Context& ctx, const std::string& first,
                                                         const std::string& second, const std::string& filePath,
                                                         const std::string& workspaceRoot,
                                                         const git::GitRunner& git = git::systemGitRunner());

// The argument list of the zero-context diff of `path` against `revisions`
// (one revision: the working tree). Request paths are literal, never pathspec
// magic, and neither external diff drivers nor textconv filters run, so hunk line
// numbers always refer to the file's own text.
std::vector<std::string> zeroContextDiffArgs(const std::vector<std::string>& revisions, const std::string& path);

}  // namespace rerev::mapping
