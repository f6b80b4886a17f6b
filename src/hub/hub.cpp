/*
 * Builds the tracker and the service runtimes in one constructor and connects those that need each
 * other: the region service works on the room runtime, the buffered regions and the region engine,
 * and the zenk runtime on the dif runtime. The room runtime also calls back into the region engine
 * when it removes a room.
 */
#include "hub/hub.h"

#include "agent/zenk_runtime.h"
#include "ci/ci_runtime.h"
#include "common/clock.h"
#include "dif/dif_runtime.h"
#include "merge/local_first_scope.h"
#include "merge/manual_pull_session.h"
#include "merge/path_policy.h"
#include "rooms/buffered_region_runtime.h"
#include "rooms/redis_backplane.h"
#include "rooms/region_engine.h"
#include "rooms/region_service.h"
#include "rooms/room_config.h"
#include "rooms/room_runtime.h"
#include "semantic/semantic_runtime.h"

namespace rerev::hub {

Hub::Hub() : Hub(HubOptions{}) {}

// Members are initialized in the order hub.h declares them, whatever the order here, so one passed
// by reference must be declared before its user. The room callback keeps a bare pointer to the
// region engine, which stays valid because the engine is declared before the room runtime and so
// destroyed after it.
Hub::Hub(HubOptions options)
    : tracker_(std::make_unique<tracker::Tracker>(std::move(options.tracker))),
      regionEngine_(std::make_unique<rooms::RegionEngine>()),
      bufferedRegionRuntime_(std::make_unique<rooms::BufferedRegionRuntime>()),
      roomRuntime_(std::make_unique<rooms::RoomRuntime>(rooms::loadRoomRuntimeConfig(), systemMillisClock(),
                                                          rooms::redisBackplaneFactory())),
      regionService_(
          std::make_unique<rooms::RegionService>(*roomRuntime_, *bufferedRegionRuntime_, *regionEngine_)),
      manualPullSessions_(std::make_unique<merge::ManualPullSessions>()),
      semanticRuntime_(
          std::make_unique<semantic::SemanticRuntime>(systemMillisClock(), semantic::scanFileLimitFromEnvironment())),
      difRuntime_(std::make_unique<dif::DifRuntime>()),
      zenkRuntime_(std::make_unique<agent::ZenkRuntime>(*difRuntime_)),
      ciRuntime_(std::make_unique<ci::CiRuntime>()),
      pathPolicies_(std::make_unique<merge::PathPolicies>()),
      localFirstScope_(std::make_unique<merge::LocalFirstScope>()),
      defaultDatabaseUrl_(std::move(options.defaultDatabaseUrl)) {
  // A room the runtime deletes loses its regions and warnings with it.
  roomRuntime_->setOnRoomRemoved([engine = regionEngine_.get()](const std::string& roomKey) { engine->removeRoom(roomKey); });
}

// Out of line: the runtime types are complete only here.
Hub::~Hub() = default;


}  // namespace rerev::hub
