// The agent runtime on SQLite files on disk (write-ahead log, synchronous NORMAL):
// "zenk.claimRegion" through the daemon with 10,000 claims held in the repository (the
// claims table has its primary key only), and "zenk.listPromptTurns" paging through
// 100,000 turns, 100 a page, with the indexes of the test repository's migrations.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "agent/zenk_runtime.h"
#include "common/clock.h"
#include "common/random_id.h"
#include "dif/dif_runtime.h"
#include "support/dif_migrations.h"
#include "support/harness.h"

namespace {

using rerev::Context;
using rerev::json::Value;

struct Repo {
  std::string path = std::filesystem::temp_directory_path().string() + "/rerev-bench-agent-" + rerev::newUuid();
  Repo() { rerev::testing::writeDifMigrations(path); }
  ~Repo() { std::filesystem::remove_all(path); }
};

void BM_ClaimRegionThroughDaemonWith10kClaims(benchmark::State& state) {
  Repo repo;
  {
    rerev::dif::DIFRuntime dif;
    auto h = dif.openZenkDB(repo.path);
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
  for (auto _ : state) {
    params["filePath"] = "src/file" + std::to_string(i % 500) + ".ts";
    params["startLine"] = 1000 + i;  // past every seeded range: never a conflict
    params["endLine"] = 1000 + i;
    ++i;
    auto a = d.call(i, "zenk.claimRegion", params);
    if (!a || !(*a)["result"].is_object() || (*a)["result"]["ok"] != true) {
      state.SkipWithError(a ? a->dump().c_str() : "no answer");
      return;
    }
  }
}
BENCHMARK(BM_ClaimRegionThroughDaemonWith10kClaims)->Unit(benchmark::kMillisecond)->Iterations(2000);

void BM_ListPromptTurnsPagesOf100(benchmark::State& state) {
  Repo repo;
  rerev::dif::DIFRuntime dif;
  rerev::agent::ZenkRuntime zenk(dif);
  Context ctx = Context::background();
  int64_t base = 1'700'000'000'000;
  for (int b = 0; b < 1000; ++b) {
    Value events = Value::array();
    for (int i = 0; i < 100; ++i) {
      int n = b * 100 + i;
      events.push_back({{"eventId", "evt-" + std::to_string(n)},
                        {"type", "prompt_turn"},
                        {"occurredAt", base + n / 3},  // three turns per millisecond
                        {"payload", {{"promptTurnId", "pt-" + std::to_string(n)},
                                     {"featureBranch", "main"},
                                     {"status", "done"},
                                     {"startedAt", base + n / 3},
                                     {"finishedAt", base + n / 3},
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
  // limit is at most 50: two listing calls make a page of 100.
  Value cursor = nullptr;
  int64_t pages = 0;
  double worstMs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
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
    worstMs = std::max(worstMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    ++pages;
  }
  state.counters["pages"] = static_cast<double>(pages);
  state.counters["worst_page_ms"] = worstMs;
}
BENCHMARK(BM_ListPromptTurnsPagesOf100)->Unit(benchmark::kMillisecond)->Iterations(1000);

}  // namespace

BENCHMARK_MAIN();
