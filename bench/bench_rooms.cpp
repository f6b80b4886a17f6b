// The room side's figures: a poll over 10,000 sessions in 1,000 rooms (nothing due, and
// 1,000 pings due), "applyRegionUpdate" with 1,000 typed ranges against 200 other
// clients holding 10,000 ranges in the same file, and through the real binary
// "roomDispatch" of a 100-byte payload to 100 members, pipelined; and in the process
// 10,000 buffered updates with distinct room, client and file keys persisted by one
// flush on SQLite and on PostgreSQL, with the statements each update costs; and through
// the binary, acknowledged updates sent one at a time, on SQLite and on PostgreSQL (both
// layouts), and in the process with the statements and round trips each costs, beside
// PostgreSQL's own rate of single-row commits on the same server; and
// the mix of many clients: 200 members in rooms of 10 (and in one room of 200), half (or
// all) of their updates acknowledged, pipelined, counted against the daemon's own CPU time;
// and beside them SQLite's own rate of single-row transactions.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "daemon_child.h"

#include "common/context.h"
#include "db/handle.h"
#include "db/sql.h"
#include "hub/hub.h"
#include "rooms/region_engine.h"
#include "rooms/room_runtime.h"
#include "rpc/routes.h"
#include "support/db_backends.h"
#include "support/pg_server.h"

namespace {

using rerev::rooms::RoomRuntime;
using Clock = std::chrono::steady_clock;
constexpr int64_t kT = 4102444800000;

std::unique_ptr<RoomRuntime> runtimeWithSessions(int64_t& now) {
  auto rt = std::make_unique<RoomRuntime>(rerev::rooms::RoomRuntimeConfig{}, [&now] { return now; });
  for (int room = 0; room < 1000; ++room) {
    for (int c = 0; c < 10; ++c) {
      rerev::rooms::JoinParams p;
      p.clientId = "client-" + std::to_string(room) + "-" + std::to_string(c);
      p.roomKey = "author:repo:branch-" + std::to_string(room);
      p.transportId = "t-" + p.clientId;
      // One session in ten idles from the start; the rest stay active.
      p.nowUnixMs = c == 0 ? kT : kT + 100000;
      (void)rt->join(p);
    }
  }
  return rt;
}

void BM_PollNothingDue(benchmark::State& state) {
  int64_t now = kT;
  auto rt = runtimeWithSessions(now);
  for (auto _ : state) benchmark::DoNotOptimize(rt->poll(kT + 1000));
}
BENCHMARK(BM_PollNothingDue)->Unit(benchmark::kMicrosecond);

void BM_PollThousandPingsDue(benchmark::State& state) {
  int64_t now = kT;
  for (auto _ : state) {
    state.PauseTiming();
    auto rt = runtimeWithSessions(now);
    state.ResumeTiming();
    auto r = rt->poll(kT + 15000);  // the 1,000 idle sessions are pinged
    if (r.actions->size() != 1000) state.SkipWithError("expected 1000 pings");
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    rt.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PollThousandPingsDue)->Unit(benchmark::kMicrosecond)->Iterations(30);

rerev::mapping::RangeWithChangeType typed(int64_t bs, int64_t be) {
  rerev::mapping::RangeWithChangeType r;
  r.start = r.baselineStart = bs;
  r.end = r.baselineEnd = be;
  r.changeKind = "edit";
  return r;
}

void BM_ApplyRegionUpdateCrowdedFile(benchmark::State& state) {
  rerev::rooms::RegionEngine engine([] { return kT; });
  for (int c = 0; c < 200; ++c) {
    rerev::rooms::RegionUpdateRequest other;
    other.roomKey = "A:R:main";
    other.clientId = "other-" + std::to_string(c);
    other.filePath = "big.ts";
    other.ranges = {{1, 1}};
    for (int i = 0; i < 50; ++i) {
      const int64_t start = (c * 50 + i) * 20 + 1;
      other.rangesWithTypes.push_back(typed(start, start + 5));
    }
    (void)engine.applyRegionUpdate(other);
  }
  rerev::rooms::RegionUpdateRequest mine;
  mine.roomKey = "A:R:main";
  mine.clientId = "me";
  mine.filePath = "big.ts";
  for (int i = 0; i < 1000; ++i) {
    const int64_t start = i * 200 + 10;  // between the others' ranges, some touching
    mine.ranges.push_back({start, start + 3});
    mine.rangesWithTypes.push_back(typed(start, start + 3 + (i % 7 == 0 ? 1000 : 0)));
  }
  for (auto _ : state) {
    mine.nowMs = kT;
    auto r = engine.applyRegionUpdate(mine);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ApplyRegionUpdateCrowdedFile)->Unit(benchmark::kMicrosecond);

// The marker metadata of 1,000 typed ranges alone, the hashing part of the update.
void BM_NormalizeThousandRanges(benchmark::State& state) {
  std::vector<rerev::mapping::RangeWithChangeType> ranges;
  for (int i = 0; i < 1000; ++i) ranges.push_back(typed(i * 200 + 10, i * 200 + 13));
  for (auto _ : state) {
    benchmark::DoNotOptimize(rerev::rooms::normalizeRangesWithMarkerMetadata("big.ts", "me", ranges, kT, {}));
  }
}
BENCHMARK(BM_NormalizeThousandRanges)->Unit(benchmark::kMicrosecond);

// ---- through the binary ----

using Child = rerev::bench::DaemonChild;

void BM_PipelinedRoomDispatch(benchmark::State& state) {
  Child d({"ZENK_SERVER_PING_ENABLED=off"});
  std::string joins;
  for (int c = 0; c < 100; ++c) {
    joins += R"({"jsonrpc":"2.0","id":0,"method":"roomJoin","params":{"clientId":"member-)" + std::to_string(c) +
             R"(","roomKey":"A:R:main","transportId":"transport-)" + std::to_string(c) + R"(","nowUnixMs":)" +
             std::to_string(kT) + "}}\n";
  }
  d.writeAll(joins);
  d.readLines(100);
  const std::string payload = R"({"type":"note","text":")" + std::string(70, 'x') + R"("})";  // 100 bytes
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"roomDispatch","params":{"roomKey":"A:R:main","payload":)" +
                           payload + "}}\n";
  constexpr size_t kCalls = 20000;
  std::string batch;
  for (size_t i = 0; i < kCalls; ++i) batch += line;
  double seconds = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::thread writer([&] { d.writeAll(batch); });
    bytes += d.readLines(kCalls);
    writer.join();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    seconds += s;
    state.SetIterationTime(s);
  }
  state.counters["calls_per_s"] = static_cast<double>(kCalls * state.iterations()) / seconds;
  state.counters["out_MB_per_s"] = static_cast<double>(bytes) / seconds / 1e6;
}
BENCHMARK(BM_PipelinedRoomDispatch)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- persistence, in the process ----

// 10,000 "roomEnqueueRegionUpdate" calls with distinct room, client and file keys at a
// far-future nowMs, then one timed "roomFlushBufferedRegions" that persists them all;
// the statements the database ran for the flush are counted per update.
rerev::rpc::HandlerResult callHandler(rerev::hub::Hub& hub, std::string_view method, const nlohmann::json& params) {
  const std::string text = params.dump();
  return rerev::rpc::dispatchRoute(rerev::Context::background(), hub, method, rerev::rpc::resolveRoute(method),
                                   rerev::rpc::Params{text});
}

// A database of `backend` holding the repository A/R, and a handle on it; nullopt
// (the benchmark skipped with the reason) when either cannot be had.
struct BenchDatabase {
  rerev::testing::BackendDatabase db;
  rerev::db::HandleRef handle;
};
std::optional<BenchDatabase> openBenchDatabase(benchmark::State& state, rerev::testing::Backend backend) {
  auto db = rerev::testing::createBackendDatabase(backend);
  if (!db) {
    state.SkipWithError(db.error().text().c_str());
    return std::nullopt;
  }
  (void)rerev::testing::addRepo(*db, "A", "R");
  auto handle = rerev::db::open(rerev::Context::background(), db->url);
  if (!handle) {
    state.SkipWithError(handle.error().text().c_str());
    return std::nullopt;
  }
  return BenchDatabase{std::move(*db), std::move(*handle)};
}

void persistBenchmark(benchmark::State& state, rerev::testing::Backend backend) {
  auto opened = openBenchDatabase(state, backend);
  if (!opened) return;
  const rerev::testing::BackendDatabase& db = opened->db;
  rerev::db::Handle& handle = *opened->handle;
  const int kUpdates = static_cast<int>(state.range(0));
  double seconds = 0;
  uint64_t statements = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();  // the CPU column counts the flush only
    rerev::hub::Hub hub;
    for (int i = 0; i < kUpdates; ++i) {
      const std::string n = std::to_string(round) + "-" + std::to_string(i);
      auto r = callHandler(hub, "roomEnqueueRegionUpdate",
                           {{"databaseUrl", db.url},
                            {"roomKey", "A:R:b" + n},
                            {"clientId", "c" + n},
                            {"filePath", "src/f" + n + ".ts"},
                            {"ranges", {{{"start", 1}, {"end", 3}}}},
                            {"rangesWithTypes", {{{"start", 1}, {"end", 3}, {"changeKind", "edit"}}}},
                            {"nowMs", kT}});
      if (!r) {
        state.SkipWithError(r.error().text().c_str());
        return;
      }
    }
    ++round;
    state.ResumeTiming();
    const uint64_t before = handle.db().statementCount();
    auto t0 = Clock::now();
    auto flushed = callHandler(hub, "roomFlushBufferedRegions", {{"databaseUrl", db.url}, {"nowMs", kT + 1000}});
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!flushed) {
      state.SkipWithError(flushed.error().text().c_str());
      return;
    }
    statements += handle.db().statementCount() - before;
    seconds += s;
    state.SetIterationTime(s);
  }
  const double updates = static_cast<double>(kUpdates) * static_cast<double>(state.iterations());
  state.counters["updates_per_s"] = updates / seconds;
  state.counters["statements_per_update"] = static_cast<double>(statements) / updates;
}

void BM_PersistSqlite(benchmark::State& state) { persistBenchmark(state, rerev::testing::Backend::kSqlite); }
void BM_PersistPostgresContext(benchmark::State& state) {
  persistBenchmark(state, rerev::testing::Backend::kPostgresContext);
}
void BM_PersistPostgresLegacy(benchmark::State& state) {
  persistBenchmark(state, rerev::testing::Backend::kPostgresLegacy);
}
BENCHMARK(BM_PersistSqlite)->Arg(100)->Arg(10000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PersistPostgresContext)->Arg(100)->Arg(10000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PersistPostgresLegacy)->Arg(100)->Arg(10000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The same acknowledged updates as below (1,000 from the 20 members of one room over 50
// files, one at a time) in the process, with what each costs the database: statements,
// and the times it waits on the server (round trips).
void ackedInProcessBenchmark(benchmark::State& state, rerev::testing::Backend backend) {
  auto opened = openBenchDatabase(state, backend);
  if (!opened) return;
  const rerev::testing::BackendDatabase& db = opened->db;
  rerev::db::Handle& handle = *opened->handle;
  constexpr int kMembers = 20;
  constexpr int kUpdates = 1000;
  rerev::hub::Hub hub;
  for (int c = 0; c < kMembers; ++c) {
    const std::string client = "c" + std::to_string(c);
    (void)callHandler(
        hub, "roomJoin",
        {{"clientId", client}, {"roomKey", "A:R:main"}, {"transportId", "t-" + client}, {"nowUnixMs", kT}});
  }
  double seconds = 0;
  uint64_t statements = 0, trips = 0;
  int round = 0;
  for (auto _ : state) {
    const uint64_t s0 = handle.db().statementCount();
    const uint64_t r0 = handle.db().roundTripCount();
    auto t0 = Clock::now();
    for (int i = 0; i < kUpdates; ++i) {
      const int64_t line = 1 + (round * kUpdates + i) % 400;
      auto r = callHandler(hub, "roomEnqueueRegionUpdate",
                           {{"databaseUrl", db.url},
                            {"roomKey", "A:R:main"},
                            {"clientId", "c" + std::to_string(i % kMembers)},
                            {"filePath", "src/f" + std::to_string(i % 50) + ".ts"},
                            {"ranges", {{{"start", line}, {"end", line + 2}}}},
                            {"rangesWithTypes", {{{"start", line}, {"end", line + 2}, {"changeKind", "edit"}}}},
                            {"nowMs", kT},
                            {"ackRequired", true}});
      if (!r) {
        state.SkipWithError(r.error().text().c_str());
        return;
      }
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    ++round;
    seconds += s;
    state.SetIterationTime(s);
    statements += handle.db().statementCount() - s0;
    trips += handle.db().roundTripCount() - r0;
  }
  const double n = static_cast<double>(kUpdates) * static_cast<double>(state.iterations());
  state.counters["updates_per_s"] = n / seconds;
  state.counters["statements_per_update"] = static_cast<double>(statements) / n;
  state.counters["round_trips_per_update"] = static_cast<double>(trips) / n;
}

void BM_AckedInProcessSqlite(benchmark::State& state) {
  ackedInProcessBenchmark(state, rerev::testing::Backend::kSqlite);
}
void BM_AckedInProcessPostgresContext(benchmark::State& state) {
  ackedInProcessBenchmark(state, rerev::testing::Backend::kPostgresContext);
}
void BM_AckedInProcessPostgresLegacy(benchmark::State& state) {
  ackedInProcessBenchmark(state, rerev::testing::Backend::kPostgresLegacy);
}
BENCHMARK(BM_AckedInProcessSqlite)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AckedInProcessPostgresContext)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AckedInProcessPostgresLegacy)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// PostgreSQL's own commit rate on the same server, configured as the tests and the
// benchmarks above have it: single-row transactions one after another, as pgbench's
// simple updates are, each an UPDATE of one random row of 100,000 that commits by itself
// (one round trip each).
void BM_PostgresSingleRowCommits(benchmark::State& state) {
  auto db = rerev::testing::createBackendDatabase(rerev::testing::Backend::kPostgresLegacy);
  if (!db) {
    state.SkipWithError(db.error().text().c_str());
    return;
  }
  auto opened = rerev::db::Database::openPostgres(db->url);
  if (!opened) {
    state.SkipWithError(opened.error().text().c_str());
    return;
  }
  rerev::db::Database& pg = **opened;
  const rerev::Context ctx = rerev::Context::background();
  if (auto st = pg.execScript(ctx,
                              "CREATE TABLE bench_accounts (aid integer PRIMARY KEY, abalance integer NOT NULL); "
                              "INSERT INTO bench_accounts SELECT g, 0 FROM generate_series(1, 100000) g");
      !st) {
    state.SkipWithError(st.error().text().c_str());
    return;
  }
  constexpr int kCommits = 5000;
  uint64_t seed = 42;
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kCommits; ++i) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      const int64_t aid = 1 + static_cast<int64_t>((seed >> 33) % 100000);
      auto r = pg.exec(ctx, "UPDATE bench_accounts SET abalance = abalance + $1 WHERE aid = $2",
                       {static_cast<int64_t>(seed % 5000) - 2500, aid});
      if (!r) {
        state.SkipWithError(r.error().text().c_str());
        return;
      }
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    seconds += s;
    state.SetIterationTime(s);
  }
  state.counters["commits_per_s"] = static_cast<double>(kCommits) * static_cast<double>(state.iterations()) / seconds;
}
BENCHMARK(BM_PostgresSingleRowCommits)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- acknowledged updates, through the real binary ----

// 1,000 "roomEnqueueRegionUpdate" calls with ackRequired from the 20 members of one room
// over 50 files, sent one at a time as a host sends them: each is persisted before it is
// answered. Updates per second on SQLite and on PostgreSQL, in one run.
void ackedUpdatesBenchmark(benchmark::State& state, rerev::testing::Backend backend) {
  auto db = rerev::testing::createBackendDatabase(backend);
  if (!db) {
    state.SkipWithError(db.error().text().c_str());
    return;
  }
  (void)rerev::testing::addRepo(*db, "A", "R");
  constexpr int kMembers = 20;
  constexpr int kUpdates = 1000;
  rerev::bench::DaemonChild child;
  int id = 0;
  auto call = [&](std::string_view method, const nlohmann::json& params) {
    nlohmann::json line = {{"jsonrpc", "2.0"}, {"id", ++id}, {"method", method}, {"params", params}};
    child.writeAll(line.dump() + "\n");
    std::string answer;
    do child.readLines(1, &answer);  // notifications on the way are passed over
    while (answer.find("\"method\"") != std::string::npos);
    return answer.find("\"error\"") == std::string::npos;
  };
  for (int c = 0; c < kMembers; ++c) {
    const std::string client = "c" + std::to_string(c);
    if (!call("roomJoin", {{"clientId", client}, {"roomKey", "A:R:main"}, {"transportId", "t-" + client},
                           {"nowUnixMs", kT}})) {
      state.SkipWithError("roomJoin failed");
      return;
    }
  }
  double seconds = 0;
  int round = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kUpdates; ++i) {
      const int64_t line = 1 + (round * kUpdates + i) % 400;
      if (!call("roomEnqueueRegionUpdate",
                {{"databaseUrl", db->url},
                 {"roomKey", "A:R:main"},
                 {"clientId", "c" + std::to_string(i % kMembers)},
                 {"filePath", "src/f" + std::to_string(i % 50) + ".ts"},
                 {"ranges", {{{"start", line}, {"end", line + 2}}}},
                 {"rangesWithTypes", {{{"start", line}, {"end", line + 2}, {"changeKind", "edit"}}}},
                 {"nowMs", kT},
                 {"ackRequired", true}})) {
        state.SkipWithError("roomEnqueueRegionUpdate failed");
        return;
      }
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    ++round;
    seconds += s;
    state.SetIterationTime(s);
  }
  state.counters["updates_per_s"] = static_cast<double>(kUpdates) * static_cast<double>(state.iterations()) / seconds;
}

void BM_AckedUpdatesSqlite(benchmark::State& state) { ackedUpdatesBenchmark(state, rerev::testing::Backend::kSqlite); }
void BM_AckedUpdatesPostgresContext(benchmark::State& state) {
  ackedUpdatesBenchmark(state, rerev::testing::Backend::kPostgresContext);
}
void BM_AckedUpdatesPostgresLegacy(benchmark::State& state) {
  ackedUpdatesBenchmark(state, rerev::testing::Backend::kPostgresLegacy);
}
BENCHMARK(BM_AckedUpdatesSqlite)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AckedUpdatesPostgresContext)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AckedUpdatesPostgresLegacy)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- many clients at once, through the real binary ----

// The daemon's own CPU time so far (user and system), in seconds.
double childCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// 200 clients in rooms of `range(0)` members each (on branches with no mirror rooms),
// subscribed to "room.runtime" as a host is, send `range(2)` region updates round the
// clients, five files each (the same five for the whole room when `range(3)`, so that
// each file holds a region of every member; else each client's own), at the real time;
// `range(1)` percent of them with ackRequired (each persisted and broadcast within its
// call), the rest buffered and written by the room-runtime task once due. The lines are
// pipelined as 200 hosts' would be; a last flush writes what is still held. Updates per
// second of the daemon's CPU time (user and system), which a loaded machine disturbs less
// than the wall clock, and per wall second.
void BM_RoomMix(benchmark::State& state) {
  auto db = rerev::testing::createBackendDatabase(rerev::testing::Backend::kSqlite);
  if (!db) {
    state.SkipWithError(db.error().text().c_str());
    return;
  }
  (void)rerev::testing::addRepo(*db, "A", "R");
  const int roomSize = static_cast<int>(state.range(0));
  const int ackedPercent = static_cast<int>(state.range(1));
  const int updates = static_cast<int>(state.range(2));
  const bool sharedFiles = state.range(3) != 0;
  constexpr int kClients = 200;
  Child d({"ZENK_SERVER_PING_ENABLED=off"});
  std::string setup = R"({"jsonrpc":"2.0","id":0,"method":"events.subscribe","params":{"topics":["room.runtime"]}})"
                      "\n";
  for (int c = 0; c < kClients; ++c) {
    nlohmann::json p = {{"clientId", "c" + std::to_string(c)},
                        {"roomKey", "A:R:b" + std::to_string(c / roomSize)},
                        {"transportId", "t" + std::to_string(c)},
                        {"githubUsername", "user" + std::to_string(c)}};
    setup += nlohmann::json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "roomJoin"}, {"params", p}}.dump() + "\n";
  }
  // Answers are told from notifications by their "id" member (notifications have none).
  auto readAnswers = [&](size_t answers) {
    std::string line;
    while (answers > 0) {
      d.readLines(1, &line);
      if (line.find("\"id\"") == std::string::npos) continue;
      if (line.find("\"error\"") != std::string::npos) return false;
      --answers;
    }
    return true;
  };
  d.writeAll(setup);
  if (!readAnswers(kClients + 1)) {
    state.SkipWithError("the set-up failed");
    return;
  }
  double cpu = 0, wall = 0;
  int round = 0;
  for (auto _ : state) {
    std::string batch;
    for (int i = 0; i < updates; ++i) {
      const int client = i % kClients;
      const int64_t line = 1 + (round * updates + i) % 400;
      nlohmann::json p = {{"databaseUrl", db->url},
                          {"roomKey", "A:R:b" + std::to_string(client / roomSize)},
                          {"clientId", "c" + std::to_string(client)},
                          {"filePath", (sharedFiles ? "src/f" : "src/c" + std::to_string(client) + "/f") +
                                           std::to_string((i / kClients) % 5) + ".ts"},
                          {"ranges", {{{"start", line}, {"end", line + 2}}}},
                          {"content", {{{"start", line}, {"end", line + 2}, {"content", "let x = 1;"}}}},
                          {"rangesWithTypes", {{{"start", line}, {"end", line + 2}, {"changeKind", "edit"}}}},
                          {"symbol", "render"},
                          {"ackRequired", (i + i / kClients) % 100 < ackedPercent}};  // each client in turn
      batch += nlohmann::json{{"jsonrpc", "2.0"}, {"id", i + 1}, {"method", "roomEnqueueRegionUpdate"}, {"params", p}}
                   .dump() +
               "\n";
    }
    batch += nlohmann::json{{"jsonrpc", "2.0"},
                            {"id", updates + 1},
                            {"method", "roomFlushBufferedRegions"},
                            {"params", {{"databaseUrl", db->url}, {"nowMs", kT}}}}
                 .dump() +
             "\n";
    ++round;
    const double cpu0 = childCpuSeconds(d.pid());
    auto t0 = Clock::now();
    std::thread writer([&] { d.writeAll(batch); });
    const bool answered = readAnswers(static_cast<size_t>(updates) + 1);
    writer.join();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!answered) {
      state.SkipWithError("an update failed");
      return;
    }
    cpu += childCpuSeconds(d.pid()) - cpu0;
    wall += s;
    state.SetIterationTime(s);
  }
  const double n = static_cast<double>(updates) * static_cast<double>(state.iterations());
  state.counters["updates_per_cpu_s"] = n / cpu;
  state.counters["updates_per_s"] = n / wall;
  state.counters["cpu_ms_per_update"] = cpu * 1000 / n;
}
BENCHMARK(BM_RoomMix)
    ->ArgNames({"room", "acked%", "updates", "shared"})
    ->Args({10, 50, 10000, 1})
    ->Args({200, 100, 2000, 0})
    ->Args({200, 100, 500, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// SQLite's own commit rate on this machine, for the figures above: single-row
// transactions (BEGIN IMMEDIATE, one INSERT of a row like a logged operation, COMMIT)
// with prepared statements, on a file in write-ahead-log mode with synchronous NORMAL,
// as the daemon opens its databases.
void BM_SqliteSingleRowCommit(benchmark::State& state) {
  auto db = rerev::testing::createBackendDatabase(rerev::testing::Backend::kSqlite);
  if (!db) {
    state.SkipWithError(db.error().text().c_str());
    return;
  }
  sqlite3* conn = nullptr;
  if (sqlite3_open(db->url.c_str(), &conn) != SQLITE_OK) {
    state.SkipWithError("cannot open the database");
    sqlite3_close(conn);
    return;
  }
  const char* setup =
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
      "CREATE TABLE log (id INTEGER PRIMARY KEY, room_key TEXT NOT NULL, version INTEGER NOT NULL, "
      "data TEXT, UNIQUE (room_key, version))";
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* commit = nullptr;
  if (sqlite3_exec(conn, setup, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(conn, "BEGIN IMMEDIATE", -1, &begin, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(conn, "INSERT INTO log (room_key, version, data) VALUES (?, ?, ?)", -1, &insert, nullptr) !=
          SQLITE_OK ||
      sqlite3_prepare_v2(conn, "COMMIT", -1, &commit, nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(conn));
  } else {
    const std::string data = R"({"ranges":[{"start":1,"end":3}],"content":[{"start":1,"end":3,"content":"x"}]})";
    int64_t version = 0;
    auto t0 = Clock::now();
    for (auto _ : state) {
      sqlite3_step(begin);
      sqlite3_reset(begin);
      sqlite3_bind_text(insert, 1, "A:R:main", -1, SQLITE_STATIC);
      sqlite3_bind_int64(insert, 2, ++version);
      sqlite3_bind_text(insert, 3, data.c_str(), static_cast<int>(data.size()), SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(conn));
      sqlite3_reset(insert);
      if (sqlite3_step(commit) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(conn));
      sqlite3_reset(commit);
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["commits_per_s"] = static_cast<double>(state.iterations()) / s;
  }
  sqlite3_finalize(begin);
  sqlite3_finalize(insert);
  sqlite3_finalize(commit);
  sqlite3_close(conn);
}
BENCHMARK(BM_SqliteSingleRowCommit)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

// A benchmark, like a test program, stops the PostgreSQL server it started before it
// ends, instead of leaving it to the next run's sweep of stale servers.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  int rc = 1;
  if (!benchmark::ReportUnrecognizedArguments(argc, argv)) {
    benchmark::RunSpecifiedBenchmarks();
    rc = 0;
  }
  benchmark::Shutdown();
  rerev::testing::stopPgServer();
  return rc;
}
