// Throughput and latency of the daemon's request path through the real binary:
// 100,000 "tasks.health" requests written at once (answers per second), one request
// at a time (median round trip), and 100,000 calls that go through the route table
// to handlers (answers per second).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "daemon_child.h"

namespace {

using Clock = std::chrono::steady_clock;

using Child = rerev::bench::DaemonChild;

std::string healthLine(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tasks.health"})" + "\n";
}

// Writes 100,000 lines made by `line` at once and reads their answers, per iteration.
template <class MakeLine>
void pipelined(benchmark::State& state, MakeLine line) {
  const int kRequests = 100000;
  std::string input;
  for (int i = 0; i < kRequests; ++i) input += line(i);
  Child child;
  child.writeAll(healthLine(-1));  // the process is up before timing starts
  child.readLines(1);
  double totalSecs = 0;
  int64_t answers = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    std::thread writer([&] { child.writeAll(input); });
    child.readLines(kRequests);
    writer.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    totalSecs += secs;
    answers += kRequests;
    state.SetIterationTime(secs);
  }
  state.counters["answers_per_s"] = static_cast<double>(answers) / totalSecs;
}

void BM_PipelinedHealth(benchmark::State& state) { pipelined(state, healthLine); }
BENCHMARK(BM_PipelinedHealth)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_RoundTripHealth(benchmark::State& state) {
  Child child;
  const std::string line = healthLine(1);
  child.writeAll(line);
  child.readLines(1);
  std::vector<double> samples;
  for (auto _ : state) {
    auto start = Clock::now();
    child.writeAll(line);
    child.readLines(1);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  state.counters["median_us"] = samples[samples.size() / 2];
}
BENCHMARK(BM_RoundTripHealth)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// Calls that the route table sends to handlers, each cheap in itself so that the
// lookup and dispatch weigh: a namespaced name, a bare handler name, and a bare name
// whose handler fails on its params at once.
std::string routedLine(int id) {
  static const char* const kCalls[] = {
      R"("method":"render.clearAll")",
      R"("method":"hasChangedWithRanges","params":{"filePath":"a.ts","ranges":[],"signature":"s"})",
      R"("method":"listUserMarkers","params":{"databaseUrl":"mysql://h/db","userId":"u"})",
  };
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + "," + kCalls[id % 3] + "}\n";
}

void BM_PipelinedRoutedCalls(benchmark::State& state) { pipelined(state, routedLine); }
BENCHMARK(BM_PipelinedRoutedCalls)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
