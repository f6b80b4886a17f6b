/*
 * Builds a collaboration database on the engine a test names and writes the rows the room view
 * reads. RoomDb::create comes first: it opens the handle, adds what the layout lacks and settles
 * the repository id that later writes use. Claims, markers and tasks are then inserted through
 * exec with the table and units of the layout, while projections and operations go through the
 * stores on the same handle. A fake room lister and a region entry builder supply the inputs that
 * do not come from tables.
 */
#include "room_db.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/text.h"
#include "roomview/room_reads.h"
#include "stores/projection_store.h"
#include "stores/region_store.h"
#include "stores/sql_helpers.h"
#include "support/pg_server.h"

namespace rerev::testing {

// The delivery tests use these words as GoogleTest parameter names, which must be unique and free
// of blanks and punctuation.
std::string engineName(Engine e) {
  switch (e) {
    case Engine::kSqlite:
      return "Sqlite";
    case Engine::kPgLegacy:
      return "PgLegacy";
    case Engine::kPgContext:
      return "PgContext";
    case Engine::kPgContextNoOperationLog:
      return "PgContextNoOperationLog";
  }
  return "?";
}

// Returns null on any failure, after writing the reason to failure, which must therefore point to
// a string.
std::unique_ptr<RoomDb> RoomDb::create(Engine engine, std::string* failure) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<RoomDb> d(new RoomDb());
  d->engine_ = engine;
  if (engine == Engine::kSqlite) {
    // The object owns the directory. dir_ is declared before handle_, so on destruction the handle
    // is released before the directory.
    d->dir_ = std::make_unique<TempDir>("rerev-roomview-");
    d->url_ = d->dir_->file("collab.db");
  } else {
    PgLayout layout = engine == Engine::kPgContext                 ? PgLayout::kContextPlane
                      : engine == Engine::kPgContextNoOperationLog ? PgLayout::kContextPlaneNoOperationLog
                                                                   : PgLayout::kLegacy;
    auto pg = createPgDatabase(layout);
    if (!pg) {
      *failure = "PostgreSQL test server unavailable: " + pg.error().text();
      return nullptr;
    }
    d->url_ = pg->url;
  }
  auto handle = db::open(d->ctx_, d->url_);
  if (!handle) {
    *failure = "open " + d->url_ + ": " + handle.error().text();
    return nullptr;
  }
  d->handle_ = *handle;

  // Runs one setup statement and records its text with the error. Joined with || below, the calls
  // stop at the first that fails.
  auto run = [&](const std::string& sql) -> bool {
    auto r = d->handle_->db().exec(d->ctx_, sql);
    if (!r) *failure = sql + ": " + r.error().text();
    return r.has_value();
  };
  switch (engine) {
    case Engine::kSqlite: {
      // The tables other programs create on a shared SQLite file.
      if (!run("CREATE TABLE region_claims (id INTEGER PRIMARY KEY AUTOINCREMENT, room_key TEXT NOT NULL,"
               " client_id TEXT NOT NULL, file_path TEXT NOT NULL, start_line INTEGER, end_line INTEGER,"
               " task_id TEXT, expires_at REAL, created_at REAL)") ||
          !run("CREATE TABLE insertion_marker_offset_entries (id INTEGER PRIMARY KEY AUTOINCREMENT,"
               " room_key TEXT NOT NULL, file_path TEXT NOT NULL, target_client_id TEXT, baseline_start INTEGER,"
               " baseline_end INTEGER, marker_id TEXT, marker_rev INTEGER, order_key INTEGER,"
               " marker_offset INTEGER, updated_at REAL NOT NULL)") ||
          !run("CREATE TABLE tasks (id TEXT PRIMARY KEY, repo_id TEXT, team_id TEXT, task_branch TEXT,"
               " status TEXT, integrated_at INTEGER, updated_at INTEGER NOT NULL DEFAULT 0)")) {
        return nullptr;
      }
      // On SQLite the repository id is the plain text "a:r"; no repository row is needed.
      d->projectionRepoId_ = "a:r";
      // The region store's own tables, as any store opened on the file creates them.
      if (auto regions = stores::RegionStore::open(d->ctx_, d->url_); !regions) {
        *failure = regions.error().text();
        return nullptr;
      }
      stores::ProjectionStore store{stores::RegionStore(d->handle_)};
      // setRoomProjection and setFileEntries write to these tables, so they are created before any
      // test runs.
      if (auto st = store.ensureProjectionSchema(d->ctx_); !st) {
        *failure = st.error().text();
        return nullptr;
      }
      break;
    }
    // Nothing is added here, and projectionRepoId_ stays empty, which makes the projection writers
    // fail their assertion.
    case Engine::kPgLegacy:
      break;
    case Engine::kPgContext:
    case Engine::kPgContextNoOperationLog: {
      // The database makes the id. It is read back as text, and the inserts below cast it to uuid
      // again.
      auto row = d->handle_->db().queryRow(
          d->ctx_, "INSERT INTO public.repos(author_tag, repo_name) VALUES ('a', 'r') RETURNING id::text");
      if (!row) {
        *failure = row.error().text();
        return nullptr;
      }
      d->projectionRepoId_ = (*row)[0].textOr();
      break;
    }
  }
  return d;
}

// Turns "VALUES (?, ?)" into "VALUES ($1, $2)" on PostgreSQL and leaves the text alone on SQLite.
// Every question mark is replaced, even inside quotes, so statements must use it only as a
// placeholder.
std::string RoomDb::sql(std::string text) const {
  if (!postgres()) return text;
  std::string out;
  int n = 0;
  for (char c : text) {
    if (c == '?') {
      out += "$" + std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

void RoomDb::exec(const std::string& text, const std::vector<db::Value>& params) {
  auto r = handle_->db().exec(ctx_, sql(text), params);
  // A failed ASSERT returns from this method only; the calling test goes on unless it checks for
  // fatal failures.
  ASSERT_TRUE(r.has_value()) << text << ": " << r.error().text();
}

void RoomDb::addClaim(const std::string& room, const std::string& client, const std::string& file, int64_t start,
                      int64_t end, std::optional<double> expiresAt, double createdAt) {
  if (contextPlane()) {
    // The context plane keeps times as whole milliseconds, so 1.5 seconds is stored as 1500. A
    // claim without expiry stays null in both layouts.
    std::optional<int64_t> expiresMs;
    if (expiresAt) expiresMs = stores::truncToInt64(*expiresAt * 1000);
    exec(
        "INSERT INTO public.zenk_context_claims(repo_id, room_key, claim_kind, status, claimant_id, file_path,"
        " start_line, end_line, task_id, expires_at, created_at)"
        " VALUES (CAST(? AS uuid), ?, 'region', 'active', ?, ?, ?, ?, 'task-1', ?, ?)",
        {projectionRepoId_, room, client, file, start, end, expiresMs, stores::truncToInt64(createdAt * 1000)});
    return;
  }
  // The legacy tables take the seconds as given, fractions included.
  exec(
      "INSERT INTO region_claims(room_key, client_id, file_path, start_line, end_line, task_id, expires_at,"
      " created_at) VALUES (?, ?, ?, ?, ?, 'task-1', ?, ?)",
      {room, client, file, start, end, expiresAt, createdAt});
}

void RoomDb::addMarker(const std::string& room, const std::string& file, const std::string& target,
                       const std::string& markerId, int64_t offset, double updatedAt) {
  // Both layouts store the same fixed values for what the caller cannot choose: baseline 1 to 2,
  // revision 3 and order key 4. Only the time unit differs.
  if (contextPlane()) {
    exec(
        "INSERT INTO public.zenk_context_markers(repo_id, room_key, marker_kind, file_path, target_client_id,"
        " baseline_start, baseline_end, marker_id, marker_rev, order_key, marker_offset, updated_at)"
        " VALUES (CAST(? AS uuid), ?, 'entry', ?, ?, 1, 2, ?, 3, 4, ?, ?)",
        {projectionRepoId_, room, file, target, markerId, offset, stores::truncToInt64(updatedAt * 1000)});
    return;
  }
  exec(
      "INSERT INTO insertion_marker_offset_entries(room_key, file_path, target_client_id, baseline_start,"
      " baseline_end, marker_id, marker_rev, order_key, marker_offset, updated_at)"
      " VALUES (?, ?, ?, 1, 2, ?, 3, 4, ?, ?)",
      {room, file, target, markerId, offset, updatedAt});
}

void RoomDb::addTask(const std::string& id, const std::string& branch, const std::string& status,
                     std::optional<int64_t> integratedAt, int64_t updatedAt) {
  // Stays null outside the context plane, where there is no repository row to point to.
  std::optional<std::string> repoId;
  if (contextPlane()) repoId = projectionRepoId_;
  std::string table = postgres() ? "public.tasks" : "tasks";
  // The uuid cast also accepts the null of the legacy PostgreSQL layout. Both times are stored as
  // passed, without the conversion that claims and markers get.
  exec("INSERT INTO " + table +
           "(id, repo_id, team_id, task_branch, status, integrated_at, updated_at)"
           " VALUES (?, " +
           (postgres() ? "CAST(? AS uuid)" : "?") + ", 'a:r:main', ?, ?, ?, ?)",
       {id, repoId, branch, status, integratedAt, updatedAt});
}

void RoomDb::setRoomProjection(const std::string& room, int64_t version, const json::Value& digest) {
  // Needs an engine with projections; on kPgLegacy this ends the method before anything is
  // written.
  ASSERT_FALSE(projectionRepoId_.empty()) << "no projection tables on " << engineName(engine_);
  stores::ProjectionStore store{stores::RegionStore(handle_)};
  auto st = store.upsertRoomProjection(ctx_, projectionRepoId_, room, version, digest, 0, 0, 0, 0, unixMillis());
  ASSERT_TRUE(st.has_value()) << st.error().text();
}

void RoomDb::setFileEntries(const std::string& room, const std::string& file, const std::vector<json::Value>& entries) {
  ASSERT_FALSE(projectionRepoId_.empty()) << "no projection tables on " << engineName(engine_);
  stores::ProjectionStore store{stores::RegionStore(handle_)};
  // The entries are stored for one file of the room, so a room with several files needs one call
  // for each.
  auto st = store.upsertFileProjection(ctx_, projectionRepoId_, room, file, 1, json::Value::object(), 0, 0, 0, entries,
                                       unixMillis());
  ASSERT_TRUE(st.has_value()) << st.error().text();
}

int64_t RoomDb::logOperation(const std::string& room, const std::string& client, const std::string& file,
                             double timestampSeconds) {
  stores::RegionStore store(handle_);
  json::Value data = json::Value::object();
  data["filePath"] = file;
  auto version = store.logOperation(ctx_, room, client, file, timestampSeconds, "region_update", data, "");
  // EXPECT is used because ASSERT returns without a value and would not compile in a method that
  // returns one. After a failure the caller gets 0.
  EXPECT_TRUE(version.has_value()) << (version ? "" : version.error().text());
  return version.value_or(0);
}

std::vector<roomview::RoomRuntimeRepoRoomInfo> FakeRooms::listRepoRooms(const std::string& authorTag,
                                                              const std::string& repoName) {
  // Counted before any matching, so a test can tell that the lister was not asked at all.
  ++calls;
  // The closing colon keeps repositories apart: "a:r:" matches "a:r:main" but not "a:rx:main".
  std::string prefix = authorTag + ":" + repoName + ":";
  std::vector<std::string> matching;
  for (const auto& k : keys) {
    if (hasPrefix(k, prefix)) matching.push_back(k);
  }
  // Sorting makes the answer independent of the order in which a test filled keys.
  std::sort(matching.begin(), matching.end());
  std::vector<roomview::RoomRuntimeRepoRoomInfo> out;
  // Moves from the local copies, so keys stays intact for the next call. Each room is reported
  // with the same fixed 1.
  for (auto& k : matching) out.push_back(roomview::RoomRuntimeRepoRoomInfo{std::move(k), 1});
  return out;
}

json::Value regionEntry(const std::string& client, const std::string& file, int64_t start, int64_t end,
                        double updatedAt) {
  json::Value e = json::Value::object();
  e["type"] = "region_broadcast";
  e["clientId"] = client;
  e["filePath"] = file;
  e["ranges"] = json::Value::array({json::Value{{"start", start}, {"end", end}}});
  // Zero, the default, leaves the member out, so the entry has no update time at all.
  if (updatedAt != 0) e["updatedAt"] = updatedAt;
  return e;
}

}  // namespace rerev::testing
