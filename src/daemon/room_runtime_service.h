#pragma once
// The daemon's room-runtime service: the room-runtime task polling the hub's room
// runtime and debounce buffer, started with the hub's default database URL (the
// daemon's ZENK_DATABASE_URL).
#include "daemon/room_runtime_hooks.h"

namespace rerev::daemon {

// The factory the daemon's server is built with.
RoomRuntimeFactory roomRuntimeServiceFactory();

}  // namespace rerev::daemon
