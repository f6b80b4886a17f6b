#include "daemon/room_runtime_service.h"

#include <cstdlib>

#include "hub/hub.h"
#include "rooms/region_service.h"
#include "rooms/room_runtime.h"
#include "rooms/runtime_task.h"

namespace rerev::daemon {

namespace {

class TaskService final : public RoomRuntimeService {
 public:
  TaskService(hub::Hub& hub, TopicEmitter emit, std::string databaseUrl)
      : task_(
            [&service = hub.regionService()](const Context& ctx, const std::string& url, int64_t nowMs) {
              return service.pollCycle(ctx, url, nowMs);
            },
            [emit = std::move(emit)](std::string_view topic, const json::RawJson& payload) { emit(topic, payload); },
            std::move(databaseUrl)) {}

  void noteSuccessfulRpc(std::string_view handlerName, const rpc::Params& params) override {
    task_.noteSuccessfulRpc(handlerName, params.raw, params.databaseUrl);
  }
  void cancel() override { task_.stop(); }
  void abandonAtExit() override { task_.abandon(); }

 private:
  rooms::RoomRuntimeTask task_;
};

}  // namespace

RoomRuntimeFactory roomRuntimeServiceFactory() {
  return [](hub::Hub& hub, TopicEmitter emit) -> std::unique_ptr<RoomRuntimeService> {
    const char* url = std::getenv("ZENK_DATABASE_URL");
    return std::make_unique<TaskService>(hub, std::move(emit), url == nullptr ? "" : url);
  };
}

}  // namespace rerev::daemon
