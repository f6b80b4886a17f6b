// The DIF runtime on a SQLite file on disk (write-ahead log, synchronous NORMAL):
// "dif.events" batches of 100 events, each stored and folded in its own transaction,
// and "projections.file" of one file in a run of 100,000 events over 1,000 files with
// the indexes of the test repository's migration files, served again as it is, right
// after a new event, and as the whole request from its decoded line to its reply.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "common/random_id.h"
#include "dif/dif_runtime.h"
#include "hub/hub.h"
#include "rpc/core/route.h"
#include "rpc/dif/handlers_dif.h"
#include "support/dif_migrations.h"

namespace {

using rerev::Context;
using rerev::json::Value;

// A repository folder in the temporary directory (on disk here), removed afterwards.
struct Repo {
  std::string path = std::filesystem::temp_directory_path().string() + "/rerev-bench-dif-" + rerev::newUuid();
  Repo() { rerev::testing::writeDifMigrations(path); }
  ~Repo() { std::filesystem::remove_all(path); }
};

Value batch(const std::string& root, int64_t& next, int files) {
  Value events = Value::array();
  for (int i = 0; i < 100; ++i, ++next) {
    std::string file = "src/file" + std::to_string(next % files) + ".ts";
    events.push_back({{"eventId", "evt-" + std::to_string(next)},
                      {"type", "binding"},
                      {"payload", {{"bindingId", "b-" + std::to_string(next)},
                                   {"filePath", file},
                                   {"symbolName", "sym" + std::to_string(next % 50)},
                                   {"region", {{"startLine", next % 300 + 1}, {"endLine", next % 300 + 9}}}}}});
  }
  return {{"repoRoot", root}, {"taskId", "bench"}, {"events", std::move(events)}};
}

void BM_DifEventsBatch100(benchmark::State& state) {
  Repo repo;
  rerev::dif::DifRuntime rt;
  Context ctx = Context::background();
  int64_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Value params = batch(repo.path, next, 1000);
    state.ResumeTiming();
    auto r = rt.appendEvents(ctx, params);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_DifEventsBatch100)->Unit(benchmark::kMillisecond);

// The run of 100,000 binding events, 100 on each of 1,000 files, built once per process
// (every repetition of the benchmark reads the same database).
struct BigRun {
  Repo repo;
  rerev::hub::Hub hub;
  rerev::dif::DifRuntime& rt = hub.difRuntime();
  std::string error;
  BigRun() {
    Context ctx = Context::background();
    int64_t next = 0;
    while (next < 100'000 && error.empty()) {
      auto r = rt.appendEvents(ctx, batch(repo.path, next, 1000));
      if (!r) error = r.error().text();
    }
  }
};

BigRun& bigRun() {
  static BigRun run;
  return run;
}

// The shared run, or null with the benchmark skipped when it could not be set up.
BigRun* bigRunOrSkip(benchmark::State& state) {
  BigRun& run = bigRun();
  if (run.error.empty()) return &run;
  state.SkipWithError(run.error.c_str());
  return nullptr;
}

void BM_ProjectionsFileOf100kEvents(benchmark::State& state) {
  BigRun* shared = bigRunOrSkip(state);
  if (shared == nullptr) return;
  BigRun& run = *shared;
  Context ctx = Context::background();
  Value params = {{"repoRoot", run.repo.path}, {"filePath", "src/file417.ts"}};
  for (auto _ : state) {
    auto r = run.rt.project(ctx, params, "file");
    if (!r || (*r)["payload"]["bindingCount"] != 100) {
      state.SkipWithError(r ? "wrong binding count" : r.error().text().c_str());
      return;
    }
  }
}
BENCHMARK(BM_ProjectionsFileOf100kEvents)->Unit(benchmark::kMillisecond);

// The same projection right after each new event of the run (stored and folded outside
// the timing), as an agent works: append, then read.
void BM_ProjectionsFileOf100kEventsAfterANewEvent(benchmark::State& state) {
  BigRun* shared = bigRunOrSkip(state);
  if (shared == nullptr) return;
  BigRun& run = *shared;
  Context ctx = Context::background();
  Value params = {{"repoRoot", run.repo.path}, {"filePath", "src/file417.ts"}};
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Value event = {{"repoRoot", run.repo.path},
                   {"taskId", "bench"},
                   {"eventId", "evt-late-" + std::to_string(++n)},
                   {"type", "binding"},
                   {"payload", {{"bindingId", "late-" + std::to_string(n)}, {"filePath", "src/late.ts"}}}};
    auto added = run.rt.appendEvents(ctx, event);
    state.ResumeTiming();
    auto r = run.rt.project(ctx, params, "file");
    if (!added || !r || (*r)["payload"]["bindingCount"] != 100) {
      state.SkipWithError(!added ? added.error().text().c_str() : r ? "wrong binding count" : r.error().text().c_str());
      return;
    }
  }
}
BENCHMARK(BM_ProjectionsFileOf100kEventsAfterANewEvent)->Unit(benchmark::kMillisecond);

// The whole "projectionsFile" request as the daemon serves it once the line is read:
// the parameters decoded, the projection, and the reply written.
void BM_ProjectionsFileOf100kEvents_Handler(benchmark::State& state) {
  BigRun* shared = bigRunOrSkip(state);
  if (shared == nullptr) return;
  BigRun& run = *shared;
  Context ctx = Context::background();
  Value params = {{"repoRoot", run.repo.path}, {"filePath", "src/file417.ts"}};
  const std::string paramsText = params.dump();
  rerev::rpc::Call call{ctx, run.hub, "projectionsFile", rerev::rpc::Params{paramsText}};
  const rerev::rpc::TypedRoute route =
      rerev::rpc::route<rerev::rpc::ProjectionQueryParams, &rerev::rpc::handleProjectionsFile>("projectionsFile");
  size_t bytes = 0;
  for (auto _ : state) {
    auto reply = route.handler(call);
    if (!reply || !reply->has_value()) {
      state.SkipWithError(reply ? "no reply" : reply.error().text().c_str());
      return;
    }
    bytes = (*reply)->text.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["replyBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ProjectionsFileOf100kEvents_Handler)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
