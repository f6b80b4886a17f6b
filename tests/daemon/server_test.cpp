// The server and the transport in-process, with a replaceable handler chain: the
// paths that no built-in handler can reach yet (success, panics, typed errors,
// encoding failures, slow calls, the room-runtime hooks).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/server.h"
#include "daemon/transport.h"
#include "rpc/core/route.h"
#include "hub/hub.h"

namespace rerev::daemon {
namespace {

using namespace std::chrono_literals;

// Everything the server and the transport write, in order.
struct Output {
  std::vector<std::string> lines;
  // Each recorded line has to be one complete JSON document, because the parse result is
  // dereferenced directly. The vector is a copy, so later sends do not show up in it.
  std::vector<json::Value> parsed() const {
    std::vector<json::Value> out;
    for (const auto& l : lines) out.push_back(*json::parse(l));
    return out;
  }
};

// Answers a dispatched call in place of its route, by the call's handler name.
using Script = std::function<rpc::HandlerResult(std::string_view handlerName)>;

// A server whose dispatched calls the test answers.
class ScriptedServer final : public Server {
 public:
  // An empty script is allowed: runRoute then falls through to the real routes.
  ScriptedServer(hub::Hub& hub, Notifier notify, ServerOptions options, Script script)
      : Server(hub, std::move(notify), std::move(options)), script_(std::move(script)) {}

 protected:
  // Only the handler itself is replaced here. The logging, error answers and room-runtime notes
  // around it are still the server's own, which is what the tests look at.
  rpc::HandlerResult runRoute(const Context& ctx, std::string_view method, const rpc::Route& route,
                              const rpc::Params& params) override {
    if (!script_) return Server::runRoute(ctx, method, route, params);
    // A route without a table row has no handler name, so the method name as received stands in
    // for it. "tasks.create" reaches the script as "taskCreate", while "explode" arrives
    // unchanged.
    return script_(route.row != nullptr ? route.row->route.handlerName : method);
  }

 private:
  Script script_;
};

// Member order matters: the server refers to the hub and the transport to the server, so each is
// built after what it uses and destroyed before it. Both writer lambdas hold `this`, so a fixture
// must stay where it was constructed.
struct Fixture {
  explicit Fixture(ServerOptions options, Script script = {})
      : hub(std::make_unique<hub::Hub>()),
        server(std::make_unique<ScriptedServer>(
            *hub, [this](std::string_view l) { return record(l); }, std::move(options), std::move(script))),
        transport(*server, [this](std::string_view l) { return record(l); }) {}

  // Shared sink of the server's notifier and the transport's writer, so events and answers land in
  // one sequence. Returning true tells the caller that the line was written.
  bool record(std::string_view line) {
    EXPECT_FALSE(line.empty()) << "an empty line was written";
    out.lines.emplace_back(line);
    return true;
  }
  // Drops the shutdown flag that handleLine returns; a test that needs it calls the transport
  // directly.
  void send(std::string_view line) { transport.handleLine(line); }
  // `topics` is pasted in as raw JSON, so it must be a complete array such as ["daemon.logs"]. The
  // output is cleared afterwards, so that index 0 in a test is the first line after the
  // subscription.
  void subscribe(const std::string& topics) {
    send(R"({"jsonrpc":"2.0","id":0,"method":"events.subscribe","params":{"topics":)" + topics + "}}");
    out.lines.clear();
  }

  Output out;
  std::unique_ptr<hub::Hub> hub;
  std::unique_ptr<ScriptedServer> server;
  Transport transport;
};

// Runs `fn` with fd 2 going to a file and returns what was written there.
template <class F>
std::string captureStderr(F&& fn) {
  // mkstemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/rerev-stderr-XXXXXX";
  int fd = ::mkstemp(path);
  // Keeps the original standard error open under another number, since the dup2 that follows
  // closes fd 2.
  int saved = ::dup(2);
  ::dup2(fd, 2);
  // The redirection is at descriptor level, so it catches output whichever stream library wrote
  // it. `fn` has to return normally: fd 2 is put back by the statements after it.
  fn();
  ::dup2(saved, 2);
  ::close(saved);
  // After dup2, fd 2 and `fd` share one file offset, which the writes left at the end. Without the
  // seek back to 0 the first read would return nothing.
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  ::unlink(path);
  return text;
}

TEST(FailureGuard, AnEscapingExceptionIsAnsweredAndTheLoopGoesOn) {
  Fixture f(ServerOptions{}, ([](std::string_view name) -> rpc::HandlerResult {
              if (name == "explode") throw std::runtime_error("boom");
              return rpc::replyValue(json::Value{{"ok", true}});
            }));
  f.subscribe(R"(["daemon.logs"])");
  // Only the failing call runs under the capture. The exact comparison below also proves that
  // nothing else went to standard error.
  std::string err = captureStderr([&] { f.send(R"({"jsonrpc":"2.0","id":5,"method":"explode"})"); });
  EXPECT_EQ(err, "PANIC recovered in explode: boom\n");
  f.send(R"({"jsonrpc":"2.0","id":6,"method":"fine"})");

  auto lines = f.out.parsed();
  // started (explode), the panic answer, then the next call served normally.
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(f.out.lines);
  // The failed call accounts for two lines and the healthy one for three, which makes five: no
  // "request completed" event is published for id 5.
  EXPECT_EQ(lines[0]["params"]["payload"]["message"], "request started");
  EXPECT_EQ(lines[1]["id"], 5);
  EXPECT_EQ(lines[1]["error"]["code"], -32603);
  EXPECT_EQ(lines[1]["error"]["message"], "Internal error");
  EXPECT_EQ(lines[1]["error"]["data"], "panic: boom");
  EXPECT_EQ(lines[2]["params"]["payload"]["message"], "request started");
  EXPECT_EQ(lines[3]["params"]["payload"]["message"], "request completed");
  EXPECT_EQ(lines[4]["result"]["ok"], true);
}

TEST(ErrorAnswers, TheManualPullErrorIsFoundInTheChainOfCauses) {
  Fixture f(ServerOptions{}, ([](std::string_view) -> rpc::HandlerResult {
              Error inner("manual pull conflict resolver found no textual conflict markers; Zenk blocked the pull",
                          ErrorKind::kManualPullNoTextualConflictMarkers);
              // The typed error sits two wraps deep. The answer must carry its code and its own
              // message, with neither "start failed" nor "session" in front.
              return std::unexpected(Error::wrap("start failed", Error::wrap("session", inner)));
            }));
  f.send(R"({"jsonrpc":"2.0","id":"m","method":"tasks.manualPullConflictStart","params":{}})");
  // Nothing is subscribed, so the log events of the call are not written and the answer stands
  // alone.
  ASSERT_EQ(f.out.lines.size(), 1u);
  EXPECT_EQ(f.out.lines[0],
            R"({"jsonrpc":"2.0","id":"m","protocolVersion":"1.0","error":{"code":-32040,)"
            R"("message":"manual pull conflict resolver found no textual conflict markers; Zenk blocked the pull",)"
            R"("data":{"code":"manual_pull_no_textual_conflict_markers",)"
            R"("message":"manual pull conflict resolver found no textual conflict markers; Zenk blocked the pull"}}})");
}

TEST(ErrorAnswers, AResultThatCannotBeEncodedIsAnsweredAsAFailure) {
  Fixture f(ServerOptions{}, ([](std::string_view) -> rpc::HandlerResult {
              // The handler succeeds here; the failure comes only when its value is turned into
              // text, since JSON has no NaN.
              return rpc::replyValue(json::Value{{"x", std::nan("")}});
            }));
  f.send(R"({"jsonrpc":"2.0","id":1,"method":"anything"})");
  // A single line shows that no partial result was written before the error answer.
  ASSERT_EQ(f.out.lines.size(), 1u);
  EXPECT_EQ(f.out.lines[0],
            R"({"jsonrpc":"2.0","id":1,"protocolVersion":"1.0","error":{"code":-32603,"message":"Internal error",)"
            R"("data":"json: NaN is not a finite number and cannot be written"}})");
}

TEST(ErrorAnswers, AnEventThatCannotBeEncodedIsDropped) {
  Fixture f(ServerOptions{});
  f.subscribe(R"(["room.runtime"])");
  // An event has no request id to answer with an error, so the bad one just disappears. The good
  // one after it shows that the topic still works.
  f.server->emitTopic("room.runtime", json::Value{{"bad", std::nan("")}});
  f.server->emitTopic("room.runtime", json::Value{{"good", 1}});
  ASSERT_EQ(f.out.lines.size(), 1u);
  EXPECT_EQ(f.out.lines[0],
            R"({"jsonrpc":"2.0","protocolVersion":"1.0","method":"events.publish","params":{"topic":"room.runtime","payload":{"good":1}}})");
}

TEST(InstrumentedDispatch, SuccessfulCallsPublishStartedAndCompleted) {
  struct Case {
    // The name as sent in the request; the log events must repeat it unchanged.
    std::string method;
    std::string dispatchMethod;
    // The level depends on the name the caller used, not just on the handler: "getTaskSnapshot"
    // logs at debug, but "tasks.getSnapshot", which dispatches to the same handler, logs at info.
    std::string level;
  } cases[] = {
      {"render.getDiffHunks", "getDiffHunks", "debug"}, {"getDiffHunks", "getDiffHunks", "debug"},
      {"tasks.create", "taskCreate", "info"},           {"taskCreate", "taskCreate", "info"},
      {"getTaskSnapshot", "getTaskSnapshot", "debug"},  {"tasks.getSnapshot", "getTaskSnapshot", "info"},
      {"replaceAllTasks", "replaceAllTasks", "info"},
  };
  for (const auto& c : cases) {
    // Declared before the fixture because the script writes to it by reference.
    std::string seen;
    Fixture f(ServerOptions{}, ([&](std::string_view name) -> rpc::HandlerResult {
                seen = name;
                return rpc::noValue();
              }));
    f.subscribe(R"(["daemon.logs"])");
    f.send(R"({"jsonrpc":"2.0","id":1,"method":")" + c.method + R"(","params":{"storageDir":"/s","tasks":[]}})");
    EXPECT_EQ(seen, c.dispatchMethod);
    auto lines = f.out.parsed();
    ASSERT_EQ(lines.size(), 3u) << c.method;
    for (int i = 0; i < 2; ++i) {
      const auto& p = lines[i]["params"]["payload"];
      EXPECT_EQ(lines[i]["params"]["topic"], "daemon.logs");
      EXPECT_EQ(p["level"], c.level) << c.method;
      EXPECT_EQ(p["method"], c.method);
      EXPECT_EQ(p["fields"]["dispatchMethod"], c.dispatchMethod);
      // The size of the params text alone, not of the whole request:
      // {"storageDir":"/s","tasks":[]} is 30 bytes.
      EXPECT_EQ(p["fields"]["payloadBytes"], 30);
    }
    EXPECT_EQ(lines[0]["params"]["payload"]["message"], "request started");
    EXPECT_FALSE(lines[0]["params"]["payload"]["fields"].contains("elapsedMs"));
    EXPECT_EQ(lines[1]["params"]["payload"]["message"], "request completed");
    // These cases run on the real clock, so only the type of the elapsed time can be checked.
    EXPECT_TRUE(lines[1]["params"]["payload"]["fields"]["elapsedMs"].is_number_integer());
    EXPECT_FALSE(lines[1]["params"]["payload"]["fields"].contains("slowThresholdMs"));
    EXPECT_EQ(f.out.lines[2], R"({"jsonrpc":"2.0","id":1,"protocolVersion":"1.0","result":null})")
        << "no value: a null result";
  }
}

TEST(InstrumentedDispatch, ACallOfTwoSecondsIsPublishedAsSlow) {
  // A clock that moves exactly 2 s between the start of the dispatch and its end.
  auto t = std::make_shared<std::chrono::steady_clock::time_point>();
  // The script and the server's clock share `t`, so time stands still except while the handler
  // runs. That makes the measured duration exact.
  Script script = [t](std::string_view) -> rpc::HandlerResult {
    *t += 2s;
    return rpc::nullResult();
  };
  ServerOptions o;
  o.now = [t] { return *t; };
  Fixture f(std::move(o), std::move(script));
  f.subscribe(R"(["daemon.logs"])");
  f.send(R"({"jsonrpc":"2.0","id":1,"method":"getDiffHunks","params":{}})");
  auto lines = f.out.parsed();
  ASSERT_EQ(lines.size(), 3u);
  const auto& completed = lines[1]["params"]["payload"];
  EXPECT_EQ(completed["message"], "request completed");
  // The same method logs at debug when it is quick; reaching the threshold raises the level to
  // warn.
  EXPECT_EQ(completed["level"], "warn");
  EXPECT_EQ(completed["fields"]["slowThresholdMs"], 2000);
  // Elapsed time and threshold are both 2000, so this pins the comparison as inclusive: a call of
  // exactly the threshold counts as slow.
  EXPECT_EQ(completed["fields"]["elapsedMs"], 2000);
  EXPECT_EQ(f.out.lines[2], R"({"jsonrpc":"2.0","id":1,"protocolVersion":"1.0","result":null})");
}

// Records what the server tells the room-runtime service.
struct FakeRoomRuntime : RoomRuntimeService {
  // Points at a vector owned by the test, which can therefore read the notes without access to the
  // service.
  std::vector<std::string>* notes;
  TopicEmitter emit;
  void noteSuccessfulRpc(std::string_view name, const rpc::Params& params) override {
    // Joins the name with the params text exactly as sent, inner spaces included. A call without
    // params leaves a trailing space, as in "getDiffHunks ".
    notes->push_back(std::string(name) + " " + std::string(params.raw));
  }
  // Like the real service, does its work once.
  HeldUpdatesAtExit finish() override {
    // Noted before the `finished` check, so repeated calls stay visible in the notes although the
    // event is emitted once.
    notes->push_back("finish");
    if (finished) return {};
    finished = true;
    emit("room.runtime", json::RawJson{R"({"finished":true})"});
    return {};
  }
  bool finished = false;
  void abandonAtExit() override { notes->push_back("abandon"); }
};

TEST(RoomRuntimeHooks, SuccessfulDispatchedCallsAreReportedAndShutdownFinishes) {
  std::vector<std::string> notes;
  Script script = [](std::string_view name) -> rpc::HandlerResult {
    if (name == "roomFails") return std::unexpected(Error("no"));
    return rpc::nullResult();
  };
  ServerOptions o;
  // The server calls this factory with its hub and an emitter. The fake keeps the emitter so that
  // finish() can publish through the server.
  o.roomRuntime = [&notes](hub::Hub&, TopicEmitter emit) {
    auto s = std::make_unique<FakeRoomRuntime>();
    s->notes = &notes;
    s->emit = std::move(emit);
    return std::unique_ptr<RoomRuntimeService>(std::move(s));
  };
  Fixture f(std::move(o), std::move(script));
  f.subscribe(R"(["daemon.lifecycle","room.runtime"])");
  f.send(R"({"jsonrpc":"2.0","id":1,"method":"roomJoin","params":{"databaseUrl":" x "}})");
  f.send(R"({"jsonrpc":"2.0","id":2,"method":"roomFails","params":{}})");
  f.send(R"({"jsonrpc":"2.0","id":3,"method":"render.getDiffHunks"})");
  f.send(R"({"jsonrpc":"2.0","id":4,"method":"daemon.health","params":{"databaseUrl":"y"}})");
  f.send(R"({"jsonrpc":"2.0","id":5,"method":"tasks.health"})");
  // Two of the five calls are noted, the second under its handler name. "roomFails" returned an
  // error, and the two health calls are not reported either.
  EXPECT_EQ(notes, (std::vector<std::string>{R"(roomJoin {"databaseUrl":" x "})", "getDiffHunks "}));
  f.out.lines.clear();
  f.send(R"({"jsonrpc":"2.0","id":6,"method":"daemon.shutdown"})");
  EXPECT_EQ(notes.back(), "finish");
  auto lines = f.out.parsed();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(f.out.lines);
  EXPECT_EQ(lines[0]["params"]["topic"], "room.runtime") << "finished before the lifecycle event and the answer";
  EXPECT_EQ(lines[1]["params"]["payload"]["event"], "shutdown_requested");
  EXPECT_EQ(lines[2]["result"]["accepted"], true);
  EXPECT_TRUE(f.server->shouldShutdown());
  // The exit path finishes the service (already done here) and lets its threads go.
  f.out.lines.clear();
  f.server->finishAtExit();
  // The exit path calls finish() a second time and abandonAtExit() after it. The order matters, as
  // abandoning first would skip the last updates.
  EXPECT_EQ(std::vector<std::string>(notes.end() - 2, notes.end()), (std::vector<std::string>{"finish", "abandon"}));
  EXPECT_TRUE(f.out.lines.empty());
}

TEST(Transport, HandleLineReportsAnAcceptedShutdown) {
  Fixture f(ServerOptions{});
  EXPECT_FALSE(f.transport.handleLine(R"({"jsonrpc":"2.0","id":1,"method":"tasks.health"})"));
  // The wrong protocol version makes this request invalid, so its method name must not trigger a
  // shutdown.
  EXPECT_FALSE(f.transport.handleLine(R"({"jsonrpc":"2.1","id":2,"method":"daemon.shutdown"})"));
  EXPECT_TRUE(f.transport.handleLine(R"({"jsonrpc":"2.0","id":3,"method":"daemon.shutdown"})"));
}

}  // namespace
}  // namespace rerev::daemon
