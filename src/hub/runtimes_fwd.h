#pragma once
// The runtimes the hub owns, declared without their headers: the hub and the handlers'
// call hold references to them, and only the files that use one include its header.
namespace rerev::tracker {
class Tracker;
}
namespace rerev::hub {
class Hub;
}
namespace rerev::rooms {
class RegionEngine;
class BufferedRegionRuntime;
class RoomRuntime;
class RegionService;
}  // namespace rerev::rooms
namespace rerev::merge {
class ManualPullSessions;
class PathPolicies;
class LocalFirstScope;
}  // namespace rerev::merge
namespace rerev::semantic {
class SemanticRuntime;
}
namespace rerev::agent {
class ZenkRuntime;
}
namespace rerev::dif {
class DifRuntime;
}
namespace rerev::ci {
class CiRuntime;
}
