#pragma once
// The daemon server: answers the daemon's own methods, resolves every other method name
// to a handler name, runs dispatched calls through the instrumented dispatch, keeps the
// subscribed topics and pushes events only on them.
#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "daemon/room_runtime_hooks.h"
#include "rpc/core/handler.h"
#include "rpc/core/request.h"

namespace rerev::hub {
class Hub;
}

namespace rerev::daemon {

// Writes one encoded notification as one line; false when the write failed.
using Notifier = std::function<bool(std::string_view line)>;

struct ServerOptions {
  // Makes the room-runtime service; empty: the server runs without one.
  RoomRuntimeFactory roomRuntime;
  // The clock of the dispatch timings; empty means the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

inline constexpr std::string_view kLogsTopic = "daemon.logs";
inline constexpr std::string_view kLifecycleTopic = "daemon.lifecycle";

class Server {
 public:
  Server(hub::Hub& hub, Notifier notify, ServerOptions options = {});
  virtual ~Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs one call that passed the envelope tests through the route it was decoded with.
  rpc::HandlerResult handleRequest(const Context& ctx, const rpc::Request& req);

  // Where `method` goes: one of the server's own methods, a handler, or nowhere (see
  // rpc::decodeRoutedRequest). The server's own methods are named here only.
  rpc::Route resolve(std::string_view method) const;

  // The process is about to end with the server still in memory (however serving ended):
  // the room-runtime service writes what the debounce buffer holds, if the shutdown did
  // not already, then stops and lets its threads go. What it held and could not write;
  // nothing held when the shutdown wrote it already, or there is no service.
  HeldUpdatesAtExit finishAtExit();

  // Publishes the failure record {error} of a call that returned an error.
  void emitRequestError(std::string_view method, const Error& err);

  bool shouldShutdown() const EXCLUDES(mu_);

  // Publishing: a payload goes out only when its topic is subscribed and a notifier
  // exists. A payload that cannot be encoded is dropped (never an empty line).
  bool isSubscribed(std::string_view topic) const EXCLUDES(mu_);
  void emitTopic(std::string_view topic, const json::RawJson& payload);
  void emitTopic(std::string_view topic, const json::Value& payload);

  // The subscribed topics in ascending byte order.
  std::vector<std::string> subscribedTopicList() const EXCLUDES(mu_);

 protected:
  // Runs one dispatched call along the route it was resolved to. A server under test
  // overrides it to reach the paths no built-in handler can (panics, typed errors, slow
  // calls); the daemon's options never replace it.
  virtual rpc::HandlerResult runRoute(const Context& ctx, std::string_view method, const rpc::Route& route,
                                      const rpc::Params& params);

 private:
  rpc::HandlerResult handleInstrumentedRpc(const Context& ctx, std::string_view method, std::string_view handlerName,
                                           const rpc::Route& route, const rpc::Params& params);
  rpc::HandlerResult handleSubscribe(const rpc::Params& params);
  rpc::HandlerResult handleShutdown() EXCLUDES(mu_);
  std::vector<std::string> setSubscribedTopics(const std::vector<std::string>& names) EXCLUDES(mu_);
  void emitLifecycle(std::string_view event, json::Value extra);
  void publishLog(std::string_view level, std::string_view method, std::string_view message, json::Value fields);

  hub::Hub& hub_;
  Notifier notify_;
  std::function<std::chrono::steady_clock::time_point()> now_;

  mutable SharedMutex mu_;
  std::set<std::string, std::less<>> subscribedTopics_ GUARDED_BY(mu_);
  bool shutdownRequested_ GUARDED_BY(mu_) = false;

  std::unique_ptr<RoomRuntimeService> roomRuntime_;  // may be null
};

}  // namespace rerev::daemon
