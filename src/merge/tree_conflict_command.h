#pragma once
// The work of the "resolve-tree-conflicts" command once its flags are read: the merge
// base from the analyzer, detection, and (unless a dry run) resolution and learning.
// What it would print and its exit code come back to the caller, which writes them.
#include <string>

#include "common/context.h"
#include "git/runner.h"

namespace rerev::merge {

class PathPolicies;

struct TreeConflictCommandOptions {
  std::string workspaceRoot;
  std::string ours = "HEAD";
  std::string theirs = "origin/main";
  double threshold = 0.75;
  bool dryRun = false;
};

struct TreeConflictCommandOutcome {
  int exitCode = 0;
  std::string out;  // one line for standard output, without its line feed; empty for none
  std::string err;  // text for standard error, with its line feeds
};

TreeConflictCommandOutcome runTreeConflictCommand(const Context& ctx, const TreeConflictCommandOptions& options,
                                                  PathPolicies& policies, const git::GitRunner& git = git::systemGitRunner());

}  // namespace rerev::merge
