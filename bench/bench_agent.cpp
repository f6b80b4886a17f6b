// The agent runtime on SQLite files on disk (write-ahead log, synchronous NORMAL):
// "zenk.claimRegion" through the daemon with 10,000 claims held in the repository (the
// claims table has its primary key only), and "zenk.listPromptTurns" paging through
// 100,000 turns, 100 a page, with the indexes of the test repository's migrations.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <vector>

#include <sys/resource.h>

#include "agent/zenk_runtime.h"
#include "common/clock.h"
#include "common/random_id.h"
#include "dif/dif_runtime.h"
#include "support/dif_migrations.h"
#include "support/harness.h"

namespace {

using rerev::Context;
using rerev::json::Value;

// CPU time of the calling thread, in ms.
double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// How often the calling thread has left the CPU: taken away by the scheduler or waiting.
long threadContextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nivcsw + usage.ru_nvcsw;
}

// The value below which the fraction q of the samples lie (nearest rank); 1.0 is the max.
double quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(samples.size())));
  return samples[std::clamp<size_t>(rank, 1, samples.size()) - 1];
}

double meanOf(const std::vector<double>& samples, size_t from, size_t to) {
  if (from >= to) return 0;
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += samples[i];
  return sum / static_cast<double>(to - from);
}

struct Repo {
  std::string path = std::filesystem::temp_directory_path().string() + "/rerev-bench-agent-" + rerev::newUuid();
  Repo() { rerev::testing::writeDifMigrations(path); }
  ~Repo() { std::filesystem::remove_all(path); }
};

void BM_ClaimRegionThroughDaemonWith10kClaims(benchmark::State& state) {
  Repo repo;
  {
    rerev::dif::DifRuntime dif;
    auto h = dif.openZenkDb(repo.path);
    if (!h) {
      state.SkipWithError(h.error().text().c_str());
      return;
    }
    Context ctx = Context::background();
    int64_t now = rerev::unixMillis();
    auto st = (*h)->db().transact(ctx, [&](rerev::db::Tx& tx) -> rerev::Status {
      for (int i = 0; i < 10000; ++i) {
        auto r = tx.exec(ctx,
                         "INSERT INTO zenk_region_claims VALUES(?, 'al:api:main', ?, '', ?, ?, ?, '', '', 'main',"
                         " 'impl', ?, ?, ?)",
                         {rerev::newUuid(), "client-" + std::to_string(i % 20), "src/file" + std::to_string(i % 500) + ".ts",
                          int64_t{i % 40 * 10 + 1}, int64_t{i % 40 * 10 + 9}, now, now, now + 3'600'000});
        if (!r) return std::unexpected(r.error());
      }
      return rerev::ok();
    });
    if (!st) {
      state.SkipWithError(st.error().text().c_str());
      return;
    }
  }
  rerev::testing::Daemon d;
  Value params = {{"repoRoot", repo.path},
                  {"room", {{"roomKey", "al:api:main"}, {"branch", "main"}}},
                  {"agentSession", {{"clientId", "bench-client"}}},
                  {"implementationSessionId", "bench"}};
  int64_t i = 0;
  std::vector<double> callMs;
  callMs.reserve(2000);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    params["filePath"] = "src/file" + std::to_string(i % 500) + ".ts";
    params["startLine"] = 1000 + i;  // past every seeded range: never a conflict
    params["endLine"] = 1000 + i;
    ++i;
    auto a = d.call(i, "zenk.claimRegion", params);
    if (!a || !(*a)["result"].is_object() || (*a)["result"]["ok"] != true) {
      state.SkipWithError(a ? a->dump().c_str() : "no answer");
      return;
    }
    callMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  // Wall times of whole round trips: the daemon's CPU time is not this thread's.
  state.counters["p99_call_ms"] = quantile(callMs, 0.99);
  state.counters["worst_call_ms"] = quantile(callMs, 1.0);
}
BENCHMARK(BM_ClaimRegionThroughDaemonWith10kClaims)->Unit(benchmark::kMillisecond)->Iterations(2000);

void BM_ListPromptTurnsPagesOf100(benchmark::State& state) {
  Repo repo;
  rerev::dif::DifRuntime dif;
  rerev::agent::ZenkRuntime zenk(dif);
  Context ctx = Context::background();
  int64_t base = 1'700'000'000'000;
  const int64_t perMs = state.range(0);  // turns sharing one millisecond
  for (int b = 0; b < 1000; ++b) {
    Value events = Value::array();
    for (int i = 0; i < 100; ++i) {
      int n = b * 100 + i;
      events.push_back({{"eventId", "evt-" + std::to_string(n)},
                        {"type", "prompt_turn"},
                        {"occurredAt", base + n / perMs},
                        {"payload", {{"promptTurnId", "pt-" + std::to_string(n)},
                                     {"featureBranch", "main"},
                                     {"status", "done"},
                                     {"startedAt", base + n / perMs},
                                     {"finishedAt", base + n / perMs},
                                     {"userInputExcerpt", "question " + std::to_string(n)},
                                     {"assistantExcerpt", "answer " + std::to_string(n)},
                                     {"summary", "answer"}}}});
    }
    Value p = {{"repoRoot", repo.path}, {"room", {{"roomKey", "al:api:main"}}}, {"events", std::move(events)}};
    auto r = dif.appendEvents(ctx, p);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
  }
  Value params = {{"repoRoot", repo.path}, {"room", {{"roomKey", "al:api:main"}}}, {"limit", 50}};
  // limit is at most 50: two listing calls make a page of 100. Each page's wall time,
  // the thread's CPU time and whether the thread left the CPU in between are kept, so
  // that a slow page can be told apart from one held back on a loaded machine.
  Value cursor = nullptr;
  std::vector<double> wallMs;
  std::vector<double> cpuMs;
  int64_t slowPages = 0;
  int64_t slowPagesSwitchedOut = 0;
  wallMs.reserve(1000);
  cpuMs.reserve(1000);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    double cpuStart = threadCpuMs();
    long switchesBefore = threadContextSwitches();
    for (int half = 0; half < 2; ++half) {
      Value p = params;
      if (!cursor.is_null()) p["beforePromptTurnId"] = cursor;
      auto r = zenk.listPromptTurns(ctx, p);
      if (!r) {
        state.SkipWithError(r.error().text().c_str());
        return;
      }
      cursor = (*r)["hasMore"] == true ? (*r)["nextCursor"] : Value();
    }
    cpuMs.push_back(threadCpuMs() - cpuStart);
    wallMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (wallMs.back() > 5.0) {
      ++slowPages;
      if (threadContextSwitches() != switchesBefore) ++slowPagesSwitchedOut;
    }
  }
  state.counters["pages"] = static_cast<double>(wallMs.size());
  // The first and the last tenth of the pages: paging costs the same wherever it is.
  size_t tenth = std::max<size_t>(1, wallMs.size() / 10);
  state.counters["first_tenth_cpu_ms"] = meanOf(cpuMs, 0, tenth);
  state.counters["last_tenth_cpu_ms"] = meanOf(cpuMs, cpuMs.size() - tenth, cpuMs.size());
  state.counters["p99_page_ms"] = quantile(wallMs, 0.99);
  state.counters["worst_page_ms"] = quantile(wallMs, 1.0);
  state.counters["p99_page_cpu_ms"] = quantile(cpuMs, 0.99);
  state.counters["worst_page_cpu_ms"] = quantile(cpuMs, 1.0);
  state.counters["pages_over_5ms"] = static_cast<double>(slowPages);
  state.counters["pages_over_5ms_switched_out"] = static_cast<double>(slowPagesSwitchedOut);
}
// Three turns a millisecond, and all 100,000 in one: a page deep inside a tie costs
// what the first one does.
BENCHMARK(BM_ListPromptTurnsPagesOf100)->Arg(3)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(1000);

}  // namespace

BENCHMARK_MAIN();
