// Region updates persisted per second: each update logs its operation (taking the
// room's next version) and upserts the client's region row, as the region fan-out
// does, on a SQLite file and on PostgreSQL over loopback.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "common/clock.h"
#include "common/random_id.h"
#include "stores/region_store.h"
#include "support/db_backends.h"

namespace {

using rerev::Context;
using rerev::stores::RegionRecord;
using rerev::stores::RegionStore;

// Measures one log write plus one region upsert per iteration on the chosen backend. The tmpfs
// flag replaces the backend's URL with a new file under /dev/shm, so it is meant for SQLite only.
void persistUpdates(benchmark::State& state, rerev::testing::Backend backend, bool inMemoryFileSystem) {
  auto db = rerev::testing::createBackendDatabase(backend);
  if (!db) {
    state.SkipWithError(db.error().text().c_str());
    return;
  }
  if (auto st = rerev::testing::addRepo(*db, "alice", "api"); !st) {
    state.SkipWithError(st.error().text().c_str());
    return;
  }
  std::string url = db->url;
  if (inMemoryFileSystem) {
    // The same file on tmpfs: what the work costs without the disk's flushes.
    url = "/dev/shm/rerev-bench-" + rerev::newUuid() + ".sqlite3";
  }
  // Declared before the store: locals are destroyed in reverse order, so the store goes first and
  // its file is deleted after. An empty path, used when the file is not on tmpfs, deletes nothing.
  struct Remove {
    std::string path;
    ~Remove() {
      if (!path.empty()) std::filesystem::remove(path);
    }
  } remove{inMemoryFileSystem ? url : ""};
  Context ctx = Context::background();
  auto store = RegionStore::open(ctx, url);
  if (!store) {
    state.SkipWithError(store.error().text().c_str());
    return;
  }
  const std::string room = "alice:api:main";
  RegionRecord r;
  r.roomKey = room;
  r.clientId = "client-1";
  r.sourceBranch = "main";
  int64_t i = 0;
  for (auto _ : state) {
    r.filePath = "src/file" + std::to_string(i % 16) + ".ts";
    r.ranges = std::vector<rerev::LineRange>{{i % 100 + 1, i % 100 + 4}};
    // Seconds with a millisecond fraction: 1,500 ms becomes 1.5. The log entry and the row get the
    // same time.
    r.updatedAt = static_cast<double>(rerev::unixMillis()) / 1000.0;
    // Carries the same file and lines as r, so that the log entry and the region row describe one
    // update.
    rerev::json::Value op = {{"filePath", r.filePath}, {"sourceBranch", "main"},
                             {"ranges", {{{"start", i % 100 + 1}, {"end", i % 100 + 4}}}}};
    // The log entry and the upsert are two separate store calls, log first. Only failure is
    // checked here; the version returned is not used further.
    auto version = store->logOperation(ctx, room, r.clientId, r.filePath, r.updatedAt, "region_update", op, "");
    if (!version) {
      state.SkipWithError(version.error().text().c_str());
      break;
    }
    if (auto st = store->upsertRegion(ctx, r); !st) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

// The latest version of one room in a SQLite log of 100,000 rows over 100 rooms, with
// the log's index and, for comparison, without it.
void latestVersion(benchmark::State& state, bool withIndex) {
  auto db = rerev::testing::createBackendDatabase(rerev::testing::Backend::kSqlite);
  if (!db) {
    state.SkipWithError(db.error().text().c_str());
    return;
  }
  Context ctx = Context::background();
  auto store = RegionStore::open(ctx, db->url);
  if (!store) {
    state.SkipWithError(store.error().text().c_str());
    return;
  }
  auto& sql = store->handle().db();
  // Fills the log in one statement instead of 100,000 store calls. Integer division gives each
  // room the versions 1 to 1000: i = 12345 becomes version 124 of room45.
  auto filled = sql.exec(ctx,
                         "INSERT INTO revision_log (room_key, version, client_id, file_path, operation_type, "
                         "operation_data, timestamp) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n "
                         "WHERE i < 99999) SELECT 'alice:api:room' || (i % 100), i / 100 + 1, 'client', 'src/a.ts', "
                         "'region_update', '{}', 0 FROM n");
  if (!filled) {
    state.SkipWithError(filled.error().text().c_str());
    return;
  }
  // Dropped after the fill and before the timing, so that both variants read the same rows and
  // differ only in the index.
  if (!withIndex) (void)sql.exec(ctx, "DROP INDEX IF EXISTS idx_revision_log_room_version");
  int64_t i = 0;
  for (auto _ : state) {
    // Moves to another room on each call, so the lookups are spread over all 100 rooms.
    auto v = store->getLatestVersion(ctx, "alice:api:room" + std::to_string(i++ % 100));
    // Every room ends at version 1000, as its last row has i / 100 = 999. The index may change the
    // cost but not this answer.
    if (!v || *v != 1000) {
      state.SkipWithError("unexpected latest version");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Registers the cases at run time instead of with the BENCHMARK macro, since one depends on the
// machine having /dev/shm and the PostgreSQL server has to be stopped at the end.
int main(int argc, char** argv) {
  using rerev::testing::Backend;
  // Real time counts the waiting on disk flushes or on a database server, which CPU time would
  // leave out. Each case runs for at least two seconds.
  benchmark::RegisterBenchmark("RegionUpdatePersist/sqlite_file", persistUpdates, Backend::kSqlite, false)
      ->Unit(benchmark::kMicrosecond)
      ->MinTime(2.0)
      ->UseRealTime();
  if (std::filesystem::is_directory("/dev/shm")) {
    benchmark::RegisterBenchmark("RegionUpdatePersist/sqlite_file_on_tmpfs", persistUpdates, Backend::kSqlite, true)
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(2.0)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("RegionUpdatePersist/postgres_loopback_context_plane", persistUpdates,
                               Backend::kPostgresContext, false)
      ->Unit(benchmark::kMicrosecond)
      ->MinTime(2.0)
      ->UseRealTime();
  benchmark::RegisterBenchmark("RegionUpdatePersist/postgres_loopback_legacy_tables", persistUpdates,
                               Backend::kPostgresLegacy, false)
      ->Unit(benchmark::kMicrosecond)
      ->MinTime(2.0)
      ->UseRealTime();
  // Keeps the default CPU time, unlike the persist cases.
  benchmark::RegisterBenchmark("RevisionLogLatestVersion/sqlite_100k_rows", latestVersion, true)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("RevisionLogLatestVersion/sqlite_100k_rows_without_index", latestVersion, false)
      ->Unit(benchmark::kMicrosecond);
  // Takes the benchmark flags out of argv; the cases must be registered before the run starts.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Stopped once after all cases, not in persistUpdates, because two of them use PostgreSQL.
  rerev::testing::stopPgServer();
  return 0;
}
