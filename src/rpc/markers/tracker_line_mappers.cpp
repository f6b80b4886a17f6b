/*
 * Forwards the marker library's requests for line mappers to the Tracker and bundles the Tracker's
 * git, mappers and clock for one marker call.
 */
#include "rpc/markers/tracker_line_mappers.h"

#include "tracker/tracker.h"

namespace rerev::rpc {

Result<std::shared_ptr<const mapping::CompiledHunkMapper>> TrackerLineMappers::compiledMapper(
    const Context& ctx, const std::string& baseRef, const std::string& filePath, const std::string& workspaceRoot) {
  return tracker_.getCompiledMapper(ctx, baseRef, filePath, workspaceRoot);
}

Result<std::shared_ptr<const mapping::CrossBranchMapper>> TrackerLineMappers::crossBranchMapper(
    const Context& ctx, const std::string& workspaceRoot, const std::string& refA, const std::string& refB,
    const std::string& filePath) {
  return tracker_.getCrossBranchMapper(ctx, workspaceRoot, refA, refB, filePath);
}

markers::MarkerServices markerServices(tracker::Tracker& tracker, TrackerLineMappers& mappers) {
  markers::MarkerServices svc;
  svc.git = tracker.git();
  // A non-owning pointer, and the clock below captures the Tracker by reference: both objects have
  // to outlive svc and its copies.
  svc.mappers = &mappers;
  svc.clock = [&tracker] { return tracker.now(); };
  return svc;
}

}  // namespace rerev::rpc
