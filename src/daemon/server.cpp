/*
 * Routes calls and publishes events. resolve() classifies a method name, and handleRequest()
 * follows that route: the server's own methods are answered in place, while the others run through
 * handleInstrumentedRpc(), which times them and publishes a start and an end record. A dispatched
 * call that succeeds is then reported to the room-runtime service, if there is one. Events go out
 * through emitTopic(), which drops those whose topic is not subscribed. The topic set and the
 * shutdown flag are the state guarded by mu_.
 */
#include "daemon/server.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/propagate.h"
#include "common/record.h"
#include "common/text.h"
#include "daemon/health.h"
#include "daemon/rpc_log.h"
#include "rpc/core/response.h"
#include "rpc/core/route.h"
#include "rpc/routes.h"

namespace rerev::daemon {
namespace {

// The same bound as kSlowThresholdMs in another unit: this one is compared, the other is reported
// in the record, so they have to change together.
constexpr auto kSlowCall = std::chrono::seconds(2);
constexpr int64_t kSlowThresholdMs = 2000;

struct SubscribeParams {
  std::vector<std::string> topics;

  static constexpr auto fields() {
    using R = SubscribeParams;
    return json::Fields{json::field("topics", &R::topics)};
  }
};

// The server's own methods, as Route::own.
enum OwnMethod : int { kNamespaceProbe = 1, kHealth, kShutdown, kSubscribe };

// Task calls are logged at info, everything else at debug.
std::string_view dispatchLevel(std::string_view method, std::string_view handlerName) {
  if (hasPrefix(method, "tasks.") || hasPrefix(handlerName, "task") || handlerName == "replaceAllTasks") return "info";
  return "debug";
}

}  // namespace

Server::Server(hub::Hub& hub, Notifier notify, ServerOptions options)
    : hub_(hub),
      notify_(std::move(notify)),
      now_(options.now ? std::move(options.now) : [] { return std::chrono::steady_clock::now(); }) {
  // Built in the body, once the other members are initialized, because the callback reads the
  // notifier and the subscribed topics. It captures this, so the service must not emit after the
  // server is gone.
  if (options.roomRuntime) {
    roomRuntime_ = options.roomRuntime(hub_, [this](std::string_view topic, const json::RawJson& payload) {
      emitTopic(topic, payload);
    });
  }
}

rpc::HandlerResult Server::handleRequest(const Context& ctx, const rpc::Request& req) {
  const std::string_view method = req.method;
  const rpc::Route& route = req.route;
  switch (route.kind) {
    case rpc::Route::Kind::kOwn:
      switch (route.own) {
        case kNamespaceProbe:
          // The pointer is not null here: resolve() picks kNamespaceProbe only when the same
          // lookup found an answer for the method.
          return rpc::Reply(*namespaceHealthAnswer(method));
        case kHealth:
          return rpc::reply(buildHealthResponse(subscribedTopicList()));
        case kShutdown:
          return handleShutdown();
        // Stands for kSubscribe, the one own method left. A new OwnMethod without a case here
        // would be run as a subscription.
        default:
          return handleSubscribe(req.params());
      }
    case rpc::Route::Kind::kUnknown:
      return std::unexpected(rpc::notImplementedError(method));
    case rpc::Route::Kind::kHandler:
      break;
  }
  const std::string_view handlerName = route.row != nullptr ? route.row->route.handlerName : method;
  const rpc::Params params = req.params();
  auto result = handleInstrumentedRpc(ctx, method, handlerName, route, params);
  if (result && roomRuntime_) roomRuntime_->noteSuccessfulRpc(handlerName, params);
  return result;
}

rpc::Route Server::resolve(std::string_view method) const {
  rpc::Route route;
  auto own = [&](int which, rpc::ParamsFactory params = nullptr) {
    route.kind = rpc::Route::Kind::kOwn;
    route.own = which;
    route.params = params;
    return route;
  };
  // The server's own names are tried first, so they win over a handler that rpc::resolveRoute
  // might know by the same name.
  if (namespaceHealthAnswer(method) != nullptr) return own(kNamespaceProbe);
  if (method == "daemon.health") return own(kHealth);
  if (method == "daemon.shutdown") return own(kShutdown);
  if (method == "events.subscribe") return own(kSubscribe, &rpc::makeDecodedParams<SubscribeParams>);
  return rpc::resolveRoute(method);
}

rpc::HandlerResult Server::runRoute(const Context& ctx, std::string_view method, const rpc::Route& route,
                                    const rpc::Params& params) {
  return rpc::dispatchRoute(ctx, hub_, method, route, params);
}

rpc::HandlerResult Server::handleInstrumentedRpc(const Context& ctx, std::string_view method,
                                                 std::string_view handlerName, const rpc::Route& route,
                                                 const rpc::Params& params) {
  const auto started = now_();
  // The records are only built when someone listens; the membership cannot change while
  // the reading thread is inside this call, since only that thread subscribes.
  const bool logging = isSubscribed(kLogsTopic);
  const std::string_view level = dispatchLevel(method, handlerName);
  json::Value fields;
  if (logging) {
    fields = rpcLogFields(method, handlerName, params);
    // Passed as a copy, since the same fields go out again in the end record, extended by
    // elapsedMs.
    publishLog(level, method, "request started", fields);
  }

  rpc::HandlerResult result = runRoute(ctx, method, route, params);

  const auto elapsed = now_() - started;
  if (!logging) return result;
  fields["elapsedMs"] = static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  if (!result) {
    fields["error"] = result.error().text();
    publishLog("error", method, "request failed", std::move(fields));
    return result;
  }
  std::string_view completedLevel = level;
  // Compared in the clock's own units: exactly 2 s is slow, while 1999.9 ms is not and logs
  // elapsedMs 1999. A failed call has returned above, so it keeps the error level however long it
  // took.
  if (elapsed >= kSlowCall) {
    fields["slowThresholdMs"] = kSlowThresholdMs;
    completedLevel = "warn";
  }
  publishLog(completedLevel, method, "request completed", std::move(fields));
  return result;
}

void Server::emitRequestError(std::string_view method, const Error& err) {
  if (!isSubscribed(kLogsTopic)) return;
  publishLog("error", method, "request failed", json::Value{{"error", err.text()}});
}

void Server::publishLog(std::string_view level, std::string_view method, std::string_view message, json::Value fields) {
  json::Value record = {{"fields", std::move(fields)}, {"level", level}, {"message", message}, {"method", method}};
  emitTopic(kLogsTopic, record);
}

HeldUpdatesAtExit Server::finishAtExit() {
  if (!roomRuntime_) return {};
  const HeldUpdatesAtExit written = roomRuntime_->finish();
  roomRuntime_->abandonAtExit();
  return written;
}

rpc::HandlerResult Server::handleShutdown() {
  {
    // Held for the flag alone: finish() may take seconds, and emitLifecycle() takes mu_ again to
    // check the subscription, which could deadlock under this lock.
    WriterLock lock(mu_);
    shutdownRequested_ = true;
  }
  // Region updates already answered are written before the answer, so that a host that
  // has the answer knows them written (or logged as lost).
  if (roomRuntime_) roomRuntime_->finish();
  emitLifecycle("shutdown_requested", json::Value{{"at", rfc3339UtcSeconds(unixMillis())}});
  return rpc::replyValue(json::Value{{"accepted", true}});
}

rpc::HandlerResult Server::handleSubscribe(const rpc::Params& params) {
  // Without params this default record is used, and its empty list unsubscribes from everything.
  SubscribeParams scratch;
  const SubscribeParams* decoded = &scratch;
  if (!params.empty()) {
    // The record decoded while the line was read, by this method's route.
    REREV_ASSIGN_OR_RETURN(decoded, rpc::routeRecord(params, scratch));
  }
  std::vector<std::string> topics = setSubscribedTopics(decoded->topics);
  // Sent once the new set is in force, so the host gets this event only if the set it just asked
  // for includes the lifecycle topic.
  emitLifecycle("subscribed", json::Value{{"topics", topics}});
  return rpc::replyValue(json::Value{{"topics", std::move(topics)}});
}

// Replaces the whole set instead of adding to it. Names are trimmed, blanks dropped and duplicates
// merged: " daemon.logs", "daemon.logs" and "" leave one topic.
std::vector<std::string> Server::setSubscribedTopics(const std::vector<std::string>& names) {
  std::set<std::string, std::less<>> next;
  for (const auto& name : names) {
    std::string topic = trimSpace(name);
    if (!topic.empty()) next.insert(std::move(topic));
  }
  // Copied before the move below gives the contents of next away.
  std::vector<std::string> sorted(next.begin(), next.end());
  WriterLock lock(mu_);
  subscribedTopics_ = std::move(next);
  return sorted;
}

std::vector<std::string> Server::subscribedTopicList() const {
  ReaderLock lock(mu_);
  return std::vector<std::string>(subscribedTopics_.begin(), subscribedTopics_.end());
}

bool Server::shouldShutdown() const {
  ReaderLock lock(mu_);
  return shutdownRequested_;
}

bool Server::isSubscribed(std::string_view topic) const {
  ReaderLock lock(mu_);
  return subscribedTopics_.find(topic) != subscribedTopics_.end();
}

void Server::emitLifecycle(std::string_view event, json::Value extra) {
  if (!isSubscribed(kLifecycleTopic)) return;
  extra["event"] = event;
  emitTopic(kLifecycleTopic, extra);
}

void Server::emitTopic(std::string_view topic, const json::Value& payload) {
  // Checked before encoding to spare that work when nobody listens; the raw overload checks again.
  if (!notify_ || !isSubscribed(topic)) return;
  auto text = json::encode(payload);
  if (!text) return;
  emitTopic(topic, json::RawJson{std::move(*text)});
}

// The other overload and the room-runtime callback both end here. mu_ is already released when
// notify_ runs, so a write that blocks does not hold up threads that need the topic set.
void Server::emitTopic(std::string_view topic, const json::RawJson& payload) {
  if (!notify_ || !isSubscribed(topic)) return;
  auto line = rpc::buildNotification(topic, payload);
  if (!line || line->empty()) return;
  notify_(*line);  // a failed write loses the event; nobody is told
}

}  // namespace rerev::daemon
