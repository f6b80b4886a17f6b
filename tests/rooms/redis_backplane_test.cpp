// The Redis backplane against a real redis-server on 127.0.0.1.
#include "rooms/redis_backplane.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/random_id.h"
#include "common/text.h"
#include "support/free_port.h"
#include "support/harness.h"
#include "support/pg_server.h"
#include "support/poll.h"
#include "support/redis_server.h"

namespace rerev::rooms {
namespace {

using namespace std::chrono_literals;

TEST(RedisUrl, Forms) {
  auto plain = parseRedisUrl("redis://127.0.0.1:6380/2");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->host, "127.0.0.1");
  EXPECT_EQ(plain->port, "6380");
  EXPECT_EQ(plain->db, 2);
  auto defaults = parseRedisUrl("redis://");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->address(), "localhost:6379");
  auto login = parseRedisUrl("redis://user:p%40ss@cache:7000");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->user, "user");
  EXPECT_EQ(login->password, "p@ss");
  auto passwordOnly = parseRedisUrl("redis://:secret@cache");
  ASSERT_TRUE(passwordOnly);
  EXPECT_EQ(passwordOnly->user, "");
  EXPECT_EQ(passwordOnly->password, "secret");
  auto unixSocket = parseRedisUrl("unix:///run/redis.sock?db=3&password=pw");
  ASSERT_TRUE(unixSocket);
  EXPECT_EQ(unixSocket->unixSocket, "/run/redis.sock");
  EXPECT_EQ(unixSocket->db, 3);
  EXPECT_EQ(unixSocket->password, "pw");
}

TEST(RedisUrl, RefusalsNeverShowThePassword) {
  for (const char* url : {"rediss://u:hunter2@h:6379", "http://u:hunter2@h", "redis://u:hunter2@h:port",
                          "redis://u:hunter2@h/notadb", "hunter2"}) {
    auto ep = parseRedisUrl(url);
    ASSERT_FALSE(ep) << url;
    EXPECT_EQ(ep.error().text().find("hunter2"), std::string::npos) << ep.error().text();
  }
  EXPECT_EQ(parseRedisUrl("rediss://h").error().text(), "rediss (TLS) URLs are not supported by this daemon");
  // Refusals read the scheme and the database path as a URL parser does.
  const std::pair<const char*, const char*> refusals[] = {
      {"localhost:6379", "invalid Redis URL: the scheme \"localhost\" is not redis, rediss or unix"},
      {"nonsense", "invalid Redis URL: it has no scheme"},
      {"HTTP://h", "invalid Redis URL: the scheme \"http\" is not redis, rediss or unix"},
      {":6379", "invalid Redis URL \":6379\": it has no scheme"},
      {"redis://h/1/2", "invalid Redis URL: the path \"/1/2\" names more than a database number"},
      {"redis://h/x", "invalid Redis URL: the database \"x\" is not a number"},
      {"127.0.0.1:6379", "invalid Redis URL \"127.0.0.1:6379\": it has no scheme, and its first path segment holds a ':'"},
      {"redis://localhost:abc", "invalid Redis URL \"redis://localhost:abc\": invalid port \":abc\" after the host"},
      {"redis://u:hunter2@h:port", "invalid Redis URL \"redis://u:xxxxx@h:port\": invalid port \":port\" after the host"},
      {"redis://[::1", "invalid Redis URL \"redis://[::1\": the host's '[' is not closed by ']'"},
      {"redis://[::1]x", "invalid Redis URL \"redis://[::1]x\": invalid port \"x\" after the host"},
      {"redis://h/%zz", "invalid Redis URL \"redis://h/%zz\": bad percent escape \"%zz\""},
      {"redis://u:%4@h", "invalid Redis URL \"redis://u:xxxxx@h\": bad percent escape in the password"},
      {"redis://u:%zzpw@h", "invalid Redis URL \"redis://u:xxxxx@h\": bad percent escape in the password"},
      {"redis://h:0x?password=p1&password=p2",
       "invalid Redis URL \"redis://h:0x?password=xxxxx&password=xxxxx\": invalid port \":0x\" after the host"},
      {"redis://h:0x?xpassword=1&password=p3",
       "invalid Redis URL \"redis://h:0x?xpassword=1&password=xxxxx\": invalid port \":0x\" after the host"},
      {"redis://u:p4@h/%zz?password=p5",
       "invalid Redis URL \"redis://u:xxxxx@h/%zz?password=xxxxx\": bad percent escape \"%zz\""},
      {"redis://a b", "invalid Redis URL \"redis://a b\": the host name holds the character \" \""},
      {"redis://a\x01" "b", "invalid Redis URL \"redis://a\\x01b\": it holds a control character"},
      {"redis://u{:p@h", "invalid Redis URL \"redis://u{:xxxxx@h\": invalid characters in the user name or password"},
      {"unix://", "invalid Redis URL: the unix socket path is empty"},
      {"unix://host", "invalid Redis URL: the unix socket path is empty"},
  };
  for (const auto& [url, text] : refusals) {
    auto ep = parseRedisUrl(url);
    ASSERT_FALSE(ep) << url;
    EXPECT_EQ(ep.error().text(), text) << url;
  }
  // What a URL parser accepts: a bare port text, a fragment, an opaque form, an IPv6
  // literal and a socket path behind a host name.
  struct Accepted {
    const char* url;
    std::string address;
  };
  const Accepted accepted[] = {
      {"redis://h:", "h:6379"},
      {"redis://h:7000#frag", "h:7000"},
      {"redis:opaque", "localhost:6379"},
      {"redis://[::1]:7001", "::1:7001"},
      {"redis://127.0.0.1:99999", "127.0.0.1:99999"},  // refused by the connect, not here
      {"unix://host/run/r.sock", "/run/r.sock"},
  };
  for (const auto& a : accepted) {
    auto ep = parseRedisUrl(a.url);
    ASSERT_TRUE(ep) << a.url << ": " << ep.error().text();
    EXPECT_EQ(ep->address(), a.address) << a.url;
  }
  auto slashes = parseRedisUrl("redis://h//3/");
  ASSERT_TRUE(slashes) << slashes.error().text();
  EXPECT_EQ(slashes->db, 3);
  EXPECT_EQ(redactRedisUrl("redis://u:hunter2@h:1/0"), "redis://u:xxxxx@h:1/0");
  EXPECT_EQ(redactRedisUrl("unix:///s?password=hunter2&db=1"), "unix:///s?password=xxxxx&db=1");
  EXPECT_EQ(redactRedisUrl("redis://u:a@h?password=b&xpassword=1&password=c"),
            "redis://u:xxxxx@h?password=xxxxx&xpassword=1&password=xxxxx");
}

TEST(RedisBackplaneFactory, BlankUrlGivesNoBackplane) {
  auto made = redisBackplaneFactory()("i", "  ", "");
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, nullptr);
  auto bad = redisBackplaneFactory()("i", "redis://u:hunter2@h:0x", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().find("hunter2"), std::string::npos);
}

// Each test works under a prefix of its own.
std::string freshPrefix() { return "t-" + newUuid(); }

struct Pair {
  testing::RedisServer& server;
  std::string prefix = freshPrefix();
  RedisEndpoint ep = *parseRedisUrl(server.url());
  RoomRuntimeCluster a{"daemon-a", ep, prefix};
  RoomRuntimeCluster b{"daemon-b", ep, prefix};

  std::string cli(const std::vector<std::string>& args) {
    auto out = server.cli(args);
    EXPECT_TRUE(out) << out.error().text();
    return out ? trimSpace(*out) : "";
  }
};

// Waits until `cluster` has queued something.
bool awaitPending(RoomRuntimeCluster& cluster) {
  return testing::pollUntil([&] { return cluster.hasPendingDispatches(); });
}

TEST(RedisBackplane, PresenceCountsPerDaemon) {
  REREV_REDIS_SERVER(server);
  Pair t{server};
  const std::string key = t.prefix + ":presence:A:R:main";
  ASSERT_TRUE(t.a.upsertRoomCount("A:R:main", 2));
  ASSERT_TRUE(t.b.upsertRoomCount("A:R:main", 1));
  EXPECT_EQ(t.cli({"HGET", key, "daemon-a"}), "2");
  EXPECT_EQ(t.cli({"HGET", key, "daemon-b"}), "1");
  ASSERT_TRUE(t.a.upsertRoomCount("A:R:main", 0));
  EXPECT_EQ(t.cli({"HEXISTS", key, "daemon-a"}), "0");
  ASSERT_TRUE(t.a.upsertRoomCount("  ", 3));  // a blank room key writes nothing
  EXPECT_EQ(t.cli({"EXISTS", t.prefix + ":presence:  "}), "0");
}

TEST(RedisBackplane, OwnerLeaseIsTakenRefreshedAndReleasedOnlyByItsHolder) {
  REREV_REDIS_SERVER(server);
  Pair t{server};
  const std::string key = t.prefix + ":owner:A:R:main";
  ASSERT_TRUE(t.a.refreshOwnerLease("A:R:main"));
  EXPECT_EQ(t.cli({"GET", key}), "daemon-a");
  EXPECT_GE(std::stoi(t.cli({"TTL", key})), 29);

  ASSERT_TRUE(t.b.refreshOwnerLease("A:R:main"));  // held by a: left alone
  EXPECT_EQ(t.cli({"GET", key}), "daemon-a");
  t.cli({"EXPIRE", key, "5"});
  ASSERT_TRUE(t.b.refreshOwnerLease("A:R:main"));
  EXPECT_LE(std::stoi(t.cli({"TTL", key})), 5);
  ASSERT_TRUE(t.a.refreshOwnerLease("A:R:main"));  // its own: back to 30 s
  EXPECT_GE(std::stoi(t.cli({"TTL", key})), 29);

  ASSERT_TRUE(t.b.releaseOwnerLease("A:R:main"));
  EXPECT_EQ(t.cli({"GET", key}), "daemon-a");
  ASSERT_TRUE(t.a.releaseOwnerLease("A:R:main"));
  EXPECT_EQ(t.cli({"EXISTS", key}), "0");
  ASSERT_TRUE(t.a.releaseOwnerLease("A:R:main"));  // no key: no error

  RoomRuntimeCluster anonymous("  ", t.ep, t.prefix);
  ASSERT_TRUE(anonymous.refreshOwnerLease("A:R:main"));
  EXPECT_EQ(t.cli({"EXISTS", key}), "0");
  ASSERT_TRUE(anonymous.upsertRoomCount("A:R:main", 4));
  EXPECT_EQ(t.cli({"HGET", t.prefix + ":presence:A:R:main", ""}), "4");
}

TEST(RedisBackplane, RepositoryListingSumsDaemonsAndMatchesNamesLiterally) {
  REREV_REDIS_SERVER(server);
  Pair t{server};
  const std::string p = t.prefix + ":presence:";
  t.cli({"HSET", p + "A:R:main", "x", "2", "y", "1x", "z", " 3 "});
  t.cli({"HSET", p + "A:R:dev", "x", "0"});
  t.cli({"HSET", p + "A:Rx:main", "x", "5"});
  t.cli({"HSET", p + "AB:R:main", "x", "7"});
  t.cli({"HSET", p + "A*:R:star", "x", "1"});
  for (int i = 0; i < 150; ++i) t.cli({"HSET", p + "A:R:room" + std::to_string(i), "x", "1"});

  std::set<std::pair<std::string, int64_t>> got;
  for (const auto& info : t.a.listRepoRooms(" A ", "R")) got.insert({info.roomKey, info.clientCount});
  EXPECT_EQ(got.size(), 151u);
  EXPECT_TRUE(got.count({"A:R:main", 5}));
  EXPECT_FALSE(got.count({"A:R:dev", 0}));

  auto star = t.a.listRepoRooms("A*", "R");
  ASSERT_EQ(star.size(), 1u);  // "A*" is a name, not a pattern
  EXPECT_EQ(star[0].roomKey, "A*:R:star");
  EXPECT_TRUE(t.a.listRepoRooms("", "R").empty());
}

TEST(RedisBackplane, DispatchesCrossDaemonsButNeverEchoToTheirSender) {
  REREV_REDIS_SERVER(server);
  Pair t{server};
  std::atomic<int> wakes{0};
  t.b.setOnQueued([&] { ++wakes; });
  ASSERT_TRUE(t.a.start());
  ASSERT_TRUE(t.b.start());

  ASSERT_TRUE(t.a.publishDispatch("A:R:main", "client-1", json::Value{{"type", "ping"}, {"n", 1}}));
  ASSERT_TRUE(awaitPending(t.b));
  auto events = t.b.drainDispatches();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].roomKey, "A:R:main");
  EXPECT_EQ(events[0].excludeClientId, "client-1");
  EXPECT_EQ(events[0].payload, (json::Value{{"type", "ping"}, {"n", 1}}));
  // The subscriber's thread wakes its owner just after the event is queued, so the event
  // can be seen a moment before the wake-up has run.
  EXPECT_TRUE(testing::pollUntil([&] { return wakes.load() >= 1; }));
  EXPECT_FALSE(t.b.hasPendingDispatches());

  // Nothing for a blank room, undecodable or foreign-shaped messages, or the sender.
  ASSERT_TRUE(t.a.publishDispatch(" ", "", json::Value{{"type", "x"}}));
  t.cli({"PUBLISH", t.prefix + ":dispatch", "not json"});
  t.cli({"PUBLISH", t.prefix + ":dispatch", R"({"originInstanceId":"other","roomKey":"  "})"});
  // A payload that is not an object, or a room key that is not text, does not decode.
  for (const char* shape : {R"({"originInstanceId":"other","roomKey":"A:R:main","payload":"text"})",
                            R"({"originInstanceId":"other","roomKey":"A:R:main","payload":[1]})",
                            R"({"originInstanceId":"other","roomKey":"A:R:main","payload":5})",
                            R"({"originInstanceId":"other","roomKey":7,"payload":{"type":"x"}})"}) {
    t.cli({"PUBLISH", t.prefix + ":dispatch", shape});
  }
  ASSERT_TRUE(t.b.publishDispatch("A:R:main", "", json::Value::object()));
  ASSERT_TRUE(awaitPending(t.a));
  auto fromB = t.a.drainDispatches();
  ASSERT_EQ(fromB.size(), 1u);
  EXPECT_TRUE(fromB[0].payload.is_null());  // an empty payload is not sent
  // A channel delivers in order: once a last dispatch each way has arrived alone,
  // nothing sent before it was queued.
  ASSERT_TRUE(t.a.publishDispatch("A:R:main", "", json::Value{{"type", "last"}}));
  ASSERT_TRUE(t.b.publishDispatch("A:R:main", "", json::Value{{"type", "last"}}));
  for (RoomRuntimeCluster* cluster : {&t.a, &t.b}) {
    ASSERT_TRUE(awaitPending(*cluster));
    auto last = cluster->drainDispatches();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].payload, (json::Value{{"type", "last"}}));
  }
  EXPECT_FALSE(t.a.hasPendingDispatches());
  EXPECT_FALSE(t.b.hasPendingDispatches());
  t.a.stop();
  t.b.stop();
}

TEST(RedisBackplane, TheQueueKeepsTheNewestTenThousand) {
  REREV_REDIS_SERVER(server);
  Pair t{server};
  std::atomic<int> queued{0};
  t.b.setOnQueued([&] { ++queued; });
  ASSERT_TRUE(t.b.start());
  const int n = static_cast<int>(kMaxPendingDispatches) + 5;
  for (int i = 0; i < n; ++i) ASSERT_TRUE(t.a.publishDispatch("A:R:main", "", json::Value{{"i", i}}));
  ASSERT_TRUE(testing::pollUntil([&] { return queued.load() >= n; }, 30s));
  ASSERT_EQ(queued.load(), n);
  auto events = t.b.drainDispatches();
  ASSERT_EQ(events.size(), kMaxPendingDispatches);
  EXPECT_EQ(events.front().payload["i"], 5);
  EXPECT_EQ(events.back().payload["i"], n - 1);
}

TEST(RedisBackplane, SubscriberSurvivesAServerRestart) {
  ::signal(SIGPIPE, SIG_IGN);
  REREV_REDIS_SERVER(server);
  Pair t{server};
  ASSERT_TRUE(t.b.start());
  server.kill();
  EXPECT_FALSE(t.a.publishDispatch("A:R:main", "", json::Value{{"type", "lost"}}));
  ASSERT_TRUE(server.restart());
  ASSERT_TRUE(testing::pollUntil([&] { return t.b.subscriptions() >= 2; }));
  ASSERT_TRUE(t.a.publishDispatch("A:R:main", "", json::Value{{"type", "back"}}));
  ASSERT_TRUE(awaitPending(t.b));
  EXPECT_EQ(t.b.drainDispatches()[0].payload["type"], "back");
}

// The restart closes the publisher's command connection while it is idle; the next
// command finds it closed before writing and goes out on a new connection, so the
// first dispatch after the restart is not lost.
TEST(RedisBackplane, TheFirstDispatchAfterAServerRestartIsNotLost) {
  ::signal(SIGPIPE, SIG_IGN);
  REREV_REDIS_SERVER(server);
  Pair t{server};
  ASSERT_TRUE(t.b.start());
  ASSERT_TRUE(t.a.publishDispatch("A:R:main", "", json::Value{{"type", "before"}}));
  ASSERT_TRUE(awaitPending(t.b));
  (void)t.b.drainDispatches();
  server.kill();
  ASSERT_TRUE(server.restart());
  ASSERT_TRUE(testing::pollUntil([&] { return t.b.subscriptions() >= 2; }, 60s));
  for (const char* type : {"first", "second"}) {
    auto st = t.a.publishDispatch("A:R:main", "", json::Value{{"type", type}});
    EXPECT_TRUE(st) << type << ": " << st.error().text();
  }
  std::vector<std::string> got;
  EXPECT_TRUE(testing::pollUntil(
      [&] {
        for (const auto& e : t.b.drainDispatches()) got.push_back(e.payload.value("type", ""));
        return got.size() >= 2;
      },
      60s));
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
}

TEST(RedisBackplane, UnreachableServerFailsTheStartWithinItsTimeOut) {
  const int port = testing::freePort();
  RoomRuntimeCluster c("i", *parseRedisUrl("redis://u:hunter2@127.0.0.1:" + std::to_string(port)), "");
  EXPECT_EQ(c.prefix(), "zenk:room");
  const auto began = std::chrono::steady_clock::now();
  auto st = c.start();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().find("hunter2"), std::string::npos) << st.error().text();
  EXPECT_FALSE(c.publishDispatch("A:R:main", "", json::Value{{"type", "x"}}));
  EXPECT_TRUE(c.listRepoRooms("A", "R").empty());
}

// ---- two daemons on one server ----

json::Value join(testing::Daemon& d, const std::string& client) {
  auto a = d.call(client, "roomJoin",
                  json::Value{{"clientId", client}, {"roomKey", "A:R:main"}, {"transportId", "t-" + client},
                              {"nowUnixMs", 4102444800000}});
  EXPECT_TRUE(a);
  return a ? *a : json::Value();
}

// Waits for a room.runtime notification with an action that `wanted` accepts, and
// answers the notification's payload ({actions, reason, stats}).
std::optional<json::Value> awaitRuntimeAction(testing::Daemon& d,
                                              const std::function<bool(const json::Value& action)>& wanted) {
  const auto guard = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    for (const auto& n : d.notifications()) {
      if (n.value("method", "") != "events.publish" || n["params"]["topic"] != "room.runtime") continue;
      for (const auto& a : n["params"]["payload"]["actions"]) {
        if (wanted(a)) return n["params"]["payload"];
      }
    }
    if (std::chrono::steady_clock::now() > guard) return std::nullopt;
    auto line = d.readJson(200ms);
    if (line && line->contains("method")) d.notifications().push_back(*line);
  }
}

// Waits for a room.runtime notification delivering a payload of `type` to `client`.
std::optional<json::Value> awaitDeliveryNotice(testing::Daemon& d, const std::string& client,
                                               const std::string& type) {
  return awaitRuntimeAction(d, [&](const json::Value& a) {
    return a["kind"] == "deliver" && a.value("clientId", "") == client && a.contains("payload") &&
           a["payload"].value("type", "") == type;
  });
}

bool awaitDelivery(testing::Daemon& d, const std::string& client, const std::string& type) {
  return awaitDeliveryNotice(d, client, type).has_value();
}

// Subscribes a daemon to room.runtime and starts its backplane as `instanceId`.
void subscribeAndStartBackplane(testing::Daemon& d, const std::string& instanceId, const std::string& url,
                                const std::string& prefix) {
  ASSERT_TRUE(d.call(1, "events.subscribe", json::Value{{"topics", {"room.runtime"}}}));
  auto start = d.call(2, "roomStartBackplane",
                      json::Value{{"instanceId", instanceId}, {"redisUrl", url}, {"channelPrefix", prefix}});
  ASSERT_TRUE(start);
  EXPECT_EQ((*start)["result"]["enabled"], true) << start->dump();
}

// Daemon a ("da") with alice and daemon b ("db") with bob in one room, over one backplane.
void joinOverTheBackplane(testing::Daemon& a, testing::Daemon& b, const std::string& url, const std::string& prefix) {
  subscribeAndStartBackplane(a, "da", url, prefix);
  subscribeAndStartBackplane(b, "db", url, prefix);
  join(a, "alice");
  join(b, "bob");
}

TEST(RedisBackplaneDaemons, RoomsSpanDaemons) {
  REREV_REDIS_SERVER(server);
  const std::string prefix = freshPrefix();
  testing::Daemon a, b;
  joinOverTheBackplane(a, b, server.url(), prefix);
  auto presence = server.cli({"HGETALL", prefix + ":presence:A:R:main"});
  ASSERT_TRUE(presence);
  EXPECT_NE(presence->find("da"), std::string::npos);
  EXPECT_NE(presence->find("db"), std::string::npos);

  auto listed = a.call(3, "roomListRepoRooms", json::Value{{"authorTag", "A"}, {"repoName", "R"}});
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["result"]["rooms"][0]["clientCount"], 2) << listed->dump();

  a.call(4, "roomDispatch", json::Value{{"roomKey", "A:R:main"}, {"payload", {{"type", "hello_from_a"}}}});
  EXPECT_TRUE(awaitDelivery(b, "bob", "hello_from_a"));
  b.call(4, "roomDispatch", json::Value{{"roomKey", "A:R:main"}, {"payload", {{"type", "hello_from_b"}}}});
  EXPECT_TRUE(awaitDelivery(a, "alice", "hello_from_b"));

  auto stop = a.call(5, "roomStopBackplane");
  ASSERT_TRUE(stop);
  EXPECT_EQ((*stop)["result"]["enabled"], false);
}

// Another daemon's dispatch waits in the queue for the next timed poll: no call of this
// daemon woke its task after it arrived, so the cycle that delivers it is a "timer" cycle,
// due within the backplane's poll period although the idle session needs no poll for years.
TEST(RedisBackplaneDaemons, AnotherDaemonsDispatchIsDeliveredByTheTimedPoll) {
  REREV_REDIS_SERVER(server);
  const std::string prefix = freshPrefix();
  testing::Daemon a, b;
  joinOverTheBackplane(a, b, server.url(), prefix);
  // b's last woken cycle is seen to end: it deletes a room emptied by b's last call.
  ASSERT_TRUE(b.call(3, "roomJoin", json::Value{{"clientId", "carol"}, {"roomKey", "A:R:gone"}, {"transportId", "tc"}}));
  ASSERT_TRUE(b.call(4, "roomLeave", json::Value{{"clientId", "carol"}, {"roomKey", "A:R:gone"}}));
  auto deleted = awaitRuntimeAction(b, [](const json::Value& act) {
    return act["kind"] == "room_deleted" && act.value("roomKey", "") == "A:R:gone";
  });
  ASSERT_TRUE(deleted);
  EXPECT_EQ((*deleted)["reason"], "signal") << deleted->dump();

  ASSERT_TRUE(a.call(3, "roomDispatch", json::Value{{"roomKey", "A:R:main"}, {"payload", {{"type", "from_a"}}}}));
  auto delivered = awaitDeliveryNotice(b, "bob", "from_a");
  ASSERT_TRUE(delivered);
  EXPECT_EQ((*delivered)["reason"], "timer") << delivered->dump();
}

// Two daemons share a room; Redis restarts on its port between two of a's dispatches
// and bob, on b, gets both.
TEST(RedisBackplaneDaemons, TheFirstDispatchAfterAServerRestartReachesTheOtherDaemon) {
  REREV_REDIS_SERVER(server);
  const std::string prefix = freshPrefix();
  testing::Daemon a, b;
  joinOverTheBackplane(a, b, server.url(), prefix);
  ASSERT_TRUE(a.call(3, "roomDispatch", json::Value{{"roomKey", "A:R:main"}, {"payload", {{"type", "before"}}}}));
  ASSERT_TRUE(awaitDelivery(b, "bob", "before"));
  server.kill();
  ASSERT_TRUE(server.restart());
  // Both daemons' subscribers are back on the channel.
  ASSERT_TRUE(testing::pollUntil(
      [&] {
        auto n = server.cli({"PUBSUB", "NUMSUB", prefix + ":dispatch"});
        return n && n->find("\n2") != std::string::npos;
      },
      60s));
  ASSERT_TRUE(a.call(4, "roomDispatch", json::Value{{"roomKey", "A:R:main"}, {"payload", {{"type", "first"}}}}));
  ASSERT_TRUE(a.call(5, "roomDispatch", json::Value{{"roomKey", "A:R:main"}, {"payload", {{"type", "second"}}}}));
  EXPECT_TRUE(awaitDelivery(b, "bob", "second"));
  EXPECT_TRUE(awaitDelivery(b, "bob", "first"));
}

TEST(RedisBackplaneDaemons, AServerClosingItsConnectionsNeverKillsTheDaemon) {
  REREV_REDIS_SERVER(server);
  testing::Daemon d;
  auto start = d.call(1, "roomStartBackplane", json::Value{{"instanceId", "solo"}, {"redisUrl", server.url()},
                                                          {"channelPrefix", freshPrefix()}});
  ASSERT_TRUE(start);
  join(d, "alice");
  // Whether the server found connections to kill does not matter: none may be left.
  (void)server.cli({"CLIENT", "KILL", "TYPE", "normal"});
  (void)server.cli({"CLIENT", "KILL", "TYPE", "pubsub"});
  join(d, "bob");  // writes presence on a connection the server closed
  auto health = d.call(2, "daemon.health");
  ASSERT_TRUE(health);
  EXPECT_TRUE(health->contains("result"));
  auto bad = d.call(3, "roomStartBackplane", json::Value{{"instanceId", "x"}, {"redisUrl", "rediss://u:hunter2@h"}});
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->contains("result"));  // a backplane is already attached
}

// A URL that does not parse is quoted in the answer with every password masked.
TEST(RedisBackplaneDaemons, UrlsThatDoNotParseAreQuotedWithoutPasswords) {
  testing::Daemon d;
  const std::pair<const char*, const char*> cases[] = {
      {"redis://u:s3cret1@h:0x", "invalid Redis URL \"redis://u:xxxxx@h:0x\": invalid port \":0x\" after the host"},
      {"redis://h:0x?password=s3cret1&db=1&password=s3cret2",
       "invalid Redis URL \"redis://h:0x?password=xxxxx&db=1&password=xxxxx\": invalid port \":0x\" after the host"},
      {"redis://h:0x?xpassword=1&password=s3cret1",
       "invalid Redis URL \"redis://h:0x?xpassword=1&password=xxxxx\": invalid port \":0x\" after the host"},
      {"redis://u:s3cret1@h/%zz?password=s3cret2",
       "invalid Redis URL \"redis://u:xxxxx@h/%zz?password=xxxxx\": bad percent escape \"%zz\""},
      {"redis://u:%zzs3cret1@h", "invalid Redis URL \"redis://u:xxxxx@h\": bad percent escape in the password"},
  };
  int id = 1;
  for (const auto& [url, error] : cases) {
    auto start = d.call(id++, "roomStartBackplane", json::Value{{"instanceId", "i"}, {"redisUrl", url}});
    ASSERT_TRUE(start) << url;
    EXPECT_EQ(testing::errorData(*start), error) << url;
    EXPECT_EQ(start->dump().find("s3cret"), std::string::npos) << start->dump();
  }
}

TEST(RedisBackplaneDaemons, ALoginTheServerRefusesFailsTheStartInTheServersWords) {
  REREV_REDIS_SERVER(server);
  const std::string user = "u" + newUuid().substr(0, 8);
  ASSERT_TRUE(server.cli({"ACL", "SETUSER", user, "on", ">right-pw", "~*", "&*", "+@all"}));
  const std::string hostPort = server.url().substr(std::string("redis://").size());
  testing::Daemon d;
  struct Case {
    std::string url;
    std::string error;  // empty: the backplane starts
  };
  const Case cases[] = {
      {"redis://" + user + ":wrong-pw@" + hostPort, "WRONGPASS invalid username-password pair or user is disabled."},
      {"redis://" + user + ":right-pw@" + hostPort + "/99999", "ERR DB index is out of range"},
      {"redis://" + user + ":right-pw@" + hostPort, ""},
      {"redis://" + user + ":right-pw@" + hostPort + "/-1", ""},  // selects nothing: database 0
  };
  int id = 1;
  for (const auto& c : cases) {
    auto start = d.call(id++, "roomStartBackplane",
                        json::Value{{"instanceId", "i"}, {"redisUrl", c.url}, {"channelPrefix", freshPrefix()}});
    ASSERT_TRUE(start);
    if (c.error.empty()) {
      EXPECT_EQ((*start)["result"]["enabled"], true) << start->dump();
      d.call(id++, "roomStopBackplane");
    } else {
      EXPECT_EQ(testing::errorData(*start), c.error) << c.url;
      EXPECT_EQ(start->dump().find("pw"), std::string::npos) << start->dump();
    }
  }
  (void)server.cli({"ACL", "DELUSER", user});
}

}  // namespace
}  // namespace rerev::rooms
