#pragma once
// Collecting stash markers from the repository's auto-stashes: the stashes whose list
// line carries "Zenk: Auto-stash". Stateless: every call asks git afresh.
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "git/runner.h"
#include "markers/stash_marker.h"

namespace rerev::markers {

// One auto-stash of the stash list.
struct ZenkStashEntry {
  std::string ref;  // stash@{N}
  std::string sourceBranch;
  std::string sourceRevision;  // filled in by the collector
};

// The branch a stash list line names: git's own "On <branch>:" / "WIP on <branch>:"
// prefix, else the text after "Zenk: Auto-stash for " (a trailing " (...)" note
// dropped); "" when neither gives one.
std::string extractStashSourceBranch(std::string_view line);

// The auto-stash lines of a stash list, in list order; lines without a branch are
// skipped.
std::vector<ZenkStashEntry> parseZenkStashEntries(std::string_view listText);

// "git stash list" read into entries. A git that ran and failed (not a repository, the
// deadline passed) gives no entries; only a git that cannot start is an error.
Result<std::vector<ZenkStashEntry>> listZenkStashEntries(const Context& ctx, const git::GitRunner& git,
                                                         const std::string& workspaceRoot);

// The commit the stash was made on (its first parent); "" on any failure.
std::string resolveStashSourceRevision(const Context& ctx, const git::GitRunner& git, const std::string& workspaceRoot,
                                       const std::string& ref);

// The stash's zero-context patch. Names are written unquoted where git allows it and
// with the "a/" and "b/" prefixes, whatever the user's configuration says, and no
// external diff or text conversion runs.
Result<std::string> getStashPatch(const Context& ctx, const git::GitRunner& git, const std::string& workspaceRoot,
                                  const std::string& ref);

// Every marker of every auto-stash, repeats dropped, sorted by path, branch, start,
// end and stash ref. A stash whose patch cannot be read gives none.
Result<std::vector<StashMarker>> getZenkStashMarkers(const Context& ctx, const git::GitRunner& git,
                                                     const std::string& workspaceRoot);

}  // namespace rerev::markers
