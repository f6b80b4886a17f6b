// "ci.runList" through the real daemon against a loopback CI server that keeps its
// connections: sequential calls (each answer read before the next request is written),
// reported as calls per second.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "ci/fake_http_server.h"
#include "support/harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using rerev::ci::testing::answerJson;
using rerev::ci::testing::FakeServer;
using rerev::testing::Daemon;
using rerev::testing::DaemonOptions;

void BM_SequentialRunList(benchmark::State& state) {
  const int kCalls = 2000;
  FakeServer server(
      [](const httplib::Request&, httplib::Response& res) {
        answerJson(res, 200, R"({"runs":[{"id":"run-1","status":"completed","conclusion":"success"}],"count":1})");
      },
      1000000);
  DaemonOptions options;
  // Without these variables a proxy set on the machine cannot come between the daemon and the
  // loopback server.
  options.unsetEnv = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"};
  Daemon daemon(options);
  // Built once, so that no JSON is written inside the timing. Each request reuses id 1, which
  // works because one answer is read before the next request goes out.
  const std::string line =
      Daemon::requestLine(1, "ci.runList",
                          rerev::json::Value{{"serverBaseUrl", server.base()},
                                             {"accessToken", "token"},
                                             {"owner", "acme"},
                                             {"repo", "api"},
                                             {"branch", "main"},
                                             {"limit", 20}}) +
      "\n";
  // One untimed call first, so that process start and first-use costs stay out of the figures. It
  // also counts in server_requests.
  daemon.write(line);
  if (!daemon.readLine()) return state.SkipWithError("no answer");
  double totalSecs = 0;
  int64_t calls = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      daemon.write(line);
      auto answer = daemon.readLine(std::chrono::seconds(10));
      // A plain text search for the result key tells success from an error answer without parsing
      // JSON in the timed loop.
      if (!answer || answer->find("\"result\"") == std::string::npos) {
        return state.SkipWithError(answer ? answer->c_str() : "no answer");
      }
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    totalSecs += secs;
    calls += kCalls;
    // UseManualTime needs this in seconds. One iteration is a batch of 2,000 calls, so a batch of
    // 0.5 s is reported as 500 ms, while calls_per_s would be 4,000.
    state.SetIterationTime(secs);
  }
  state.counters["calls_per_s"] = static_cast<double>(calls) / totalSecs;
  state.counters["server_requests"] = static_cast<double>(server.seen().size());
}
BENCHMARK(BM_SequentialRunList)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
