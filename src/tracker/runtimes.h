#pragma once
// The runtimes the Tracker owns on behalf of the room, region, semantic, agent, DIF
// and CI services. Each is an empty stand-in until its service lands; the Tracker
// builds each once and never replaces it.
namespace rerev {

struct RegionEngine {};
struct BufferedRegionRuntime {};
struct RoomRuntime {};
struct SemanticRuntime {};
struct ZenkRuntime {};
struct DIFRuntime {};
struct CIRuntime {};

}  // namespace rerev
