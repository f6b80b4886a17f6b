#pragma once
// What the marker operations need from outside: a git to run, the cached line
// mappers of the process, and a clock. The owner of the caches implements
// LineMappers; tests put in their own.
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "mapping/cross_branch_mapper.h"
#include "git/runner.h"
#include "mapping/hunk_mapper.h"

namespace rerev::markers {

class LineMappers {
 public:
  virtual ~LineMappers() = default;
  // The mapper of the file's zero-context diff from `baseRef` to the working tree.
  virtual Result<std::shared_ptr<const mapping::CompiledHunkMapper>> compiledMapper(const Context& ctx,
                                                                           const std::string& baseRef,
                                                                           const std::string& filePath,
                                                                           const std::string& workspaceRoot) = 0;
  // The mapper of the file between two refs through their merge base.
  virtual Result<std::shared_ptr<const mapping::CrossBranchMapper>> crossBranchMapper(const Context& ctx,
                                                                                      const std::string& workspaceRoot,
                                                                                      const std::string& refA,
                                                                                      const std::string& refB,
                                                                                      const std::string& filePath) = 0;
};

struct MarkerServices {
  git::GitRunner git;                     // empty: the git on PATH
  LineMappers* mappers = nullptr;    // null: no mapping can be made
  MillisClock clock;                 // empty: the wall clock

  const git::GitRunner& gitRunner() const { return git ? git : git::systemGitRunner(); }
  int64_t now() const { return clock ? clock() : unixMillis(); }
};

}  // namespace rerev::markers
