#pragma once
// The merge driver git runs for one file ("merge-driver"): it decides from the file's
// path policy how the file may be merged (refused by the structured-sync fence or a
// manual resolver, replaced whole by a resolved replace decision, merged structurally,
// merged from line operations, rescued by a learned pattern, or merged by git's own
// text merge), writes the result to the output path and answers git with an exit
// code: 0 merged, 1 conflict left to git, 2 error.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "git/git_group.h"
#include "git/runner.h"
#include "merge/path_policy.h"

namespace rerev::merge {

inline constexpr int kMergeClean = 0;
inline constexpr int kMergeConflict = 1;
inline constexpr int kMergeError = 2;

struct MergeContext {
  std::string workspaceRoot;  // empty when no repository is found
  std::string filePath;       // normalised; may be empty
  std::string theirsBranch;   // ZENK_THEIRS_BRANCH as it stands
};

// The git the driver starts: single commands, and groups of commands started together
// (the top level and the two diffs of the line merge).
struct DriverGit {
  git::GitRunner run = git::systemGitRunner();
  git::GitGroups groups = git::systemGitGroups();
};

// The directories in which the top level is asked, in order ("" is the inherited
// directory): GIT_DIR's parent and GIT_DIR, the nearest directory upwards from the path
// that holds a ".git", the path's own directory, the current directory, the inherited one.
std::vector<std::string> topLevelDirectories(std::string_view path);

// The repository's top level as git reports it, asked in each of topLevelDirectories
// until one answers.
Result<std::string> gitTopLevel(std::string_view path, const git::GitRunner& git = git::systemGitRunner());

// The context; `topLevel` stands in for gitTopLevel of the ours path.
MergeContext inferMergeContext(std::string_view oursPath, std::string_view filePath);
MergeContext inferMergeContext(std::string_view oursPath, std::string_view filePath,
                               const std::function<Result<std::string>()>& topLevel);

// The pipeline; an error always comes with exit code 2. `markerSize` is the length of
// the conflict markers git asked for (its %L), 0 when it was not passed. The run judges
// the file by ours' policy (oursMergePolicy of HEAD), which it pins in `policies` for
// the workspace: `policies` is the driver process's own.
Result<int> mergeFiles(PathPolicies& policies, const std::string& basePath, const std::string& oursPath,
                       const std::string& theirsPath, const std::string& outputPath, std::string_view filePath,
                       const DriverGit& git = {}, int markerSize = 0);

// mergeFiles, with an error printed as "[ZENK MERGE] <error>" on standard error.
int runMergeDriverCli(const std::string& basePath, const std::string& oursPath, const std::string& theirsPath,
                      const std::string& outputPath, std::string_view filePath, int markerSize = 0);

}  // namespace rerev::merge
