/*
 * Drives a RoomRuntime on a clock the tests control and checks the actions, counters and JSON it
 * answers. Calls such as join, leave and dispatch change or read the sessions at once and return
 * actions to be carried out, while clean-ups, pings and time-outs wait for a poll at or past their
 * deadline. The stats in a result hold counters that add up from call to call, and
 * nextWakeDelayMs, the time until the next poll has work. Later tests plug in a recording
 * backplane through a factory and compare the exact order of the calls it receives.
 */
#include "rooms/room_runtime.h"

#include <gtest/gtest.h>

#include <memory>

#include "common/record.h"
#include "rooms/fake_backplane.h"

namespace rerev::rooms {
namespace {

constexpr int64_t kT = 1'000'000;

class RoomRuntimeTest : public ::testing::Test {
 protected:
  // The clock lambda reads the member at each call, so a test moves time by assigning to now. That
  // member is declared before rt and is therefore initialised before the runtime can ask for the
  // time.
  explicit RoomRuntimeTest(RoomRuntimeConfig config = {}) : rt(config, [this] { return now; }) {}

  // A failed join is recorded as a test failure and answered with an empty result, so the caller
  // can go on without reading a value that isn't there. The default clean-up delay of 0 makes an
  // emptied room due at once, but only a poll deletes it.
  RoomRuntimeResult join(const std::string& client, const std::string& room, const std::string& transport,
                         int64_t at = kT, int64_t cleanupDelay = 0, const std::string& user = "") {
    JoinParams p;
    p.clientId = client;
    p.roomKey = room;
    p.transportId = transport;
    p.githubUsername = user;
    p.nowUnixMs = at;
    p.roomCleanupDelayMs = cleanupDelay;
    auto r = rt.join(p);
    EXPECT_TRUE(r.has_value());
    return r ? *r : RoomRuntimeResult{};
  }
  // An empty transport argument leaves the session's transport unchecked; a filled one must match
  // it or nothing is removed. The close flag decides whether the answer also asks for the
  // transport to be closed.
  RoomRuntimeResult leave(const std::string& client, const std::string& room, int64_t at = kT, int64_t delay = 0,
                          bool close = false, const std::string& reason = "", const std::string& transport = "") {
    LeaveParams p;
    p.clientId = client;
    p.roomKey = room;
    p.expectedTransportId = transport;
    p.reason = reason;
    p.nowUnixMs = at;
    p.roomCleanupDelayMs = delay;
    p.closeTransport = close;
    auto r = rt.leave(p);
    EXPECT_TRUE(r.has_value());
    return r ? *r : RoomRuntimeResult{};
  }
  // Flattens the actions to "kind:clientId" in their order. An unset list and an empty one both
  // give an empty vector, so tests that care about the difference look at the optional itself.
  // Room deletions carry no client, hence entries such as "room_deleted:".
  static std::vector<std::string> kinds(const RoomRuntimeResult& r) {
    std::vector<std::string> out;
    if (r.actions) {
      for (auto& a : *r.actions) out.push_back(a.kind + ":" + a.clientId);
    }
    return out;
  }
  // A missing snapshot fails the test and is then parsed as "{}", so later lookups work on a value
  // and not on an unset optional.
  json::Value snapshotOf(const RoomRuntimeResult& r) {
    EXPECT_TRUE(r.snapshot.has_value());
    auto v = json::parse(r.snapshot ? r.snapshot->text : "{}");
    return v ? *v : json::Value();
  }

  // Must stay above rt: members are initialised in declaration order, and the runtime's clock
  // reads this one.
  int64_t now = kT;
  RoomRuntime rt;
};

TEST_F(RoomRuntimeTest, FirstJoinAnswersAnEmptyListAndLaterJoinsNotifyTheOthersInOrder) {
  auto first = join("d", "A:R:main", "t-d");
  // A new session with nobody to notify still sets the list, to an empty one. A refresh join,
  // tested further down, leaves it unset.
  ASSERT_TRUE(first.actions.has_value());
  EXPECT_TRUE(first.actions->empty());
  EXPECT_TRUE(first.joined);
  join("b", "A:R:main", "t-b");
  auto r = join("c", "A:R:main", "t-c", kT, 0, "carol");
  // Members joined as d, b, c, but the notices go out in client id order, and the joining client
  // gets none. The clients list inside the payload is sorted too and does include the newcomer.
  EXPECT_EQ(kinds(r), (std::vector<std::string>{"deliver:b", "deliver:d"}));
  const auto& p = (*r.actions)[0].payload;
  EXPECT_EQ(p["type"], "room_update");
  EXPECT_EQ(p["event"], "joined");
  EXPECT_EQ(p["clientId"], "c");
  EXPECT_EQ(p["githubUsername"], "carol");
  EXPECT_EQ(p["timestamp"], kT);
  EXPECT_EQ(p["clients"], json::Value({"b", "c", "d"}));
  EXPECT_EQ((*r.actions)[0].transportId, "t-b");
  EXPECT_EQ((*r.actions)[0].roomKey, "A:R:main");
  EXPECT_EQ(r.stats.activeSessionCount, 3);
  EXPECT_EQ(r.stats.activeRoomCount, 1);
  auto text = json::toText(r);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"joined\":true"), std::string::npos);
  // A join must not print the flag that belongs to a leave; an unset flag is left out of the text
  // and not written as false.
  EXPECT_EQ(text->find("\"left\""), std::string::npos);
}

TEST_F(RoomRuntimeTest, JoinChecksItsIdsWithoutTrimming) {
  JoinParams p;
  auto r = rt.join(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "clientId is required");
  p.clientId = "c";
  r = rt.join(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "roomKey is required");
  // Only an empty id is refused. One space counts as an id, so the runtime keeps keys exactly as
  // given.
  p.clientId = " ";
  p.roomKey = " ";
  EXPECT_TRUE(rt.join(p).has_value());
}

// Joining again with the same client, room and transport is a refresh. It moves the last activity
// to kT + 10 but keeps the connection time and the first user name, and it notifies nobody.
TEST_F(RoomRuntimeTest, RefreshJoinOnlyMovesActivityAndCancelsCleanups) {
  JoinParams p;
  p.clientId = "c";
  p.roomKey = "A:R:main";
  p.transportId = "t1";
  p.githubUsername = "first";
  p.nowUnixMs = kT;
  ASSERT_TRUE(rt.join(p));
  DisconnectCleanupParams dc;
  dc.clientId = "c";
  dc.delayMs = 5000;
  dc.nowUnixMs = kT;
  // Leaves a clean-up pending for kT + 5000. The refresh below has to cancel it, or the client
  // that came back would be dropped when it fired.
  rt.scheduleDisconnectCleanup(dc);
  p.githubUsername = "second";
  p.nowUnixMs = kT + 10;
  auto r = rt.join(p);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->actions.has_value());
  EXPECT_TRUE(r->joined);
  EXPECT_EQ(r->stats.disconnectCleanupCancelled, 1);
  EXPECT_EQ(r->stats.pendingDisconnectCleanupTasks, 0);
  auto s = rt.getClientSession("c", "A:R:main");
  EXPECT_EQ(s["githubUsername"], "first");
  EXPECT_EQ(s["lastActivityUnixMs"], kT + 10);
  EXPECT_EQ(s["connectedAtUnixMs"], kT);
}

TEST_F(RoomRuntimeTest, JoinOverANewTransportClosesTheOldOneBetweenLeftAndJoinedNotices) {
  join("a", "A:R:main", "ta");
  join("c", "A:R:main", "t1");
  auto r = join("c", "A:R:main", "t2");
  // The order matters to whoever carries the actions out: a hears that c left, the old transport
  // t1 is closed, and then a hears that c joined. The close names t1, since the session already
  // belongs to t2 by then.
  EXPECT_EQ(kinds(r), (std::vector<std::string>{"deliver:a", "close_transport:c", "deliver:a"}));
  EXPECT_EQ((*r.actions)[0].payload["event"], "left");
  EXPECT_EQ((*r.actions)[1].transportId, "t1");
  EXPECT_EQ((*r.actions)[1].reason, "client_closed");
  EXPECT_EQ((*r.actions)[2].payload["event"], "joined");
  // With an empty room key the lookup finds the client's session without the caller knowing its
  // room.
  EXPECT_EQ(rt.getClientSession("c", "")["transportId"], "t2");
}

TEST_F(RoomRuntimeTest, ReplacingTheSoleMemberCountsOneRoomCleanupScheduledAndCancelled) {
  join("c", "A:R:main", "t1");
  auto r = join("c", "A:R:main", "t2");
  EXPECT_EQ(kinds(r), (std::vector<std::string>{"close_transport:c"}));
  // Removing the old session empties the room for a moment, which schedules its clean-up; adding
  // the new session cancels that. Both counters therefore read 1 while nothing is left pending,
  // and the room survives.
  EXPECT_EQ(r.stats.roomCleanupScheduled, 1);
  EXPECT_EQ(r.stats.roomCleanupCancelled, 1);
  EXPECT_EQ(r.stats.pendingRoomCleanupTasks, 0);
}

TEST_F(RoomRuntimeTest, LeaveCases) {
  join("a", "A:R:main", "ta");
  join("b", "A:R:main", "tb", kT, 0, "bob");
  // The close flag is off, so the only action is the notice to a. Its clients list is the
  // membership after the removal.
  auto r = leave("b", "A:R:main", kT, 0, false);
  EXPECT_EQ(kinds(r), (std::vector<std::string>{"deliver:a"}));
  EXPECT_EQ((*r.actions)[0].payload["event"], "left");
  EXPECT_EQ((*r.actions)[0].payload["githubUsername"], "bob");
  EXPECT_EQ((*r.actions)[0].payload["clients"], json::Value({"a"}));
  EXPECT_TRUE(r.left);

  // Leaving is idempotent: a client without a session still gets left = true, with no action list
  // and no error.
  auto unknown = leave("zz", "");
  EXPECT_FALSE(unknown.actions.has_value());
  EXPECT_TRUE(unknown.left);

  // The expected transport is not the one in use, so the session stays. This keeps a late leave
  // for an old connection from removing a client that has since reconnected.
  auto wrongTransport = leave("a", "", kT, 0, true, "", "other");
  EXPECT_FALSE(wrongTransport.actions.has_value());
  EXPECT_EQ(wrongTransport.stats.activeSessionCount, 1);

  // Nobody remains to be notified, so closing the transport is the only action. An empty reason
  // and room key are left out of its JSON.
  auto last = leave("a", "", kT, 0, true, "");
  EXPECT_EQ(kinds(last), (std::vector<std::string>{"close_transport:a"}));
  EXPECT_TRUE((*last.actions)[0].reason.empty());
  EXPECT_TRUE((*last.actions)[0].roomKey.empty());
  EXPECT_EQ(last.stats.pendingRoomCleanupTasks, 1);
  auto text = json::toText(*last.actions);
  EXPECT_EQ(*text, R"([{"kind":"close_transport","clientId":"a","transportId":"ta"}])");

  // The leave gave a delay of 0, so the room was already due at kT, yet it stayed pending until
  // this poll.
  auto poll = rt.poll(kT);
  EXPECT_EQ(kinds(poll), (std::vector<std::string>{"room_deleted:"}));
  EXPECT_EQ((*poll.actions)[0].roomKey, "A:R:main");
  EXPECT_EQ(poll.stats.activeRoomCount, 0);

  auto err = rt.leave(LeaveParams{});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "clientId is required");
}

TEST_F(RoomRuntimeTest, NegativeRoomCleanupDelayKeepsTheEmptyRoom) {
  join("a", "A:R:main", "ta");
  // A delay of 0 would be due at once, while a negative one schedules no clean-up at all. The room
  // stays in the snapshot with no clients, but the repo listing passes over it.
  auto r = leave("a", "A:R:main", kT, -1);
  EXPECT_EQ(r.stats.activeRoomCount, 1);
  EXPECT_EQ(r.stats.pendingRoomCleanupTasks, 0);
  EXPECT_EQ(snapshotOf(rt.snapshot())["rooms"]["A:R:main"]["clientIds"], json::Value::array());
  EXPECT_TRUE(rt.listRepoRooms("A", "R").empty());
}

TEST_F(RoomRuntimeTest, TouchFamily) {
  join("c", "A:R:main", "t1");
  join("c", "A:R:dev", "t2");
  now = kT + 20000;
  // A time of 0 makes the runtime use its own clock, which is why the ping carries kT + 20000.
  // Both sessions were idle for 20 s, past the 15 s limit, so each gets a ping.
  auto ping = rt.poll(0);
  EXPECT_EQ(kinds(ping), (std::vector<std::string>{"send_ping:c", "send_ping:c"}));
  EXPECT_EQ((*ping.actions)[0].payload, (json::Value{{"type", "ping"}, {"timestamp", kT + 20000}}));

  // An empty room key touches the client's sessions in both rooms; the dev session proves it
  // below. The two record calls after it name main only.
  auto t = rt.touch("c", "", kT + 21000);
  EXPECT_FALSE(t.actions.has_value());
  rt.recordMessage("c", "A:R:main", kT + 21000);
  rt.recordPing("c", "A:R:main", kT + 21000);
  auto main = rt.getClientSession("c", "A:R:main");
  EXPECT_EQ(main["lastActivityUnixMs"], kT + 21000);
  EXPECT_EQ(main["messageCount"], 1);
  EXPECT_EQ(main["pingCount"], 2);  // the server ping and the client ping
  EXPECT_EQ(rt.getClientSession("c", "A:R:dev")["lastActivityUnixMs"], kT + 21000);

  // Still awaiting the pong on both: the next wake is the time-out.
  EXPECT_EQ(rt.poll(kT + 21000).stats.nextWakeDelayMs, 120000 - 1000);
  rt.recordPong("c", "A:R:main", kT + 22000);
  // main: max(activity + 15 s, ping + 15 s) = kT + 37000; dev keeps waiting for its pong.
  EXPECT_EQ(rt.poll(kT + 22000).stats.nextWakeDelayMs, 15000);
  // An empty client id touches nothing, but the answer still carries current stats.
  auto r = rt.touch("", "", 0);
  EXPECT_EQ(r.stats.activeSessionCount, 2);
}

// The deliveries of one dispatch hold one copy of its payload between them, however
// many members the room has, and the dispatcher's value stays its own.
TEST_F(RoomRuntimeTest, TheDeliveriesOfADispatchShareOneCopyOfItsPayload) {
  for (const char* c : {"a", "b", "c", "d"}) join(c, "A:R:main", std::string("t") + c);
  DispatchParams d{"A:R:main", "a", json::Value{{"type", "x"}, {"list", {1, 2}}}};
  auto r = rt.dispatch(d);
  ASSERT_EQ(kinds(r), (std::vector<std::string>{"deliver:b", "deliver:c", "deliver:d"}));
  // Changing the caller's value after the dispatch must not show in the deliveries already handed
  // out.
  d.payload.value["type"] = "changed";
  for (const auto& a : *r.actions) {
    EXPECT_TRUE(a.payload.sharedWith((*r.actions)[0].payload)) << a.clientId;
    EXPECT_EQ(a.payload, (json::Value{{"type", "x"}, {"list", {1, 2}}})) << a.clientId;
  }
  auto again = rt.dispatch(DispatchParams{"A:R:main", "a", json::Value{{"type", "x"}, {"list", {1, 2}}}});
  EXPECT_FALSE((*again.actions)[0].payload.sharedWith((*r.actions)[0].payload)) << "each dispatch has its own";
}

TEST_F(RoomRuntimeTest, DispatchCases) {
  // A room that doesn't exist leaves the action list unset and is not an error.
  EXPECT_FALSE(rt.dispatch(DispatchParams{"nope", "", json::Value{{"type", "x"}}}).actions.has_value());
  join("a", "A:R:main", "ta");
  join("b", "A:R:main", "tb");
  // The second field names the sender, which is left out of the deliveries. The dispatch with an
  // empty sender below reaches both members.
  auto r = rt.dispatch(DispatchParams{"A:R:main", "a", json::Value{{"type", "x"}, {"n", 1.5}}});
  EXPECT_EQ(kinds(r), (std::vector<std::string>{"deliver:b"}));
  EXPECT_EQ((*r.actions)[0].payload["n"], 1.5);
  auto bare = rt.dispatch(DispatchParams{"A:R:main", "", json::Value::object()});
  EXPECT_EQ(kinds(bare), (std::vector<std::string>{"deliver:a", "deliver:b"}));
  // An empty object payload is dropped from the action's text, so no payload key appears.
  EXPECT_EQ(json::toText((*bare.actions)[0]).value(), R"({"kind":"deliver","clientId":"a","transportId":"ta","roomKey":"A:R:main"})");
}

TEST_F(RoomRuntimeTest, PingThenTimeOutClosesAndDeletesTheRoomInOnePoll) {
  join("a", "A:R:main", "ta");
  join("b", "A:R:main", "tb");
  // The idle limit is inclusive: at 14999 ms nothing is sent, at 15000 ms both are pinged.
  EXPECT_EQ(rt.poll(kT + 14999).actions->size(), 0u);
  auto pinged = rt.poll(kT + 15000);
  EXPECT_EQ(kinds(pinged), (std::vector<std::string>{"send_ping:a", "send_ping:b"}));
  EXPECT_EQ(rt.poll(kT + 16000).actions->size(), 0u);  // no second ping while one is unanswered
  rt.recordPong("b", "A:R:main", kT + 16000);
  rt.touch("a", "", kT + 16000);  // activity does not end the wait for the pong
  // The wait runs from the ping at kT + 15000, so it ends at kT + 135000. a never answered and is
  // closed, after b has been told. b answered at kT + 16000 and has been idle since, so the same
  // poll pings it again.
  auto timedOut = rt.poll(kT + 15000 + 120000);
  EXPECT_EQ(kinds(timedOut), (std::vector<std::string>{"deliver:b", "close_transport:a", "send_ping:b"}));
  EXPECT_EQ((*timedOut.actions)[1].reason, "timeout");
  // The second ping to b went out at kT + 135000 and its 120000 ms end here. Closing b empties the
  // room, whose clean-up is due at once and runs later in the same poll.
  auto gone = rt.poll(kT + 15000 + 240000);
  EXPECT_EQ(kinds(gone), (std::vector<std::string>{"close_transport:b", "room_deleted:"}));
}

TEST_F(RoomRuntimeTest, NextWakeDelayRules) {
  // With no session and no task there is nothing to wake for, which is reported as -1 and not as
  // 0, since 0 means poll now.
  EXPECT_EQ(rt.snapshot().stats.nextWakeDelayMs, -1);
  join("a", "A:R:main", "ta", kT);
  EXPECT_EQ(rt.touch("a", "", kT).stats.nextWakeDelayMs, 15000);
  EXPECT_EQ(rt.touch("a", "", kT + 5000).stats.nextWakeDelayMs, 15000);
  // Due at kT + 5100, before the idle ping at kT + 20000, so the nearer deadline gives the delay
  // of 100. Such a task can be set for a room nobody has joined.
  RoomCleanupParams rc{"X:Y:z", 100, kT + 5000};
  EXPECT_EQ(rt.scheduleRoomCleanup(rc).stats.nextWakeDelayMs, 100);
  // The deadline passed 900 ms ago and is reported as 0, not as a negative number. A touch only
  // reads the deadline; running the task is left to poll.
  EXPECT_EQ(rt.touch("a", "", kT + 6000).stats.nextWakeDelayMs, 0);  // passed
}

TEST(RoomRuntimeConfigTest, PingsOffLeaveSessionsOutOfTheWakeDelay) {
  RoomRuntimeConfig c;
  c.serverPingEnabled = false;
  int64_t now = kT;
  RoomRuntime rt(c, [&] { return now; });
  JoinParams p{"a", "A:R:main", "ta"};
  ASSERT_TRUE(rt.join(p));
  // Far beyond both the idle limit and the time-out, yet the session is neither pinged nor closed:
  // a time-out needs an unanswered ping, and none is sent.
  auto r = rt.poll(kT + 10'000'000);
  EXPECT_TRUE(r.actions->empty());
  EXPECT_EQ(r.stats.nextWakeDelayMs, -1);
}

TEST(RoomRuntimeConfigTest, ZeroTimeOutTimesOutAtTheFirstPollAfterThePing) {
  RoomRuntimeConfig c;
  c.connectionTimeoutMs = 0;
  int64_t now = kT;
  RoomRuntime rt(c, [&] { return now; });
  ASSERT_TRUE(rt.join(JoinParams{"a", "A:R:main", "ta", "", {}, "", kT}));
  // The poll that sends a ping doesn't also time it out, even with a limit of 0. It reports a wake
  // delay of 0, and the second poll at the same instant closes the session and deletes the room.
  auto ping = rt.poll(kT + 15000);
  ASSERT_EQ(ping.actions->size(), 1u);
  EXPECT_EQ(ping.stats.nextWakeDelayMs, 0);
  auto closed = rt.poll(kT + 15000);
  ASSERT_EQ(closed.actions->size(), 2u);
  EXPECT_EQ((*closed.actions)[0].kind, "close_transport");
  EXPECT_EQ((*closed.actions)[1].kind, "room_deleted");
}

TEST(RoomRuntimeConfigTest, HugeTimesAndSettingsSaturate) {
  RoomRuntimeConfig c;
  c.idlePingAfterMs = INT64_MAX;
  c.connectionTimeoutMs = INT64_MIN;
  int64_t now = kT;
  RoomRuntime rt(c, [&] { return now; });
  // Joined 5 ms before the largest instant, so adding the idle limit would overflow int64_t, which
  // is undefined behaviour for a signed type. The session has been idle for only 5 ms, far less
  // than the limit, so no ping goes out.
  ASSERT_TRUE(rt.join(JoinParams{"a", "A:R:main", "ta", "", {}, "", INT64_MAX - 5}));
  auto r = rt.poll(INT64_MAX);
  EXPECT_TRUE(r.actions->empty());
  EXPECT_EQ(r.stats.nextWakeDelayMs, 0);  // idle + huge saturates at the largest instant, which is now
  auto far = rt.scheduleRoomCleanup(RoomCleanupParams{"r", INT64_MAX, INT64_MAX - 1});
  EXPECT_GE(far.stats.nextWakeDelayMs, 0);
  // A huge delay never lands in the past.
  RoomRuntime fresh(RoomRuntimeConfig{}, [&] { return now; });
  // kT + INT64_MAX is capped at INT64_MAX, which leaves INT64_MAX - kT to wait. A sum that wrapped
  // round would be negative, and the polls below would delete the room right away.
  auto sched = fresh.scheduleRoomCleanup(RoomCleanupParams{"r", INT64_MAX, kT});
  EXPECT_EQ(sched.stats.nextWakeDelayMs, INT64_MAX - kT);
  EXPECT_TRUE(fresh.poll(kT + 1).actions->empty());
  EXPECT_EQ(fresh.poll(kT + 1).stats.pendingRoomCleanupTasks, 1);
}

TEST(RoomRuntimeConfigTest, EnvironmentReadersTakeWhatTheyCanReadAndSaturate) {
  std::map<std::string, std::string> env;
  // Captures env by reference, so each new set of variables assigned in the loop below is seen by
  // the same lookup.
  EnvLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  // With no variable set, these are the defaults that unreadable text falls back to in the cases
  // below.
  auto d = loadRoomRuntimeConfig(lookup);
  EXPECT_TRUE(d.serverPingEnabled);
  EXPECT_EQ(d.serverPingIntervalMs, 15000);
  EXPECT_EQ(d.idlePingAfterMs, 15000);
  EXPECT_EQ(d.connectionTimeoutMs, 120000);
  EXPECT_EQ(d.backplanePollIntervalMs, 250);
  struct Case {
    std::string ping, interval, idle, timeout, poll;
    bool wantPing;
    int64_t wantInterval, wantIdle, wantTimeout, wantPoll;
  };
  // Blanks, case and a leading plus are accepted, and seconds become milliseconds: "-3" gives
  // -3000. Text that isn't a whole number, or doesn't fit in 64 bits, keeps the default, as "1.5"
  // and the row of nines do. 9223372036854775807 does fit, so it is read and its product with 1000
  // is capped. The poll interval is already in milliseconds and is taken as it is.
  const Case cases[] = {
      {" OFF ", " 0 ", "-3", "abc", "0", false, 0, -3000, 120000, 0},
      {"yes", "+2", "", "99999999999999999999", "-7", true, 2000, 15000, 120000, -7},
      {"maybe", "9223372036854775807", "-9223372036854775808", "1.5", "12", true, INT64_MAX, INT64_MIN, 120000, 12},
      {"0", "1", "1", "1", "x", false, 1000, 1000, 1000, 250},
  };
  for (const auto& c : cases) {
    env = {{"ZENK_SERVER_PING_ENABLED", c.ping},
           {"ZENK_SERVER_PING_INTERVAL_SECONDS", c.interval},
           {"ZENK_IDLE_PING_AFTER_SECONDS", c.idle},
           {"ZENK_CONNECTION_TIMEOUT_SECONDS", c.timeout},
           {"ZENK_ROOM_BACKPLANE_POLL_INTERVAL_MS", c.poll}};
    auto got = loadRoomRuntimeConfig(lookup);
    EXPECT_EQ(got.serverPingEnabled, c.wantPing) << c.ping;
    EXPECT_EQ(got.serverPingIntervalMs, c.wantInterval) << c.interval;
    EXPECT_EQ(got.idlePingAfterMs, c.wantIdle) << c.idle;
    EXPECT_EQ(got.connectionTimeoutMs, c.wantTimeout) << c.timeout;
    EXPECT_EQ(got.backplanePollIntervalMs, c.wantPoll) << c.poll;
  }
}

TEST_F(RoomRuntimeTest, DisconnectCleanupCases) {
  join("c", "A:R:main", "t1");
  DisconnectCleanupParams p;
  p.clientId = "c";
  p.reason = "gone";
  p.nowUnixMs = kT;
  auto first = rt.scheduleDisconnectCleanup(p);
  EXPECT_EQ(first.stats.disconnectCleanupScheduled, 1);
  EXPECT_EQ(first.stats.nextWakeDelayMs, 0);
  auto again = rt.scheduleDisconnectCleanup(p);  // delay 0 keeps the first
  EXPECT_EQ(again.stats.disconnectCleanupScheduled, 1);
  EXPECT_EQ(again.stats.disconnectCleanupCancelled, 0);
  // A positive delay replaces the pending task, where the repeat with delay 0 left it alone. That
  // counts as one cancelled and a second one scheduled, and moves the deadline to kT + 5000.
  p.delayMs = 5000;
  auto replaced = rt.scheduleDisconnectCleanup(p);
  EXPECT_EQ(replaced.stats.disconnectCleanupScheduled, 2);
  EXPECT_EQ(replaced.stats.disconnectCleanupCancelled, 1);
  EXPECT_TRUE(rt.poll(kT + 4999).actions->empty());
  // The removal leaves the room empty and due at once, so one poll both closes the transport and
  // deletes the room.
  auto fired = rt.poll(kT + 5000);
  EXPECT_EQ(kinds(fired), (std::vector<std::string>{"close_transport:c", "room_deleted:"}));
  EXPECT_EQ((*fired.actions)[0].reason, "gone");
  EXPECT_EQ(fired.stats.disconnectCleanupCancelled, 1);  // firing counts nothing

  // Scheduled with no session: fires on the session that exists by then.
  DisconnectCleanupParams later;
  later.clientId = "x";
  later.delayMs = 100;
  later.nowUnixMs = kT;
  rt.scheduleDisconnectCleanup(later);
  // Unlike the replacement join further down, this first join doesn't cancel the waiting clean-up,
  // so the new session is removed at kT + 100.
  join("x", "A:R:dev", "tx");
  auto f = rt.poll(kT + 100);
  EXPECT_EQ(kinds(f), (std::vector<std::string>{"close_transport:x", "room_deleted:"}));

  // Expecting a transport the client no longer uses removes nothing.
  join("y", "A:R:dev", "old");
  DisconnectCleanupParams exp;
  exp.clientId = "y";
  exp.expectedTransportId = "old";
  exp.delayMs = 10;
  exp.nowUnixMs = kT;
  rt.scheduleDisconnectCleanup(exp);
  join("y", "A:R:dev", "new");  // a replacement join cancels the key's clean-up
  exp.delayMs = 10;
  rt.scheduleDisconnectCleanup(exp);  // no session over "old": stored with an empty room key
  // The task is due but expects "old" while y now uses "new", so the session stays and the action
  // list is set but empty.
  auto none = rt.poll(kT + 10);
  EXPECT_TRUE(none.actions->empty());
  EXPECT_EQ(none.stats.activeSessionCount, 1);

  // An empty client id cancels nothing, and scheduling without one stores nothing; neither is an
  // error.
  auto cancelled = rt.cancelDisconnectCleanup("");
  EXPECT_FALSE(cancelled.actions.has_value());
  EXPECT_TRUE(rt.scheduleDisconnectCleanup(DisconnectCleanupParams{}).stats.pendingDisconnectCleanupTasks == 0);
}

TEST_F(RoomRuntimeTest, CancelDisconnectCleanupRemovesEveryRoomOfTheClient) {
  join("c", "A:R:main", "t1");
  join("c", "A:R:dev", "t2");
  DisconnectCleanupParams p{"c", "t1", "", 1000, 0, kT};
  // The expected transport picks which of the client's sessions the task is for. t1 and t2 are in
  // different rooms, so the second call adds a task and doesn't replace the first, and the cancel
  // then counts 2.
  rt.scheduleDisconnectCleanup(p);
  p.expectedTransportId = "t2";
  rt.scheduleDisconnectCleanup(p);
  auto r = rt.cancelDisconnectCleanup("c");
  EXPECT_EQ(r.stats.disconnectCleanupCancelled, 2);
  EXPECT_EQ(r.stats.pendingDisconnectCleanupTasks, 0);
}

TEST_F(RoomRuntimeTest, DueCleanupsFireInDeadlineThenKeyOrder) {
  for (auto c : {"c2", "c1", "c3"}) join(c, std::string("room-") + c, "t");
  // The -1 keeps the emptied rooms, so the first poll shows closes only and the rooms are still
  // there for the second half. c3 is due at kT + 5 and goes first; c1 and c2 share kT + 10 and go
  // by key, though c2 was scheduled first.
  rt.scheduleDisconnectCleanup(DisconnectCleanupParams{"c2", "", "", 10, -1, kT});
  rt.scheduleDisconnectCleanup(DisconnectCleanupParams{"c1", "", "", 10, -1, kT});
  rt.scheduleDisconnectCleanup(DisconnectCleanupParams{"c3", "", "", 5, -1, kT});
  auto r = rt.poll(kT + 10);
  EXPECT_EQ(kinds(r), (std::vector<std::string>{"close_transport:c3", "close_transport:c1", "close_transport:c2"}));
  // All three are due at kT + 1, so the room key alone decides the order, whatever order they were
  // scheduled in.
  rt.scheduleRoomCleanup(RoomCleanupParams{"room-c2", 1, kT});
  rt.scheduleRoomCleanup(RoomCleanupParams{"room-c1", 1, kT});
  rt.scheduleRoomCleanup(RoomCleanupParams{"room-c3", 1, kT});
  auto d = rt.poll(kT + 10);
  ASSERT_EQ(d.actions->size(), 3u);
  EXPECT_EQ((*d.actions)[0].roomKey, "room-c1");
  EXPECT_EQ((*d.actions)[1].roomKey, "room-c2");
  EXPECT_EQ((*d.actions)[2].roomKey, "room-c3");
}

TEST_F(RoomRuntimeTest, RoomCleanupOfARoomWithMembersIsDroppedAndCallbackRunsForDeletedRooms) {
  std::vector<std::string> removed;
  rt.setOnRoomRemoved([&](const std::string& key) { removed.push_back(key); });
  join("a", "A:R:main", "ta");
  // Scheduling is accepted and counted even though the room has a member. Membership is checked
  // when the task comes due, and the poll then drops it without an action or a callback.
  auto kept = rt.scheduleRoomCleanup(RoomCleanupParams{"A:R:main", 0, kT});
  EXPECT_EQ(kept.stats.roomCleanupScheduled, 1);
  EXPECT_TRUE(rt.poll(kT).actions->empty());
  EXPECT_EQ(rt.snapshot().stats.activeRoomCount, 1);
  auto again = rt.scheduleRoomCleanup(RoomCleanupParams{"A:R:main", 0, kT});
  // Replaces the task pending from the line before, which counts as one cancellation. Cancelling
  // the new task brings the running total to 2.
  auto replaced = rt.scheduleRoomCleanup(RoomCleanupParams{"A:R:main", 7, kT});
  EXPECT_EQ(replaced.stats.roomCleanupCancelled, 1);
  EXPECT_EQ(rt.cancelRoomCleanup("A:R:main").stats.roomCleanupCancelled, 2);
  leave("a", "A:R:main", kT, 0);
  rt.poll(kT);
  // Just one entry: the task dropped while a was a member didn't call back, and the deletion after
  // the leave did.
  EXPECT_EQ(removed, (std::vector<std::string>{"A:R:main"}));
  (void)again;
}

TEST_F(RoomRuntimeTest, SnapshotAndReset) {
  auto empty = snapshotOf(rt.snapshot());
  // The dump of a parsed object lists its keys in alphabetical order, which isn't the order of the
  // raw text checked below.
  EXPECT_EQ(empty.dump(), R"({"clientAuthStates":{},"clientGithubUsers":{},"clientRooms":{},"connectionMetrics":{},"rooms":{},"sessions":{}})");
  JoinParams p{"c", "A:R:main", "t1", "carol", json::Value{{"token", "x"}}, "/w", kT};
  ASSERT_TRUE(rt.join(p));
  join("c", "A:R:dev", "t2");
  join("d", "A:R:dev", "t3");
  auto r = rt.snapshot();
  EXPECT_FALSE(r.actions.has_value());
  // The raw text starts with rooms, so its key order is part of the format; comparing parsed
  // values alone would not notice a change.
  EXPECT_EQ(r.snapshot->text.find("{\"rooms\":"), 0u);
  auto s = snapshotOf(r);
  EXPECT_EQ(s["clientRooms"]["c"], "A:R:dev");  // the smallest room key stands for the client
  EXPECT_EQ(s["rooms"]["A:R:dev"]["clientIds"], json::Value({"c", "d"}));
  // The snapshot leaves out values that were not set, such as a user name or the time of a ping
  // not yet sent.
  EXPECT_FALSE(s["sessions"]["d"].contains("githubUsername"));
  EXPECT_FALSE(s["connectionMetrics"]["d"].contains("lastPingUnixMs"));
  EXPECT_EQ(rt.debugSnapshot().snapshot->text, r.snapshot->text);

  auto reset = rt.reset();
  // A reset answers with a snapshot equal to that of a new runtime. It returns no actions, so the
  // transports of the dropped sessions aren't closed through it.
  EXPECT_EQ(snapshotOf(reset).dump(), empty.dump());
  EXPECT_FALSE(reset.actions.has_value());
  EXPECT_EQ(reset.stats.activeRoomCount, 0);
  EXPECT_EQ(reset.stats.roomCleanupScheduled, 0);
}

TEST_F(RoomRuntimeTest, GetClientSessionShapes) {
  EXPECT_EQ(rt.getClientSession("nobody", "").dump(), "{}");
  EXPECT_EQ(rt.getClientSession("", "").dump(), "{}");
  join("c", "A:R:main", "t1");
  auto s = rt.getClientSession("c", "");
  // A single session has a fixed shape: unset fields are present as null or 0 here, while the
  // snapshot omits them. An unknown client, or a known one in the wrong room, gives an empty
  // object.
  EXPECT_EQ(s.size(), 11u);
  EXPECT_TRUE(s["authContext"].is_null());
  EXPECT_EQ(s["lastPingUnixMs"], 0);
  EXPECT_EQ(rt.getClientSession("c", "A:R:other").dump(), "{}");
}

TEST(RoomRuntimeBackplaneTest, ListRepoRoomsMergesTheBackplaneAndStartStopPlumbing) {
  int64_t now = kT;
  auto fake = std::make_shared<testing::RecordingBackplane>();
  fake->remoteRooms = {{"A:R:main", 3}, {"A:R:dev", 1}};
  std::vector<std::string> made;
  RoomRuntimeConfig config;
  config.backplanePollIntervalMs = 0;
  // The factory has three answers: an empty address gives a null backplane, which means disabled;
  // "bad" gives an error; anything else gives the shared fake. Each call is noted in made, so the
  // test can tell when no new backplane was built.
  RoomRuntime rt(config, [&] { return now; },
                 [&](const std::string& id, const std::string& url,
                     const std::string& prefix) -> Result<std::shared_ptr<RoomBackplane>> {
                   made.push_back(id + "|" + url + "|" + prefix);
                   if (url.empty()) return std::shared_ptr<RoomBackplane>();
                   if (url == "bad") return fail("bad url");
                   return std::static_pointer_cast<RoomBackplane>(fake);
                 });
  for (auto c : {"a", "b"}) ASSERT_TRUE(rt.join(JoinParams{c, "A:R:main", "t", "", {}, "", kT}));
  // A:Rx starts with the same characters as A:R. The listing for repo R below must not pick it up,
  // so matching has to include the separator.
  ASSERT_TRUE(rt.join(JoinParams{"x", "A:Rx:main", "t", "", {}, "", kT}));

  auto off = rt.startBackplane("i1", "", "");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(off->instanceId, "i1");
  auto bad = rt.startBackplane("i1", "bad", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "bad url");
  // The factory succeeds here but starting the backplane fails, and that error has to reach the
  // caller as well.
  fake->startError = "subscribe failed";
  ASSERT_FALSE(rt.startBackplane("i1", "redis://x", ""));
  fake->startError.clear();

  auto on = rt.startBackplane("i1", "redis://x", "p");
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->enabled);
  // Rooms joined before the start are announced once it succeeds, in key order, with their local
  // counts. The exact list also shows that the failed attempts announced nothing.
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"count A:R:main 2", "refresh A:R:main", "count A:Rx:main 1",
                                                   "refresh A:Rx:main"}));
  auto second = rt.startBackplane("i2", "redis://y", "");
  EXPECT_TRUE(second->enabled);
  EXPECT_EQ(second->instanceId, "i2");
  // Four factory calls: the empty address, the bad one, the failed start and the good start. The
  // second start adds none, so the running backplane is kept and only the instance id in the
  // answer changes.
  EXPECT_EQ(made.size(), 4u);

  // dev is known only from the backplane. main has 2 local clients and 3 reported, and the answer
  // is 3, not their sum.
  auto rooms = rt.listRepoRooms("A", "R");
  ASSERT_EQ(rooms.size(), 2u);
  EXPECT_EQ(rooms[0].roomKey, "A:R:dev");
  EXPECT_EQ(rooms[0].clientCount, 1);
  EXPECT_EQ(rooms[1].roomKey, "A:R:main");
  EXPECT_EQ(rooms[1].clientCount, 3);

  // A poll period of 0 gives 1 ms while nothing else is due; a reset keeps the backplane.
  RoomRuntimeConfig quiet;
  EXPECT_EQ(rt.reset().stats.nextWakeDelayMs, 1);

  // Events from other daemons are delivered at the next poll and not published again.
  ASSERT_TRUE(rt.join(JoinParams{"a", "A:R:main", "t", "", {}, "", kT}));
  fake->calls.clear();
  fake->queue.push_back(BackplaneDispatchEvent{"A:R:main", "", json::Value{{"type", "remote"}}});
  // A queued event makes the wake delay 0 at once, even when the touch itself finds no client.
  EXPECT_EQ(rt.touch("zz", "", kT).stats.nextWakeDelayMs, 0);
  auto polled = rt.poll(kT);
  ASSERT_EQ(polled.actions->size(), 1u);
  EXPECT_EQ((*polled.actions)[0].payload["type"], "remote");
  // Publishing a received event again would send it back to the other daemons, so delivering it
  // must leave the backplane uncalled.
  EXPECT_TRUE(fake->calls.empty());

  rt.dispatch(DispatchParams{"A:R:main", "a", json::Value{{"type", "x"}}});
  // Neither a blank room key nor a payload without a type is published, so the list below holds
  // only the first dispatch.
  rt.dispatch(DispatchParams{" ", "a", json::Value{{"type", "x"}}});
  rt.dispatch(DispatchParams{"A:R:main", "a", json::Value::object()});
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"publish A:R:main a x"}));

  auto stopped = rt.stopBackplane();
  EXPECT_FALSE(stopped.enabled);
  EXPECT_EQ(fake->stops, 1);
  // Stopping twice is harmless: the second call reports disabled and doesn't reach the fake, so
  // the count stays at 1. The local session outlives the backplane.
  EXPECT_FALSE(rt.stopBackplane().enabled);
  EXPECT_EQ(fake->stops, 1);
  EXPECT_EQ(rt.snapshot().stats.activeSessionCount, 1);
  (void)quiet;
}

TEST(RoomRuntimeBackplaneTest, SyncsOnJoinLeaveTouchButNotOnRefreshOrReplacement) {
  int64_t now = kT;
  auto fake = std::make_shared<testing::RecordingBackplane>();
  RoomRuntime rt(RoomRuntimeConfig{}, [&] { return now; },
                 [&](const std::string&, const std::string&, const std::string&) -> Result<std::shared_ptr<RoomBackplane>> {
                   return std::static_pointer_cast<RoomBackplane>(fake);
                 });
  ASSERT_TRUE(rt.startBackplane("i", "redis://x", ""));
  ASSERT_TRUE(rt.join(JoinParams{"a", "A:R:main", "t1", "", {}, "", kT}));
  // The notice is published even though no local member is there to receive it. The member count
  // and the refresh follow it.
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"publish A:R:main a room_update", "count A:R:main 1",
                                                   "refresh A:R:main"}));
  fake->calls.clear();
  ASSERT_TRUE(rt.join(JoinParams{"a", "A:R:main", "t1", "", {}, "", kT}));
  EXPECT_TRUE(fake->calls.empty());
  ASSERT_TRUE(rt.join(JoinParams{"a", "A:R:main", "t2", "", {}, "", kT}));
  // Replacing a transport publishes a left and a joined notice but no count, as membership ends
  // where it began. The left notice names no sender, hence the two spaces.
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"publish A:R:main  room_update", "publish A:R:main a room_update"}));
  fake->calls.clear();
  rt.recordPong("a", "", kT);
  // A pong keeps the room's entry fresh: it sends the count and the refresh again, with no notice
  // to publish.
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"count A:R:main 1", "refresh A:R:main"}));
  fake->calls.clear();
  // The -1 keeps the empty room in this runtime, yet the backplane is told to release it. The
  // release follows from the last member leaving, not from the room being deleted.
  ASSERT_TRUE(rt.leave(LeaveParams{"a", "", "", "", kT, -1, false}));
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"publish A:R:main  room_update", "count A:R:main 0",
                                                   "release A:R:main"}));
}

TEST(RoomRuntimeBackplaneTest, WithoutABackplaneBuiltInAUrlFailsClearly) {
  // No factory is passed, so this runtime has no way to build a backplane. A blank address still
  // succeeds as disabled, while a real one must fail and not quietly run without it.
  RoomRuntime rt(RoomRuntimeConfig{}, [] { return kT; });
  auto blank = rt.startBackplane("i", "  ", "");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->enabled);
  auto url = rt.startBackplane("i", "redis://127.0.0.1:6379", "");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().text(), "redis backplane is not available in this daemon build");
}

}  // namespace
}  // namespace rerev::rooms
