// The Redis backplane: two daemons on one loopback Redis server; a "roomDispatch" on
// daemon A and the "room.runtime" notification on daemon B that delivers it to a member
// of the same room. Reports the median and the 99th percentile over 1,000 dispatches.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/random_id.h"
#include "support/harness.h"
#include "support/redis_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using rerev::json::Value;
using rerev::testing::Daemon;

// Accepts a line only when it is a room.runtime publication with a deliver action for this client
// that carries the same n, so answers and other notifications read meanwhile do not end the wait.
// The method is checked first; params are read only on events.publish lines.
bool deliveredTo(const Value& line, const std::string& client, int64_t n) {
  if (line.value("method", "") != "events.publish" || line["params"]["topic"] != "room.runtime") return false;
  for (const auto& a : line["params"]["payload"]["actions"]) {
    if (a["kind"] == "deliver" && a.value("clientId", "") == client && a["payload"].value("n", -1) == n) return true;
  }
  return false;
}

void BM_DispatchAcrossDaemons(benchmark::State& state) {
  auto server = rerev::testing::RedisServer::shared();
  if (!server) {
    state.SkipWithError("no redis-server");
    return;
  }
  // A fresh prefix per run keeps its channels apart from others on the shared server; both daemons
  // must get the same one to hear each other.
  const std::string prefix = "bench-" + rerev::newUuid();
  Daemon a, b;
  // B subscribes before the first dispatch, since the timed loop recognises a delivery only by
  // this notification.
  b.call(1, "events.subscribe", Value{{"topics", {"room.runtime"}}});
  for (Daemon* d : {&a, &b}) {
    d->call(2, "roomStartBackplane",
            Value{{"instanceId", d == &a ? "a" : "b"}, {"redisUrl", (*server)->url()}, {"channelPrefix", prefix}});
  }
  a.call(3, "roomJoin", Value{{"clientId", "alice"}, {"roomKey", "A:R:main"}, {"transportId", "ta"},
                              {"nowUnixMs", 4102444800000}});
  b.call(3, "roomJoin", Value{{"clientId", "bob"}, {"roomKey", "A:R:main"}, {"transportId", "tb"},
                              {"nowUnixMs", 4102444800000}});
  std::vector<double> ms;
  int64_t n = 0;
  for (auto _ : state) {
    ++n;
    const auto t0 = Clock::now();
    a.call(n + 10, "roomDispatch", Value{{"roomKey", "A:R:main"}, {"payload", {{"type", "bench"}, {"n", n}}}});
    bool seen = false;
    // Lines that are not the awaited delivery are dropped. The 5 seconds apply to each read, not
    // to the whole wait.
    while (!seen) {
      auto line = b.readJson(std::chrono::seconds(5));
      if (!line) {
        state.SkipWithError("dispatch did not arrive");
        return;
      }
      seen = deliveredTo(*line, "bob", n);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  // With 1,000 sorted samples the median is index 500 and this is index 990.
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
// Real time, because the wait is spent in other processes and would hardly show as this thread's
// CPU time.
BENCHMARK(BM_DispatchAcrossDaemons)->Iterations(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
