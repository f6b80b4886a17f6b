#pragma once
// The process's mapping caches as the marker operations see them, over a Tracker.
#include "markers/marker_services.h"
#include "tracker/tracker.h"

namespace rerev::markers::testing {

class TrackerMappers : public LineMappers {
 public:
  explicit TrackerMappers(Tracker& tracker) : tracker_(tracker) {}
  Result<std::shared_ptr<const CompiledHunkMapper>> compiledMapper(const Context& ctx, const std::string& baseRef,
                                                                   const std::string& filePath,
                                                                   const std::string& workspaceRoot) override {
    return tracker_.getCompiledMapper(ctx, baseRef, filePath, workspaceRoot);
  }
  Result<std::shared_ptr<const CrossBranchMapper>> crossBranchMapper(const std::string& workspaceRoot,
                                                                     const std::string& refA,
                                                                     const std::string& refB,
                                                                     const std::string& filePath) override {
    ++crossBranchCalls;
    return tracker_.getCrossBranchMapper(workspaceRoot, refA, refB, filePath);
  }
  int crossBranchCalls = 0;

 private:
  Tracker& tracker_;
};

}  // namespace rerev::markers::testing
