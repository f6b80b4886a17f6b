#pragma once
// Stash creation, restore without automatic resolution, and removal of the program's
// own auto-stashes.
#include <string>
#include <vector>

#include "common/error.h"

namespace rerev {

// "Zenk: Auto-stash for <branch>": the message of the program's auto-stashes. The
// manual pull session appends " (manual conflict resolver)" or " (pre-merge resolver)".
std::string autoStashMessage(const std::string& branch);

// Stashes every change, untracked files included, under `message`. false without error
// when the tree is clean. True only when git really made a new stash.
Result<bool> createStash(const std::string& workspaceRoot, const std::string& message);

// Stashes the tracked changes of the given paths (trimmed, blanks and repeats dropped)
// under `message`; untracked files stay. false without git when no path is left, and
// false without error when those paths are clean.
Result<bool> createPathStash(const std::string& workspaceRoot, const std::string& message,
                             const std::vector<std::string>& paths);

// Drops every auto-stash of `branch`: those whose message has "Zenk: Auto-stash for
// <branch>" at its end or followed by " (" (so the stashes of "main-hotfix" survive a
// clean-up of "main"). Drops from the highest position down; failures are ignored.
void dropOrphanedZenkStashes(const std::string& workspaceRoot, const std::string& branch);

// Drops stash@{0} when its list line contains "Zenk: Auto-stash"; failures ignored.
void dropLatestStashTaskRuntime(const std::string& workspaceRoot);

struct StashRestore {
  bool restored = false;
  std::string output;                      // the pop output, trimmed
  std::vector<std::string> conflictFiles;  // unmerged files after a failed pop
};

// Pops the newest stash, whoever made it. On a failed pop every unmerged file gets
// conflict markers ("Updated upstream" / "Stashed changes"); nothing is resolved and the
// stash stays in the list. Nothing happens when there is no stash.
StashRestore restoreStashWithoutAutoResolution(const std::string& workspaceRoot);

}  // namespace rerev
