#pragma once
// The room-runtime task: the one background thread that polls the room runtime and the
// debounce buffer. It sleeps until the delay the last cycle reported, or until a call
// that may have changed the rooms wakes it through a one-slot signal (wake-ups during
// a wait or a cycle collapse into one more cycle), runs one cycle and publishes the
// cycle's actions on "room.runtime". A failed cycle is reported on "daemon.logs" and
// retried after 250 ms; a C++ exception escaping a cycle counts as a failed cycle. With no delay to wait for it blocks without a timer.
//
// Nothing waits for the thread at exit: an owner that ends the process without
// destroying the task lets the thread go with abandon(). The destructor (used by tests
// and by owners that outlive the task) cancels and joins it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "rooms/room_runtime_result.h"

namespace rerev::rooms {

inline constexpr std::string_view kRoomRuntimeTopic = "room.runtime";
inline constexpr std::string_view kDaemonLogsTopic = "daemon.logs";
inline constexpr int64_t kFailedCycleRetryMs = 250;
inline constexpr int64_t kMaxTimerMs = 24LL * 60 * 60 * 1000;
inline constexpr std::chrono::seconds kCycleTimeout{15};

// What one cycle did. A cycle that failed part of the way still carries the work it
// did (pings, closes, deliveries), which is published beside the failure record.
struct CycleOutcome {
  RoomRuntimeResult result;
  // Why the cycle failed part of the way; ok for a cycle that did all its work.
  Status status;
  // While a backplane is attached, its poll period: the timer never waits longer, so
  // that other daemons' dispatches are not held back by a far session instant.
  std::optional<int64_t> timerCapMs;
};

class RoomRuntimeTask {
 public:
  // One poll cycle: (cycle context, database URL, wall-clock now in unix ms).
  using Cycle = std::function<CycleOutcome(const Context&, const std::string&, int64_t)>;
  // Publishes an encoded payload on a topic (dropped there when not subscribed).
  using Publish = std::function<void(std::string_view topic, const json::RawJson& payload)>;

  struct Clocks {
    MillisClock wall;       // unix ms handed to each cycle; empty: the system clock
    MillisClock monotonic;  // ms the timer is measured in; empty: the steady clock
  };

  // The thread starts with the first wake-up (signal); until then the task is idle.
  RoomRuntimeTask(Cycle cycle, Publish publish, std::string databaseUrl, Clocks clocks = {});
  RoomRuntimeTask(const RoomRuntimeTask&) = delete;
  RoomRuntimeTask& operator=(const RoomRuntimeTask&) = delete;
  ~RoomRuntimeTask();

  // A call dispatched to `handlerName` succeeded with these params: adopts a non-blank
  // `databaseUrl` and wakes the task for the room names that may change the rooms.
  void noteSuccessfulRpc(std::string_view handlerName, std::string_view rawParams);
  // The same, where the read of the request line noted the params' top-level
  // `databaseUrl` already (`seen`): the URL is taken from the note, and the params are
  // scanned for it only when the note says their members went unseen (or there is none).
  void noteSuccessfulRpc(std::string_view handlerName, std::string_view rawParams, const json::NotedMember* seen);
  // Offers one wake-up; dropped when one is pending. Never blocks on a cycle.
  void signal() EXCLUDES(mu_);
  // Cancels the task (a running cycle sees its context end); does not wait.
  void stop() EXCLUDES(mu_);
  // Ends the task for good, letting a cycle that is running finish its writes: no cycle
  // starts after this, and one still running at `deadline` is cancelled. True when the
  // loop has ended (or never started) by then. Once it answers true, whatever the task's
  // cycles took out of the buffer has been written or put back.
  bool finish(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);
  // Cancels the task and detaches its thread, which then ends on its own. Only for an
  // owner that never destroys the task (the daemon, whose process ends with the task
  // still in memory): the thread goes on reading the task's members while it ends.
  void abandon() EXCLUDES(mu_);

  void setDatabaseUrl(std::string url) EXCLUDES(urlMu_);
  std::string currentDatabaseUrl() const EXCLUDES(urlMu_);

  // The `databaseUrl` text member of a params object, trimmed; empty otherwise.
  static std::string requestDatabaseUrl(std::string_view rawParams);
  // Whether a successful call of this handler wakes the task.
  static bool wakesTask(std::string_view handlerName);
  // The timer a cycle's outcome arms: nullopt for none.
  static std::optional<int64_t> armedDelayFor(const CycleOutcome& outcome);

  // For tests that drive the monotonic clock: the clock moved, look at the timer again.
  void clockAdvanced() EXCLUDES(mu_);
  // Waits (at most `guard`) until the task waits with no signal pending and no timer
  // expired; false when the guard ran out.
  bool waitIdle(std::chrono::milliseconds guard = std::chrono::seconds(30)) EXCLUDES(mu_);
  int64_t cycles() const EXCLUDES(mu_);
  std::optional<int64_t> armedDelayMs() const EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);
  // Runs with neither lock held: the cycle takes the runtime's locks, and calls that
  // signal the task meanwhile must not wait for it.
  std::optional<int64_t> runCycle(const char* reason) EXCLUDES(mu_);
  bool timerExpiredLocked() const REQUIRES(mu_);
  bool idleLocked() const REQUIRES(mu_);

  const Cycle cycle_;
  const Publish publish_;
  const MillisClock wall_;
  const MillisClock monotonic_;
  const Context taskCtx_;

  mutable SharedMutex urlMu_;
  std::string databaseUrl_ GUARDED_BY(urlMu_);

  mutable Mutex mu_;
  CondVar cv_;
  bool signalPending_ GUARDED_BY(mu_) = false;
  bool cancelled_ GUARDED_BY(mu_) = false;
  bool idle_ GUARDED_BY(mu_) = true;
  bool looping_ GUARDED_BY(mu_) = false;  // from the thread's start to the loop's end
  int64_t cycles_ GUARDED_BY(mu_) = 0;
  std::optional<int64_t> deadline_ GUARDED_BY(mu_);  // monotonic ms
  std::optional<int64_t> armedDelay_ GUARDED_BY(mu_);
  // Started by the first signal. Once cancelled_ is set nothing starts it, so the
  // destructor joins it after stop() without the lock, which the ending thread needs.
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace rerev::rooms
