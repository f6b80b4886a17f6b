#include "daemon/room_runtime_service.h"

#include <atomic>

#include "common/logger.h"
#include "hub/hub.h"
#include "rooms/region_service.h"
#include "rooms/room_runtime.h"
#include "rooms/runtime_task.h"

namespace rerev::daemon {

namespace {

class TaskService final : public RoomRuntimeService {
 public:
  TaskService(hub::Hub& hub, TopicEmitter emit, std::string databaseUrl)
      : service_(hub.regionService()),
        task_([&service = hub.regionService()](const Context& ctx, const std::string& url,
                                               int64_t nowMs) { return service.pollCycle(ctx, url, nowMs); },
              [emit = std::move(emit)](std::string_view topic, const json::RawJson& payload) { emit(topic, payload); },
              std::move(databaseUrl)) {}

  void noteSuccessfulRpc(std::string_view handlerName, const rpc::Params& params) override {
    task_.noteSuccessfulRpc(handlerName, params.raw, params.databaseUrl);
  }
  HeldUpdatesAtExit finish() override {
    // The reading thread, or the signal thread when that one ends the daemon.
    if (finished_.exchange(true)) return {};
    // One bound for both steps: a cycle still writing is let finish, then the rest is
    // written on this thread.
    const auto deadline = Context::Clock::now() + kFinishTimeout;
    const bool taskEnded = task_.finish(deadline);
    // The service is never destroyed, and nothing joins the task's thread: it is let go
    // now rather than at the end, since a second stop signal may end the process during
    // the writes below, and a thread left joinable then is a leak to the sanitizers.
    task_.abandon();
    const Context ctx = Context::withDeadline(Context::background(), deadline);  // the exit's bound: no call here
    // Each held update goes to the database its own call named; the task's is for one
    // whose call named none.
    const rooms::HeldUpdatesFlush flushed = service_.flushHeld(ctx, task_.currentDatabaseUrl());
    const HeldUpdatesAtExit summary{flushed.held, flushed.unwritten};
    if (flushed.unwritten == 0 && taskEnded) return summary;
    std::vector<log::Attr> fields{{"unwritten", static_cast<int64_t>(flushed.unwritten)},
                                  {"held", static_cast<int64_t>(flushed.held)}};
    if (!flushed.status) fields.emplace_back("err", flushed.status.error().text());
    // A cycle cut at the bound may still have held updates of its own; they are lost too.
    if (!taskEnded) fields.emplace_back("cycle", "cut at the deadline");
    log::warn("region updates not written before exit", std::move(fields));
    return summary;
  }
  void abandonAtExit() override { task_.abandon(); }

 private:
  static constexpr std::chrono::seconds kFinishTimeout{15};

  rooms::RegionService& service_;
  rooms::RoomRuntimeTask task_;
  std::atomic<bool> finished_{false};
};

}  // namespace

RoomRuntimeFactory roomRuntimeServiceFactory() {
  return [](hub::Hub& hub, TopicEmitter emit) -> std::unique_ptr<RoomRuntimeService> {
    return std::make_unique<TaskService>(hub, std::move(emit), hub.defaultDatabaseUrl());
  };
}

}  // namespace rerev::daemon
