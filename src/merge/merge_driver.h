#pragma once
// The merge driver git runs for one file ("merge-driver"): it decides from the file's
// path policy how the file may be merged (refused by the structured-sync fence or a
// manual resolver, replaced whole by a resolved replace decision, merged structurally,
// merged from line operations, rescued by a learned pattern, or merged by git's own
// text merge), writes the result to the output path and answers git with an exit
// code: 0 merged, 1 conflict left to git, 2 error.
#include <string>
#include <string_view>

#include "common/error.h"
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

// The repository's top level as git reports it, tried from GIT_DIR, from the path's
// directory upwards, from the current directory, and from the inherited one.
Result<std::string> gitTopLevel(std::string_view path);

MergeContext inferMergeContext(std::string_view oursPath, std::string_view filePath);

// The pipeline; an error always comes with exit code 2.
Result<int> mergeFiles(PathPolicies& policies, const std::string& basePath, const std::string& oursPath,
                       const std::string& theirsPath, const std::string& outputPath, std::string_view filePath);

// mergeFiles, with an error printed as "[ZENK MERGE] <error>" on standard error.
int runMergeDriverCli(const std::string& basePath, const std::string& oursPath, const std::string& theirsPath,
                      const std::string& outputPath, std::string_view filePath);

}  // namespace rerev::merge
