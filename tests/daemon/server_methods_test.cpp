// The daemon's own methods, topics and log events, and name resolution, through the
// real binary.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "support/harness.h"

namespace rerev::testing {
namespace {

// The tests send requests to a running daemon and compare its answers with the notifications it
// publishes around them. A Daemon's call returns the answer and collects the notifications that
// came with it; callLogged empties that collection first, so what it finds afterwards belongs to
// one call. Nothing is published without a subscription, so the log tests subscribe before
// anything else. topics() builds the params for that, and also the expected result, since the
// answer has the same shape. Where the order of event and answer matters, lines are written and
// read singly.
json::Value topics(std::initializer_list<const char*> names) {
  json::Value list = json::Value::array();
  for (auto n : names) list.push_back(n);
  return json::Value{{"topics", list}};
}

TEST(HealthProbes, AnswerForTheirNamespace) {
  Daemon d;
  for (std::string ns : {"tasks", "zenk", "semantic", "ci"}) {
    // The params are an array, which handlers with a parameter record refuse. The probes answer
    // all the same, so they do not decode their params.
    auto a = d.call(ns, ns + ".health", json::Value::array());
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ((*a)["result"],
              (json::Value{{"message", "namespace handled by rerev"}, {"namespace", ns}, {"status", "ready"}}));
  }
  // git and render are namespaces the daemon serves, yet they have no probe, and TASKS shows that
  // the case of a name counts.
  for (std::string other : {"git.health", "render.health", "TASKS.health", "daemon.status"}) {
    auto a = d.call(1, other);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(errorData(*a), other + " is not implemented in this daemon build");
  }
}

TEST(DaemonHealth, ListsEveryNamespacedMethod) {
  Daemon d;
  auto a = d.call(1, "daemon.health", json::Value{{"databaseUrl", "ignored"}});
  ASSERT_TRUE(a.has_value());
  const auto& h = (*a)["result"];
  EXPECT_EQ(h["name"], "rerev");
  EXPECT_EQ(h["status"], "ok");
  EXPECT_EQ(h["protocolVersion"], "1.0");
  EXPECT_EQ(h["pid"], d.pid());
  EXPECT_EQ(h["subscribedTopics"], json::Value::array());
  // The number is how many methods each namespace lists, so adding or removing a method means
  // changing its count here.
  const std::pair<const char*, size_t> counts[] = {
      {"tasks", 21}, {"render", 24}, {"git", 9},  {"runtime", 1}, {"dif", 3}, {"projections", 4},
      {"retrieval", 1}, {"reads", 1}, {"semantic", 7}, {"zenk", 9}, {"ci", 8}, {"events", 1},
  };
  // Together with the loop below, the two sizes rule out an extra namespace: twelve are expected
  // and twelve are looked up. The daemon's own methods are not among them.
  ASSERT_EQ(h["namespaces"].size(), 12u);
  ASSERT_EQ(h["methods"].size(), 12u);
  for (auto [ns, n] : counts) {
    EXPECT_EQ(h["namespaces"][ns], "ready") << ns;
    EXPECT_EQ(h["methods"][ns].size(), n) << ns;
  }
  EXPECT_EQ(h["methods"]["tasks"][0], "tasks.health");
  EXPECT_EQ(h["methods"]["events"], (json::Value::array({"events.subscribe"})));
  const auto& render = h["methods"]["render"];
  // Gives the position in the list, or -1 for a name that is not there. If both names of a pair
  // below were gone, the check would compare 0 with -1 and still fail.
  auto pos = [&](const char* name) {
    for (size_t i = 0; i < render.size(); ++i) {
      if (render[i] == name) return static_cast<int>(i);
    }
    return -1;
  };
  EXPECT_EQ(pos("render.mapLinesBetweenBranches") + 1, pos("render.mapRangeBetweenBranches"));
  // This pair is not in alphabetical order, so the list of methods must not be sorted.
  EXPECT_EQ(pos("render.getRenderableStashMarkers") + 1, pos("render.getMarkerActionsAtLine"));
  // mapBetweenBranches is the name render.mapLinesBetweenBranches is dispatched under, and such
  // inner names must not show up in the list.
  EXPECT_EQ(pos("render.mapBetweenBranches"), -1) << "namespaced names only";

  // The text: members in declared order, mappings by key.
  ASSERT_TRUE(d.writeLine(Daemon::requestLine(2, "daemon.health")));
  // The raw line is needed here: comparing parsed values says nothing about the order in which the
  // members were written.
  auto line = d.readLine();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->rfind(R"({"jsonrpc":"2.0","id":2,"protocolVersion":"1.0","result":{"name":"rerev","status":"ok",)"
                        R"("protocolVersion":"1.0","pid":)",
                        0),
            0u)
      << *line;
  EXPECT_NE(line->find(R"("namespaces":{"ci":"ready","dif":"ready","events":"ready","git":"ready",)"), std::string::npos);
  auto again = json::parse(*line);
  EXPECT_EQ((*again)["result"]["pid"], h["pid"]);
}

TEST(EventsSubscribe, ReplacesTheTopicSetWithTrimmedUniqueNames) {
  Daemon d;
  // Six names go in and three come out: the blanks around a name are cut, the repeated and the
  // empty ones are dropped, and the rest is sorted. zeta and alpha are kept although nothing here
  // publishes under them, so names are not checked against a list.
  auto a = d.call(1, "events.subscribe", topics({" daemon.logs ", "daemon.logs", "", "  ", "zeta", "alpha"}));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)["result"], topics({"alpha", "daemon.logs", "zeta"}));
  auto h = d.call(2, "daemon.health");
  EXPECT_EQ((*h)["result"]["subscribedTopics"], (json::Value::array({"alpha", "daemon.logs", "zeta"})));

  // The first is a request without params, the second one with null. Both count as an empty list
  // and clear the subscription.
  for (auto params : {std::optional<json::Value>(), std::optional<json::Value>(json::Value())}) {
    auto cleared = d.call(3, "events.subscribe", params);
    ASSERT_TRUE(cleared.has_value());
    EXPECT_EQ((*cleared)["result"], (json::Value{{"topics", json::Value::array()}}));
  }
  // daemon.logs was in the first set, but the calls made here are the daemon's own methods, which
  // write no log records.
  EXPECT_TRUE(d.notifications().empty()) << "nothing was subscribed that publishes here";
}

TEST(EventsSubscribe, ParamsThatDoNotDecodeChangeNothing) {
  Daemon d;
  d.call(1, "events.subscribe", topics({"daemon.lifecycle"}));
  // The successful subscription has published its own lifecycle event, which would spoil the check
  // for silence below.
  d.notifications().clear();
  // The three are wrong at different depths: the params as a whole, the topics member, and a
  // single entry in the list.
  for (auto bad : {json::Value::array({"daemon.logs"}), json::Value{{"topics", "daemon.logs"}},
                   json::Value{{"topics", {1}}}}) {
    auto a = d.call(2, "events.subscribe", bad);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ((*a)["error"]["code"], -32603) << bad.dump();
    EXPECT_NE(errorData(*a).find("expected a"), std::string::npos) << errorData(*a);
  }
  EXPECT_TRUE(d.notifications().empty()) << "no lifecycle event for a failed subscription";
  auto h = d.call(3, "daemon.health");
  // The new set takes effect only once all of it has decoded, so the earlier topic is still there
  // after three failures.
  EXPECT_EQ((*h)["result"]["subscribedTopics"], json::Value::array({"daemon.lifecycle"}));
}

TEST(EventsSubscribe, TheLifecycleEventComesBeforeTheAnswer) {
  Daemon d;
  // daemon.lifecycle is new with this very request and its event still arrives, so the set is
  // replaced before the event is published.
  ASSERT_TRUE(d.writeLine(Daemon::requestLine(1, "events.subscribe", topics({"daemon.lifecycle", "x"}))));
  auto first = d.readLine();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, R"({"jsonrpc":"2.0","protocolVersion":"1.0","method":"events.publish","params":)"
                    R"({"topic":"daemon.lifecycle","payload":{"event":"subscribed","topics":["daemon.lifecycle","x"]}}})");
  auto answer = d.readJson();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["id"], 1);
  // Leaving the lifecycle topic publishes nothing.
  ASSERT_TRUE(d.writeLine(Daemon::requestLine(2, "events.subscribe", topics({"daemon.logs"}))));
  // An event would come ahead of the answer and be read here in its place, and it carries no id.
  auto next = d.readJson();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ((*next)["id"], 2);
}

TEST(Notifications, NoneWithoutASubscription) {
  std::string input;
  // daemon.shutdown has to stay last, because lines after it get no answer and the count of five
  // below would not be reached.
  for (auto m : {"tasks.create", "getDiffHunks", "noSuchHandler", "render.nothing", "daemon.shutdown"}) {
    input += Daemon::requestLine(1, m, json::Value::object()) + "\n";
  }
  auto r = runDaemonWith(input);
  for (const auto& line : splitLines(r.out)) EXPECT_EQ(line.find("events.publish"), std::string::npos) << line;
  EXPECT_EQ(splitLines(r.out).size(), 5u);
}

// The daemon.logs records written while one call runs, and its answer.
struct Logged {
  // Only the payload of each notification is kept, in the order of arrival, so an index stands for
  // a stage of the call.
  std::vector<json::Value> records;
  // Stays null when the call brought no answer; callLogged then reports the failure but still
  // returns.
  json::Value answer;
};

// The caller must have subscribed to daemon.logs and to no other topic, because a notification of
// another topic fails the check in the loop. The tests count on a call's records having arrived by
// the time its answer is returned.
Logged callLogged(Daemon& d, const json::Value& id, std::string_view method,
                  const std::optional<json::Value>& params = std::nullopt) {
  d.notifications().clear();
  Logged out;
  auto a = d.call(id, method, params);
  EXPECT_TRUE(a.has_value()) << method;
  if (a) out.answer = *a;
  for (auto& n : d.notifications()) {
    EXPECT_EQ(n["params"]["topic"], "daemon.logs");
    out.records.push_back(n["params"]["payload"]);
  }
  return out;
}

TEST(DaemonLogs, AFailedDispatchPublishesStartedAndTwoFailures) {
  Daemon d;
  d.call(0, "events.subscribe", topics({"daemon.logs"}));
  auto l = callLogged(d, 1, "noSuchHandler", json::Value::object());
  EXPECT_EQ(l.answer["error"]["code"], -32603);
  EXPECT_EQ(errorData(l.answer), "unknown method: noSuchHandler");
  // The three are the start, the failure of the dispatch with its size and duration, and the
  // failure of the request as a whole.
  ASSERT_EQ(l.records.size(), 3u);
  // payloadBytes is 2 because the empty params object is sent as {}.
  EXPECT_EQ(l.records[0], (json::Value{{"fields", {{"dispatchMethod", "noSuchHandler"}, {"payloadBytes", 2}}},
                                       {"level", "debug"},
                                       {"message", "request started"},
                                       {"method", "noSuchHandler"}}));
  EXPECT_EQ(l.records[1]["message"], "request failed");
  EXPECT_EQ(l.records[1]["level"], "error");
  // elapsedMs differs from run to run, so this record is checked member by member while its
  // neighbours are compared whole.
  const auto& f = l.records[1]["fields"];
  EXPECT_EQ(f["dispatchMethod"], "noSuchHandler");
  EXPECT_EQ(f["payloadBytes"], 2);
  EXPECT_TRUE(f["elapsedMs"].is_number_integer());
  EXPECT_EQ(f["error"], "unknown method: noSuchHandler");
  EXPECT_EQ(l.records[2], (json::Value{{"fields", {{"error", "unknown method: noSuchHandler"}}},
                                       {"level", "error"},
                                       {"message", "request failed"},
                                       {"method", "noSuchHandler"}}));
}

TEST(DaemonLogs, LevelsFollowTheTaskNames) {
  Daemon d;
  d.call(0, "events.subscribe", topics({"daemon.logs"}));
  // The level goes by the name as it was sent, not by the handler it leads to: tasks.getSnapshot
  // and getTaskSnapshot both dispatch to getTaskSnapshot, but the first is logged at info and the
  // second at debug.
  struct Case {
    const char* method;
    const char* dispatch;
    const char* level;
  } cases[] = {
      {"tasks.create", "taskCreate", "info"},        {"taskCreate", "taskCreate", "info"},
      {"tasks.getSnapshot", "getTaskSnapshot", "info"}, {"getTaskSnapshot", "getTaskSnapshot", "debug"},
      {"taskBranchInfo", "taskBranchInfo", "info"},  {"render.mapLinesBetweenBranches", "mapBetweenBranches", "debug"},
  };
  for (const auto& c : cases) {
    // Without params every handler with a parameter record fails in decoding.
    auto l = callLogged(d, 1, c.method);
    EXPECT_EQ(errorData(l.answer), "params are missing: expected an object") << c.method;
    // The start is logged before the params are decoded, so a decoding failure leaves the same
    // three records as an unknown handler.
    ASSERT_EQ(l.records.size(), 3u) << c.method;
    EXPECT_EQ(l.records[0]["level"], c.level) << c.method;
    EXPECT_EQ(l.records[0]["method"], c.method);
    EXPECT_EQ(l.records[0]["fields"]["dispatchMethod"], c.dispatch);
    // Missing params count as 0 bytes, unlike an empty object, which counts as 2.
    EXPECT_EQ(l.records[0]["fields"]["payloadBytes"], 0);
  }
  auto probe = callLogged(d, 2, "tasks.health");
  EXPECT_TRUE(probe.records.empty()) << "the daemon's own methods are not instrumented";
}

TEST(DaemonLogs, NamesThatAreNoEntryFailBeforeDispatch) {
  Daemon d;
  d.call(0, "events.subscribe", topics({"daemon.logs"}));
  // Each of these names contains a dot and is looked up as a namespaced name. A name without one,
  // such as noSuchHandler, gets as far as the dispatch and fails there with another message.
  // render.mapBetweenBranches joins a real namespace to a real inner name and is still no entry.
  for (std::string name : {"render.nothing", "tasks.getsnapshot", "render.mapBetweenBranches", "events.publish",
                           "daemon.restart", "."}) {
    auto l = callLogged(d, 1, name, json::Value::object());
    EXPECT_EQ(l.answer["error"]["code"], -32603);
    EXPECT_EQ(errorData(l.answer), name + " is not implemented in this daemon build");
    // No start is logged, because the name is refused before there is a handler to dispatch to.
    ASSERT_EQ(l.records.size(), 1u) << name;
    EXPECT_EQ(l.records[0], (json::Value{{"fields", {{"error", name + " is not implemented in this daemon build"}}},
                                         {"level", "error"},
                                         {"message", "request failed"},
                                         {"method", name}}));
  }
}

TEST(DaemonLogs, TaskListReplacementsAreSummarised) {
  Daemon d;
  d.call(0, "events.subscribe", topics({"daemon.logs"}));
  json::Value tasks = json::Value::array();
  for (int i = 0; i < 15; ++i) {
    json::Value t = json::Value::object();
    // Tasks 1, 2 and 3 have a blank id, a number as id and no id at all. The summary must show all
    // three as [missing-id] and keep their places in the list.
    if (i == 1) t["id"] = "  ";
    else if (i == 2) t["id"] = 7;
    else if (i != 3) t["id"] = "t" + std::to_string(i);
    // The even numbers from 0 to 14 make eight open tasks and task 5 is done. The six left, 1, 3,
    // 7, 9, 11 and 13, have no status and are counted as unknown.
    if (i % 2 == 0) t["status"] = "open";
    else if (i == 5) t["status"] = "done";
    tasks.push_back(t);
  }
  json::Value params = {{"storageDir", "/store"}, {"tasks", tasks}};
  // The expected sizes come from this encoding, so it has to match the text sent as params byte
  // for byte.
  const std::string raw = *json::encode(params);
  for (auto method : {"tasks.replaceAll", "replaceAllTasks"}) {
    auto l = callLogged(d, 1, method, params);
    // Whether the handler succeeds is left open, so only the first two records are required.
    ASSERT_GE(l.records.size(), 2u);
    const auto& f = l.records[0]["fields"];
    EXPECT_EQ(l.records[0]["level"], "info");
    EXPECT_EQ(f["storageDir"], "/store");
    EXPECT_EQ(f["taskCount"], 15);
    // The list of ids stops at twelve, so 15 tasks leave 3 that are only counted. The status
    // counts still cover all fifteen.
    EXPECT_EQ(f["omittedTaskIds"], 3);
    // Both sizes are those of the whole params object, storageDir included, not of the tasks
    // alone.
    EXPECT_EQ(f["taskPayloadBytes"], raw.size());
    EXPECT_EQ(f["payloadBytes"], raw.size());
    ASSERT_EQ(f["taskIds"].size(), 12u);
    EXPECT_EQ(f["taskIds"][0], "t0");
    EXPECT_EQ(f["taskIds"][1], "[missing-id]");
    EXPECT_EQ(f["taskIds"][2], "[missing-id]");
    EXPECT_EQ(f["taskIds"][3], "[missing-id]");
    EXPECT_EQ(f["taskIds"][11], "t11");
    EXPECT_EQ(f["statusCounts"], (json::Value{{"done", 1}, {"open", 8}, {"unknown", 6}}));
    EXPECT_EQ(l.records[1]["fields"]["taskCount"], 15) << "the summary rides on every dispatch record";
  }
  // Params that cannot be summarised do not suppress the record: it carries the reason in
  // paramSummaryError and leaves the counts out.
  auto bad = callLogged(d, 2, "tasks.replaceAll", json::Value::array());
  ASSERT_GE(bad.records.size(), 1u);
  const auto& f = bad.records[0]["fields"];
  EXPECT_TRUE(f["paramSummaryError"].is_string());
  EXPECT_FALSE(f.contains("taskCount"));
  auto absent = callLogged(d, 3, "replaceAllTasks");
  EXPECT_EQ(absent.records[0]["fields"]["paramSummaryError"], "params are missing: expected an object");
}

TEST(HandlerChain, ParameterDecodingThroughTheBinary) {
  Daemon d;
  // A problem with the params as a whole names no member, while a wrong member stands in front of
  // its message. 3.5 is refused for oldLine and not rounded to a whole number.
  struct Case {
    const char* method;
    std::optional<json::Value> params;
    std::string data;  // the error text, or empty when it only must not be a decoding failure
  } cases[] = {
      {"getDiffHunks", std::nullopt, "params are missing: expected an object"},
      {"render.mapBaselineLine", json::Value{{"oldLine", 3.5}}, "oldLine: expected a 64-bit integer, found the number 3.5"},
      {"tasks.create", json::Value::array(), "expected an object, found an array"},
      {"dif.open", json::Value::array(), "expected an object, found an array"},
      {"dif.open", json::Value("text"), "expected an object, found a string"},
      {"upsertRegion", json::Value{{"databaseUrl", 5}}, "databaseUrl: expected a string, found a number"},
  };
  for (const auto& c : cases) {
    // One daemon serves all the rows, so each failed decoding must also leave it fit to answer the
    // next call.
    auto a = d.call(1, c.method, c.params);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ((*a)["error"]["code"], -32603) << c.method;
    // The text is searched for and not compared whole, so an answer may say more around it.
    EXPECT_NE(errorData(*a).find(c.data), std::string::npos) << c.method << ": " << errorData(*a);
  }
}

}  // namespace
}  // namespace rerev::testing
