#pragma once
// The room-runtime service as the server sees it: made when the server is built, told
// about every successful dispatched call, and finished when the daemon ends. The service itself
// (its task and poll cycles) lives with the room runtime (daemon/room_runtime_service.h);
// a server built without a factory, as in tests of the server alone, runs without one.
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "common/json.h"
#include "rpc/core/params.h"

namespace rerev::hub {
class Hub;
}

namespace rerev::daemon {

// Publishes a payload on a topic; reaches the host only when the topic is subscribed.
// The payload is already encoded (an event that cannot be encoded is not published).
using TopicEmitter = std::function<void(std::string_view topic, const json::RawJson& payload)>;

// What the daemon's end wrote of the region updates the debounce buffer held.
struct HeldUpdatesAtExit {
  size_t held = 0;
  size_t unwritten = 0;
};

class RoomRuntimeService {
 public:
  virtual ~RoomRuntimeService() = default;
  // A call dispatched to `handlerName` has just succeeded with these params. Runs on the
  // reading thread; must not block.
  virtual void noteSuccessfulRpc(std::string_view handlerName, const rpc::Params& params) = 0;
  // The daemon is ending (an accepted shutdown, the end of input, a stop signal): stops
  // the task and writes what the debounce buffer still holds, within a bound of its own;
  // what cannot be written by then is logged. Runs on the reading thread; a second call
  // does nothing and answers nothing held.
  virtual HeldUpdatesAtExit finish() = 0;
  // The process is ending and the service will never be destroyed: stops the task and
  // lets its threads go, unjoined.
  virtual void abandonAtExit() = 0;
};

// Makes and starts the service (newRoomRuntimeService); never fails.
using RoomRuntimeFactory = std::function<std::unique_ptr<RoomRuntimeService>(hub::Hub&, TopicEmitter)>;

}  // namespace rerev::daemon
