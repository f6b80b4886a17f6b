/*
 * Drives a room runtime task with scripted cycles and checks when it runs one, what it publishes
 * and when it arms its timer again. Most tests build a harness whose callbacks return a prepared
 * result and record what the task passed in; the test sets that result, wakes the task by a
 * signal, an RPC or a moved clock, waits for idle and then reads the records. Cycles run on
 * another thread than the test, so the shared flags and lists are guarded by one mutex. The last
 * tests use real time and a cycle that waits for release or cancellation, to check how finishing
 * treats work still running.
 */
#include "rooms/runtime_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace rerev::rooms {
namespace {

// A task driven by a manual monotonic clock: timers fire only when the test moves it.
class TaskHarness {
 public:
  // The cycle callback returns a copy of `next`, so the same result comes back on each run until
  // setNext replaces it. The wall clock stands still while the monotonic one follows `mono`. The
  // URL is padded on purpose: the first test expects it trimmed.
  TaskHarness() {
    task = std::make_unique<RoomRuntimeTask>(
        [this](const Context&, const std::string& url, int64_t nowMs) -> CycleOutcome {
          std::unique_lock lock(mu);
          // Recorded before the wait below, which gives up `mu` while it sleeps; a test can
          // therefore see that a blocked cycle has begun.
          urls.push_back(url);
          wallTimes.push_back(nowMs);
          cv.wait(lock, [&] { return !blocked; });
          // One throw per request: the flag is cleared first, so the retry gets a normal outcome.
          // `failNext` is not cleared and would fail later cycles too.
          if (throwNext) {
            throwNext = false;
            throw std::runtime_error("boom");
          }
          return CycleOutcome{next, failNext ? Status(std::unexpected(*failNext)) : Status{}};
        },
        [this](std::string_view topic, const json::RawJson& payload) {
          std::lock_guard lock(mu);
          published.push_back(std::string(topic) + " " + payload.text);
        },
        "  postgres://start  ", RoomRuntimeTask::Clocks{[] { return int64_t{4102444800000}; }, [this] { return mono.load(); }});
  }
  // A cycle parked in the wait returns only once `blocked` is false, so it is released before the
  // task is destroyed. The reset comes while the mutex and lists that the callbacks reach through
  // `this` are still alive.
  ~TaskHarness() {
    {
      std::lock_guard lock(mu);
      blocked = false;
    }
    cv.notify_all();
    task.reset();
  }
  void advance(int64_t ms) {
    // The clock moves before the task is told; in the other order the task could look at the old
    // time and miss a timer that is now due.
    mono += ms;
    task->clockAdvanced();
  }
  void setNext(RoomRuntimeResult r) {
    std::lock_guard lock(mu);
    next = std::move(r);
  }
  std::vector<std::string> takePublished() {
    std::lock_guard lock(mu);
    auto out = std::move(published);
    // A moved-from vector has no promised content, so it is cleared; the next call then returns
    // just what was published since this one.
    published.clear();
    return out;
  }

  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false;
  bool throwNext = false;
  RoomRuntimeResult next;
  std::optional<Error> failNext;
  std::vector<std::string> urls;
  std::vector<int64_t> wallTimes;
  std::vector<std::string> published;
  // Atomic because the task's clock callback reads it without taking `mu`.
  std::atomic<int64_t> mono{1000};
  std::unique_ptr<RoomRuntimeTask> task;
};

// Builds a cycle's result; a negative delay asks for no timer. The action list is present even
// when it is empty, so a result without actions still carries a list.
RoomRuntimeResult withDelay(int64_t delay, bool withAction = false) {
  RoomRuntimeResult r;
  r.stats.nextWakeDelayMs = delay;
  r.actions.emplace();
  if (withAction) r.actions->push_back(roomview::RoomRuntimeAction{"room_deleted", "", "", "A:R:main", "", {}});
  return r;
}

TEST(RoomRuntimeTaskTest, NoCycleRunsWithoutAWakingCall) {
  TaskHarness h;
  ASSERT_TRUE(h.task->waitIdle());
  h.advance(1'000'000'000);
  ASSERT_TRUE(h.task->waitIdle());
  EXPECT_EQ(h.task->cycles(), 0);
  EXPECT_FALSE(h.task->armedDelayMs().has_value());
  EXPECT_EQ(h.task->currentDatabaseUrl(), "postgres://start");
}

TEST(RoomRuntimeTaskTest, SignalRunsACycleAndArmsTheTimerFromItsDelay) {
  TaskHarness h;
  h.setNext(withDelay(15000, true));
  // The URL in the params is trimmed and already in use by the cycle that this same call wakes.
  h.task->noteSuccessfulRpc("roomJoin", R"({"databaseUrl":"  sqlite:///tmp/x.db "})");
  ASSERT_TRUE(h.task->waitIdle());
  EXPECT_EQ(h.task->cycles(), 1);
  EXPECT_EQ(h.task->armedDelayMs(), 15000);
  EXPECT_EQ(h.urls, (std::vector<std::string>{"sqlite:///tmp/x.db"}));
  EXPECT_EQ(h.wallTimes[0], 4102444800000);
  auto pub = h.takePublished();
  ASSERT_EQ(pub.size(), 1u);
  // Compares the start of the message only, as the stats that follow are not pinned here.
  EXPECT_EQ(pub[0].rfind("room.runtime {\"actions\":[{\"kind\":\"room_deleted\",\"roomKey\":\"A:R:main\"}],\"reason\":\"signal\",\"stats\":{", 0), 0u) << pub[0];

  // The timer fires only when its time has come; a result without actions publishes nothing.
  h.setNext(withDelay(-1));
  // The clock stood at 1000 when the timer was armed, so it is due at 16000: this step reaches
  // 15999 and runs nothing, the next one reaches 16000.
  h.advance(14999);
  ASSERT_TRUE(h.task->waitIdle());
  EXPECT_EQ(h.task->cycles(), 1);
  h.advance(1);
  ASSERT_TRUE(h.task->waitIdle());
  EXPECT_EQ(h.task->cycles(), 2);
  EXPECT_FALSE(h.task->armedDelayMs().has_value());
  EXPECT_TRUE(h.takePublished().empty());
}

TEST(RoomRuntimeTaskTest, TimerCyclesSayTimer) {
  TaskHarness h;
  h.setNext(withDelay(0, true));
  h.task->signal();
  ASSERT_TRUE(h.task->waitIdle());
  EXPECT_EQ(h.task->armedDelayMs(), 1);  // a delay of 0 re-runs after 1 ms
  // Set before the clock moves, since the due cycle may start as soon as it does. The -1 keeps
  // that second cycle from arming another timer.
  h.setNext(withDelay(-1, true));
  h.advance(1);
  ASSERT_TRUE(h.task->waitIdle());
  auto pub = h.takePublished();
  ASSERT_EQ(pub.size(), 2u);
  EXPECT_NE(pub[1].find("\"reason\":\"timer\""), std::string::npos);
}

TEST(RoomRuntimeTaskTest, WakeUpsDuringACycleCollapseIntoOneMoreCycle) {
  TaskHarness h;
  h.setNext(withDelay(-1));
  {
    std::lock_guard lock(h.mu);
    h.blocked = true;
  }
  h.task->signal();
  // The lock is taken anew on each pass, so the cycle can get `mu` to record its URL.
  while (true) {  // wait until the first cycle has begun
    std::lock_guard lock(h.mu);
    if (!h.urls.empty()) break;
  }
  // Ten signals during the first cycle leave a single pending wake-up, so the total is 2 and not
  // 11.
  for (int i = 0; i < 10; ++i) h.task->signal();
  {
    std::lock_guard lock(h.mu);
    h.blocked = false;
  }
  h.cv.notify_all();
  ASSERT_TRUE(h.task->waitIdle());
  EXPECT_EQ(h.task->cycles(), 2);
}

TEST(RoomRuntimeTaskTest, FailedAndThrowingCyclesAreReportedAndRetriedAfter250ms) {
  TaskHarness h;
  h.setNext(withDelay(-1));
  {
    std::lock_guard lock(h.mu);
    h.throwNext = true;
  }
  h.task->signal();
  ASSERT_TRUE(h.task->waitIdle());
  // A cycle that throws has no delay of its own, so the retry period applies. The retry returns
  // the prepared -1 and leaves the timer unarmed.
  EXPECT_EQ(h.task->armedDelayMs(), 250);
  auto pub = h.takePublished();
  ASSERT_EQ(pub.size(), 1u);
  EXPECT_EQ(pub[0],
            R"(daemon.logs {"fields":{"error":"boom","reason":"signal"},"level":"warn","message":"room runtime cycle failed","method":"room.runtime"})");
  h.advance(250);
  ASSERT_TRUE(h.task->waitIdle());
  EXPECT_EQ(h.task->cycles(), 2);
  EXPECT_FALSE(h.task->armedDelayMs().has_value());
}

TEST(RoomRuntimeTaskTest, APartlyFailedCyclePublishesItsWorkAndTheFailure) {
  TaskHarness h;
  h.setNext(withDelay(-1, true));
  {
    std::lock_guard lock(h.mu);
    h.failNext = Error("database URL is required for buffered region flush");
  }
  h.task->signal();
  ASSERT_TRUE(h.task->waitIdle());
  // The failure overrides the result's own delay of -1, which alone would arm nothing. The work is
  // published first, then the log entry about the failure.
  EXPECT_EQ(h.task->armedDelayMs(), 250);
  auto pub = h.takePublished();
  ASSERT_EQ(pub.size(), 2u);
  EXPECT_EQ(pub[0].rfind("room.runtime {\"actions\":[{\"kind\":\"room_deleted\"", 0), 0u);
  EXPECT_NE(pub[0].find("}],\"reason\":\"signal\",\"stats\":{"), std::string::npos) << pub[0];
  EXPECT_NE(pub[1].find("\"error\":\"database URL is required for buffered region flush\""), std::string::npos);
}

TEST(RoomRuntimeTaskTest, ArmedDelayRulesAndTheDayCap) {
  EXPECT_EQ(RoomRuntimeTask::armedDelayFor(CycleOutcome{withDelay(-5), {}}), std::nullopt);
  EXPECT_EQ(RoomRuntimeTask::armedDelayFor(CycleOutcome{withDelay(0), {}}), 1);
  EXPECT_EQ(RoomRuntimeTask::armedDelayFor(CycleOutcome{withDelay(42), {}}), 42);
  EXPECT_EQ(RoomRuntimeTask::armedDelayFor(CycleOutcome{withDelay(INT64_MAX), {}}), kMaxTimerMs);
  // A failure gives 250 even where the result asks for a shorter delay, here 5.
  EXPECT_EQ(RoomRuntimeTask::armedDelayFor(CycleOutcome{withDelay(5), std::unexpected(Error("x"))}), 250);
  // With a backplane attached the timer never sleeps past its poll period.
  EXPECT_EQ(RoomRuntimeTask::armedDelayFor(CycleOutcome{withDelay(15000), {}, 250}), 250);
  // The poll period arms the timer even when the result wants none; a shorter delay still wins, as
  // 40 does below.
  EXPECT_EQ(RoomRuntimeTask::armedDelayFor(CycleOutcome{withDelay(-1), {}, 250}), 250);
  EXPECT_EQ(RoomRuntimeTask::armedDelayFor(CycleOutcome{withDelay(40), {}, 250}), 40);
}

TEST(RoomRuntimeTaskTest, DatabaseUrlAndWakeRules) {
  struct Case {
    const char* params;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"null", ""},
      {"[1]", ""},
      {"not json", ""},
      {R"({"databaseUrl":5})", ""},
      {R"({"databaseUrl":"  "})", ""},
      {R"({"DatabaseURL":"x"})", ""},
      {R"({"databaseUrl":" a "})", "a"},
      {R"({"database\u0055rl":"b"})", "b"},
      {R"({"databaseUrl":"a","databaseUrl":"c"})", "c"},
      {R"({"\u0064atabaseUrl":"d"})", "d"},
      {R"({"Url":"x","tasks":[{"activeUsers":[]}],"databaseUrl":"e"})", "e"},
      {R"({"x":"\\","databaseUr\u006c":"f"})", "f"},
      {R"({"x":"\\u0064","y":"\\"})", ""},
      {R"({"databaseUrlx":"g"})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RoomRuntimeTask::requestDatabaseUrl(c.params), c.want) << c.params;

  for (auto name : {"roomJoin", "roomLeave", "roomReset", "roomStartBackplane", "roomStopBackplane",
                    "roomEnqueueRegionUpdate", "roomCatchUp", "roomMarkerSyncSnapshot"}) {
    EXPECT_TRUE(RoomRuntimeTask::wakesTask(name)) << name;
  }
  // The `room` prefix does not decide: several calls here have it and still start no cycle.
  for (auto name : {"roomPoll", "roomSnapshot", "roomDebugSnapshot", "roomListRepoRooms", "roomGetClientSession",
                    "applyRegionUpdate", "loadRoomView", "getDiffHunks"}) {
    EXPECT_FALSE(RoomRuntimeTask::wakesTask(name)) << name;
  }
}

TEST(RoomRuntimeTaskTest, OtherCallsChangeTheUrlWithoutWaking) {
  TaskHarness h;
  h.task->noteSuccessfulRpc("getDiffHunks", R"({"databaseUrl":"other"})");
  h.task->noteSuccessfulRpc("roomPoll", R"({"databaseUrl":"poll"})");
  ASSERT_TRUE(h.task->waitIdle());
  EXPECT_EQ(h.task->cycles(), 0);
  EXPECT_EQ(h.task->currentDatabaseUrl(), "poll");
}

// What the read of the request line noted is taken as it is: the params are read for
// the URL only when their members went unseen there (or nothing was noted).
TEST(RoomRuntimeTaskTest, ANotedUrlIsTakenWithoutReadingTheParamsAgain) {
  struct Case {
    std::optional<json::NotedMember> note;
    const char* want;
  } cases[] = {
      {json::NotedMember{true, " noted "}, "noted"},
      {json::NotedMember{true, "   "}, "postgres://start"},
      {json::NotedMember{true, std::nullopt}, "postgres://start"},
      {json::NotedMember{false, std::nullopt}, "scanned"},
      {std::nullopt, "scanned"},
  };
  // A new harness for each case, since a URL once taken stays with the task. A seen member that is
  // blank or without text keeps the start URL and does not fall back to the params.
  for (const auto& c : cases) {
    TaskHarness h;
    h.task->noteSuccessfulRpc("getDiffHunks", R"({"databaseUrl":"scanned"})", c.note ? &*c.note : nullptr);
    EXPECT_EQ(h.task->currentDatabaseUrl(), c.want);
  }
}

TEST(RoomRuntimeTaskTest, StopEndsTheLoopAndLaterSignalsRunNothing) {
  TaskHarness h;
  h.task->stop();
  h.task->signal();
  // Waiting for idle must succeed on a stopped task too, although the signal after the stop is
  // never served.
  ASSERT_TRUE(h.task->waitIdle());
  EXPECT_EQ(h.task->cycles(), 0);
}

}  // namespace
}  // namespace rerev::rooms

namespace rerev::rooms {
namespace {

// A cycle that waits for the test's word, or for its context to end, and says which.
struct WaitingCycle {
  std::mutex mu;
  std::condition_variable cv;
  bool began = false;
  bool release = false;
  bool sawCancel = false;
  bool ended = false;

  // The returned callback captures `this`, so the object must outlive the task; the tests declare
  // it first for that reason.
  RoomRuntimeTask::Cycle fn() {
    return [this](const Context& ctx, const std::string&, int64_t) -> CycleOutcome {
      std::unique_lock lock(mu);
      began = true;
      cv.notify_all();
      // The context has no waiter of its own: it is looked at whenever the test wakes us.
      while (!release && !ctx.done()) cv.wait_for(lock, std::chrono::milliseconds(5));
      // Taken as the wait ends, and before `ended` is set under the same lock, so whoever sees
      // `ended` can read it.
      sawCancel = ctx.done();
      ended = true;
      cv.notify_all();
      return CycleOutcome{withDelay(-1), {}};
    };
  }
  void waitBegan() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return began; });
  }
};

TEST(RoomRuntimeTaskFinish, ARunningCycleIsLetEndItsWorkBeforeTheLoopEnds) {
  WaitingCycle c;
  RoomRuntimeTask task(
      c.fn(), [](std::string_view, const json::RawJson&) {}, "");
  task.signal();
  c.waitBegan();
  // finish blocks while the cycle runs, so it gets its own thread and this one stays free to
  // release the cycle. The 60 s leave ample room before the deadline would cancel it.
  auto finished = std::async(std::launch::async,
                             [&] { return task.finish(std::chrono::steady_clock::now() + std::chrono::seconds(60)); });
  {
    std::lock_guard lock(c.mu);
    c.release = true;
  }
  c.cv.notify_all();
  EXPECT_TRUE(finished.get());
  EXPECT_FALSE(c.sawCancel) << "the cycle was let finish, not cancelled";
  EXPECT_EQ(task.cycles(), 1);
  task.signal();
  EXPECT_EQ(task.cycles(), 1) << "nothing runs after finish";
}

TEST(RoomRuntimeTaskFinish, ACycleStillRunningAtTheDeadlineIsCancelled) {
  WaitingCycle c;
  RoomRuntimeTask task(
      c.fn(), [](std::string_view, const json::RawJson&) {}, "");
  task.signal();
  c.waitBegan();
  // The deadline has passed by the time it is checked and `release` is never set, so cancellation
  // is the one way out of the cycle's loop.
  EXPECT_FALSE(task.finish(std::chrono::steady_clock::now()));
  std::unique_lock lock(c.mu);
  c.cv.wait(lock, [&] { return c.ended; });
  EXPECT_TRUE(c.sawCancel);
}

TEST(RoomRuntimeTaskFinish, ATaskThatNeverRanFinishesAtOnce) {
  RoomRuntimeTask task([](const Context&, const std::string&, int64_t) { return CycleOutcome{}; },
                       [](std::string_view, const json::RawJson&) {}, "");
  // With no cycle running there is nothing to wait for, so even a deadline of now gives true.
  EXPECT_TRUE(task.finish(std::chrono::steady_clock::now()));
  task.signal();
  EXPECT_EQ(task.cycles(), 0);
}

}  // namespace
}  // namespace rerev::rooms
