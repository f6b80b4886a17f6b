#include "rooms/runtime_task.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <exception>

#include "common/clock.h"
#include "common/record.h"
#include "common/text.h"

namespace rerev::rooms {

namespace {

// The task's events are payloads of names and values, written like every such mapping
// the daemon builds: keys in ascending byte order.
struct CyclePayload {
  std::vector<roomview::RoomRuntimeAction> actions;
  std::string reason;
  roomview::RoomRuntimeStats stats;

  static constexpr auto fields() {
    using R = CyclePayload;
    return json::Fields{json::field("actions", &R::actions), json::field("reason", &R::reason),
                        json::field("stats", &R::stats)};
  }
};

struct FailureFields {
  std::string error;
  std::string reason;

  static constexpr auto fields() {
    using R = FailureFields;
    return json::Fields{json::field("error", &R::error), json::field("reason", &R::reason)};
  }
};

struct FailureRecord {
  std::string level = "warn";
  std::string method = "room.runtime";
  std::string message = "room runtime cycle failed";
  FailureFields fields_;

  static constexpr auto fields() {
    using R = FailureRecord;
    return json::Fields{json::field("fields", &R::fields_), json::field("level", &R::level),
                        json::field("message", &R::message), json::field("method", &R::method)};
  }
};

// Whether `text` holds "databaseUrl" or any \u escape (which could spell the key). Runs
// on every call's params, some of them megabytes long: a plain substring search stops
// at every "d" and every backslash, so this steps from one rare byte to the next
// instead ("U", and the backslash, which escapes in long texts make less rare).
bool mayNameDatabaseUrl(std::string_view text) {
  constexpr std::string_view kKey = "databaseUrl";
  constexpr size_t kBeforeU = 8;  // "database"
  const char* begin = text.data();
  const char* end = begin + text.size();
  for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, 'U', static_cast<size_t>(end - p))));
       ++p) {
    if (static_cast<size_t>(p - begin) >= kBeforeU &&
        text.substr(static_cast<size_t>(p - begin) - kBeforeU, kKey.size()) == kKey) {
      return true;
    }
  }
  // A backslash and the byte it escapes are stepped over together, so "\\u" is no escape.
  for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(end - p))));) {
    if (end - p < 2) break;
    if (p[1] == 'u') return true;
    p += 2;
  }
  return false;
}

int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

RoomRuntimeTask::RoomRuntimeTask(Cycle cycle, Publish publish, std::string databaseUrl, Clocks clocks)
    : cycle_(std::move(cycle)),
      publish_(std::move(publish)),
      wall_(clocks.wall ? std::move(clocks.wall) : systemMillisClock()),
      monotonic_(clocks.monotonic ? std::move(clocks.monotonic) : MillisClock(steadyMillis)),
      taskCtx_(Context::withCancel(Context::background())),  // outlives every call; stop() cancels it
      databaseUrl_(trimSpace(databaseUrl)) {}

RoomRuntimeTask::~RoomRuntimeTask() {
  stop();
  if (thread_.joinable()) thread_.join();
}

std::string RoomRuntimeTask::requestDatabaseUrl(std::string_view rawParams) {
  if (rawParams.empty()) return "";
  // Most calls carry no such member; only texts that could spell the key are parsed.
  if (!mayNameDatabaseUrl(rawParams)) return "";
  auto v = json::parse(rawParams);
  if (!v || !v->is_object()) return "";
  auto it = v->find("databaseUrl");
  if (it == v->end() || !it->is_string()) return "";
  return trimSpace(it->get_ref<const std::string&>());
}

bool RoomRuntimeTask::wakesTask(std::string_view name) {
  if (!hasPrefix(name, "room")) return false;
  return name != "roomPoll" && name != "roomSnapshot" && name != "roomDebugSnapshot" && name != "roomListRepoRooms" &&
         name != "roomGetClientSession";
}

void RoomRuntimeTask::noteSuccessfulRpc(std::string_view handlerName, std::string_view rawParams) {
  noteSuccessfulRpc(handlerName, rawParams, nullptr);
}

void RoomRuntimeTask::noteSuccessfulRpc(std::string_view handlerName, std::string_view rawParams,
                                        const json::NotedMember* seen) {
  std::string url;
  if (seen != nullptr && seen->seen) {
    if (seen->text) url = trimSpace(*seen->text);
  } else {
    url = requestDatabaseUrl(rawParams);
  }
  if (!url.empty()) setDatabaseUrl(std::move(url));
  if (wakesTask(handlerName)) signal();
}

void RoomRuntimeTask::signal() {
  bool wasPending = false;
  {
    MutexLock lock(mu_);
    wasPending = signalPending_;
    signalPending_ = true;
    // Until the first wake-up the loop would only wait, so its thread starts here: a
    // daemon that never touches a room (one health call, a merge of a few files) starts
    // no thread for it.
    if (!thread_.joinable() && !cancelled_) {
      looping_ = true;
      thread_ = std::thread([this] { run(); });
    }
  }
  // A pending signal has already woken the loop (or will be seen after the cycle).
  if (!wasPending) cv_.notifyAll();
}

void RoomRuntimeTask::abandon() {
  stop();
  MutexLock lock(mu_);
  if (thread_.joinable()) thread_.detach();
}

bool RoomRuntimeTask::finish(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  cancelled_ = true;
  cv_.notifyAll();
  while (looping_) {
    if (cv_.waitUntil(mu_, deadline) == std::cv_status::timeout && looping_) {
      // The running cycle's writes end here; what it took out goes back into the buffer.
      taskCtx_.cancel();
      return false;
    }
  }
  return true;
}

void RoomRuntimeTask::stop() {
  taskCtx_.cancel();
  {
    MutexLock lock(mu_);
    cancelled_ = true;
  }
  cv_.notifyAll();
}

void RoomRuntimeTask::setDatabaseUrl(std::string url) {
  WriterLock lock(urlMu_);
  databaseUrl_ = std::move(url);
}

std::string RoomRuntimeTask::currentDatabaseUrl() const {
  ReaderLock lock(urlMu_);
  return databaseUrl_;
}

std::optional<int64_t> RoomRuntimeTask::armedDelayFor(const CycleOutcome& outcome) {
  if (!outcome.status) return kFailedCycleRetryMs;
  int64_t delay = outcome.result.stats.nextWakeDelayMs;
  if (outcome.timerCapMs && *outcome.timerCapMs > 0 && (delay < 0 || delay > *outcome.timerCapMs)) {
    delay = *outcome.timerCapMs;
  }
  if (delay < 0) return std::nullopt;
  if (delay == 0) return 1;
  return std::min(delay, kMaxTimerMs);
}

void RoomRuntimeTask::clockAdvanced() {
  { MutexLock lock(mu_); }
  cv_.notifyAll();
}

bool RoomRuntimeTask::timerExpiredLocked() const { return deadline_ && monotonic_() >= *deadline_; }

bool RoomRuntimeTask::idleLocked() const { return cancelled_ || (idle_ && !signalPending_ && !timerExpiredLocked()); }

bool RoomRuntimeTask::waitIdle(std::chrono::milliseconds guard) {
  const auto until = std::chrono::steady_clock::now() + guard;
  MutexLock lock(mu_);
  while (!idleLocked()) {
    if (cv_.waitUntil(mu_, until) == std::cv_status::timeout) return idleLocked();
  }
  return true;
}

int64_t RoomRuntimeTask::cycles() const {
  MutexLock lock(mu_);
  return cycles_;
}

std::optional<int64_t> RoomRuntimeTask::armedDelayMs() const {
  MutexLock lock(mu_);
  return armedDelay_;
}

void RoomRuntimeTask::run() {
  MutexLock lock(mu_);
  while (true) {
    idle_ = true;
    cv_.notifyAll();
    while (!cancelled_ && !signalPending_ && !timerExpiredLocked()) {
      if (deadline_) {
        cv_.waitFor(mu_, std::chrono::milliseconds(std::max<int64_t>(*deadline_ - monotonic_(), 0)));
      } else {
        cv_.wait(mu_);
      }
    }
    idle_ = false;
    if (cancelled_) break;
    const char* reason = "timer";
    if (signalPending_) {
      reason = "signal";
      signalPending_ = false;
    }
    // Re-arming after the cycle discards an expiry that was not taken.
    deadline_.reset();
    lock.unlock();
    std::optional<int64_t> delay = runCycle(reason);
    lock.lock();
    ++cycles_;
    armedDelay_ = delay;
    if (delay) deadline_ = saturatingAdd(monotonic_(), *delay);
  }
  deadline_.reset();
  armedDelay_.reset();
  idle_ = true;
  looping_ = false;
  cv_.notifyAll();
}

std::optional<int64_t> RoomRuntimeTask::runCycle(const char* reason) {
  const Context ctx = Context::withTimeout(taskCtx_, kCycleTimeout);
  const std::string url = currentDatabaseUrl();
  const int64_t now = wall_();
  CycleOutcome outcome;
  try {
    outcome = cycle_(ctx, url, now);
  } catch (const std::exception& e) {
    outcome = CycleOutcome{{}, std::unexpected(Error(e.what()))};
  } catch (...) {
    outcome = CycleOutcome{{}, std::unexpected(Error("unknown exception"))};
  }
  ctx.cancel();
  const std::optional<int64_t> delay = armedDelayFor(outcome);
  try {
    if (outcome.result.actions && !outcome.result.actions->empty()) {
      CyclePayload payload{std::move(*outcome.result.actions), reason, outcome.result.stats};
      if (auto raw = json::toRaw(payload)) publish_(kRoomRuntimeTopic, *raw);
    }
    if (!outcome.status) {
      FailureRecord rec;
      rec.fields_ = FailureFields{outcome.status.error().text(), reason};
      if (auto raw = json::toRaw(rec)) publish_(kDaemonLogsTopic, *raw);
    }
  } catch (...) {
    // A publisher that throws loses this one event, never the task.
  }
  return delay;
}

}  // namespace rerev::rooms
