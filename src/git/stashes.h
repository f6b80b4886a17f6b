#pragma once
// Stash creation, restore without automatic resolution, and removal of the program's
// own auto-stashes.
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "git/runner.h"

namespace rerev::git {

// "Zenk: Auto-stash for <branch>": the message of the program's auto-stashes. The
// manual pull session appends " (manual conflict resolver)" or " (pre-merge resolver)".
std::string autoStashMessage(const std::string& branch);

// Stashes every change, untracked files included, under `message`. false without error
// when the tree is clean. True only when git really made a new stash.
Result<bool> createStash(const Context& ctx, const std::string& workspaceRoot, const std::string& message,
                         const GitRunner& git = systemGitRunner());

// createStash of everything except the `excluded` paths (relative to the workspace
// root): they count neither for the "is there anything to stash" test nor go into the
// stash. An empty `excluded` is createStash itself.
Result<bool> createStashExcluding(const Context& ctx, const std::string& workspaceRoot, const std::string& message,
                                  const std::vector<std::string>& excluded, const GitRunner& git = systemGitRunner());

// Stashes the tracked changes of the given paths (trimmed, blanks and repeats dropped)
// under `message`; untracked files stay. false without git when no path is left, and
// false without error when those paths are clean.
Result<bool> createPathStash(const Context& ctx, const std::string& workspaceRoot, const std::string& message,
                             const std::vector<std::string>& paths, const GitRunner& git = systemGitRunner());

// Drops every auto-stash of `branch`: those whose message has "Zenk: Auto-stash for
// <branch>" at its end or followed by " (" (so the stashes of "main-hotfix" survive a
// clean-up of "main"). Drops from the highest position down; failures are ignored.
void dropOrphanedZenkStashes(const Context& ctx, const std::string& workspaceRoot, const std::string& branch,
                             const GitRunner& git = systemGitRunner());

// The commit ids of the auto-stashes of `branch` (as dropOrphanedZenkStashes matches
// them), newest first.
std::vector<std::string> zenkAutoStashCommits(const Context& ctx, const std::string& workspaceRoot, const std::string& branch,
                                              const GitRunner& git = systemGitRunner());

// Drops stash@{0} when its list line contains "Zenk: Auto-stash"; failures ignored.
void dropLatestStashTaskRuntime(const Context& ctx, const std::string& workspaceRoot, const GitRunner& git = systemGitRunner());

struct StashRestore {
  bool restored = false;
  std::string output;                      // the pop output, trimmed
  std::vector<std::string> conflictFiles;  // unmerged files after a failed pop
};

// Pops the newest stash, whoever made it. On a failed pop every unmerged file gets
// conflict markers ("Updated upstream" / "Stashed changes"); nothing is resolved and the
// stash stays in the list. Nothing happens when there is no stash.
StashRestore restoreStashWithoutAutoResolution(const Context& ctx, const std::string& workspaceRoot,
                                               const GitRunner& git = systemGitRunner());

// The commit refs/stash names (the newest stash), or "" when there is none: taken right
// after a push, it identifies that stash however many stashes come later.
std::string stashTipOrEmpty(const Context& ctx, const std::string& workspaceRoot, const GitRunner& git = systemGitRunner());
// "stash@{N}" of the stash whose commit is `commitId`; nullopt when it is gone.
std::optional<std::string> stashRefOf(const Context& ctx, const std::string& workspaceRoot, const std::string& commitId,
                                      const GitRunner& git = systemGitRunner());
// restoreStashWithoutAutoResolution of exactly that stash; nothing happens (not restored,
// empty output) when it is no longer in the list.
StashRestore restoreStashCommitWithoutAutoResolution(const Context& ctx, const std::string& workspaceRoot, const std::string& commitId,
                                                     const GitRunner& git = systemGitRunner());
// Drops exactly that stash when it is still in the list; failures are ignored.
void dropStashCommit(const Context& ctx, const std::string& workspaceRoot, const std::string& commitId,
                     const GitRunner& git = systemGitRunner());

}  // namespace rerev::git
