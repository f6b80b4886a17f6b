#pragma once
// The Tracker's cached line mappers as the marker operations ask for them.
#include "markers/marker_services.h"

namespace rerev::tracker {
class Tracker;
}

namespace rerev::rpc {

class TrackerLineMappers final : public markers::LineMappers {
 public:
  explicit TrackerLineMappers(tracker::Tracker& tracker) : tracker_(tracker) {}
  Result<std::shared_ptr<const mapping::CompiledHunkMapper>> compiledMapper(const Context& ctx, const std::string& baseRef,
                                                                   const std::string& filePath,
                                                                   const std::string& workspaceRoot) override;
  Result<std::shared_ptr<const mapping::CrossBranchMapper>> crossBranchMapper(const Context& ctx,
                                                                              const std::string& workspaceRoot,
                                                                              const std::string& refA,
                                                                              const std::string& refB,
                                                                              const std::string& filePath) override;

 private:
  tracker::Tracker& tracker_;
};

// The services of one marker call: the Tracker's counted git, its mappers and clock.
markers::MarkerServices markerServices(tracker::Tracker& tracker, TrackerLineMappers& mappers);

}  // namespace rerev::rpc
