#include "merge/structured_sync_db.h"

#include <cstdlib>
#include <memory>

#include "common/env.h"
#include "common/file_ops.h"
#include "common/path.h"
#include "common/propagate.h"
#include "common/text.h"
#include "common/workspace_write.h"
#include "db/workspace_memory.h"
#include "git/repository_origin.h"
#include "merge/zenk_dir.h"

namespace rerev::merge {
namespace {

constexpr std::string_view kSqliteFiles = db::kCreateStructuredSyncFiles;

// Millisecond times and revisions outgrow a 32-bit INTEGER on PostgreSQL.
constexpr std::string_view kPostgresFiles = R"(CREATE TABLE IF NOT EXISTS zenk_structured_sync_files (
  workspace_root TEXT NOT NULL,
  file_path TEXT NOT NULL,
  resolver TEXT NOT NULL,
  paused INTEGER NOT NULL DEFAULT 0,
  revision BIGINT NOT NULL DEFAULT 0,
  fence_token TEXT NOT NULL,
  canonical_hash TEXT NOT NULL DEFAULT '',
  holder_client_id TEXT,
  pending_decision TEXT,
  updated_at BIGINT NOT NULL,
  PRIMARY KEY (workspace_root, file_path)
))";

constexpr std::string_view kSqliteDecisions = db::kCreateReplaceDecisions;

constexpr std::string_view kPostgresDecisions = R"(CREATE TABLE IF NOT EXISTS zenk_replace_decisions (
  workspace_root TEXT NOT NULL,
  file_path TEXT NOT NULL,
  decision_id TEXT NOT NULL,
  status TEXT NOT NULL,
  winner TEXT,
  holder_client_id TEXT,
  updated_at BIGINT NOT NULL,
  PRIMARY KEY (workspace_root, file_path)
))";

constexpr std::string_view kSqliteOps = db::kCreateStructuredSyncOps;

constexpr std::string_view kPostgresOps = R"(CREATE TABLE IF NOT EXISTS zenk_structured_sync_ops (
  id BIGSERIAL PRIMARY KEY,
  workspace_root TEXT NOT NULL,
  file_path TEXT NOT NULL,
  revision BIGINT NOT NULL,
  fence_token TEXT NOT NULL,
  canonical_hash TEXT NOT NULL,
  op_kind TEXT NOT NULL,
  payload_json JSONB NOT NULL DEFAULT '{}'::jsonb,
  created_at BIGINT NOT NULL
))";

std::string envDatabaseUrl() {
  return trimSpace(envValue("ZENK_DATABASE_URL"));
}

std::string rootOrDot(std::string_view workspaceRoot) {
  std::string root = trimSpace(workspaceRoot);
  return root.empty() ? std::string(".") : root;
}

// The settings of the agent runtime's tables in the same file: a write-ahead log with
// synchronous=NORMAL, so that a commit appends to the log instead of syncing a rollback
// journal. A file where the log cannot be used (a read-only folder, a network file
// system) stays in rollback mode with full sync, as it opened.
void useWriteAheadLog(const Context& ctx, db::Database& database) {
  auto mode = database.query(ctx, "PRAGMA journal_mode=WAL");
  if (!mode || mode->empty() || toLower((*mode)[0][0].textOr()) != "wal") return;
  ignoreFailure(database.exec(ctx, "PRAGMA synchronous=NORMAL"));
}

// Whether the file already holds the three tables: one look-up instead of three
// CREATE statements, on every open after the first of a file.
bool schemaPresent(const Context& ctx, db::Database& database) {
  auto rows = database.query(ctx,
                             "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                             "('zenk_structured_sync_files', 'zenk_replace_decisions', 'zenk_structured_sync_ops')");
  return rows && !rows->empty() && (*rows)[0][0].intOr() == 3;
}

}  // namespace

std::string structuredSyncDatabaseUrl(std::string_view workspaceRoot) {
  std::string url = envDatabaseUrl();
  if (!url.empty()) return url;
  return path::join({rootOrDot(workspaceRoot), ".zenk", "db", "zenk_memory.sqlite3"});
}

Result<db::HandleRef> openStructuredSyncHandle(const Context& ctx, std::string_view workspaceRoot) {
  std::string url = structuredSyncDatabaseUrl(workspaceRoot);
  Result<db::HandleRef> handle = nullptr;
  if (envDatabaseUrl().empty()) {
    const std::string root = rootOrDot(workspaceRoot);
    REREV_RETURN_IF_ERROR(zenkFilePath(root, "db/zenk_memory.sqlite3"));
    // The workspace's own file, opened through its folder held open, and only when it
    // is the user's: one that came with the repository decides nothing.
    handle = db::openWorkspaceMemoryDatabase(
        ctx, root, [&] { return git::cameWithRepository(ctx, root, db::kWorkspaceMemoryFiles); });
  } else {
    if (url.find("://") == std::string::npos || hasPrefix(url, "sqlite:///")) {
      std::string file = url.find("://") == std::string::npos ? url : url.substr(std::string_view("sqlite:///").size());
      REREV_RETURN_IF_ERROR(fs::mkdirAllByPath(path::dir(file), 0755));
    }
    handle = db::open(ctx, url);
  }
  if (!handle) return std::unexpected(handle.error());
  db::Handle& h = **handle;
  // Every operation opens the database, and a merge-driver process opens it for the
  // fence and again for the canonical update: the settings and the tables are seen to
  // once per handle.
  REREV_RETURN_IF_ERROR(h.setUpOnce("structured sync schema", [&]() -> Status {
    if (h.dialect() != db::Dialect::kPostgres) {
      useWriteAheadLog(ctx, h.db());
      if (schemaPresent(ctx, h.db())) return ok();
    }
    return ensureStructuredSyncSchema(ctx, h);
  }));
  return *handle;
}

Status ensureStructuredSyncSchema(const Context& ctx, db::Handle& handle) {
  bool pg = handle.dialect() == db::Dialect::kPostgres;
  for (std::string_view ddl : {pg ? kPostgresFiles : kSqliteFiles, pg ? kPostgresDecisions : kSqliteDecisions,
                               pg ? kPostgresOps : kSqliteOps}) {
    REREV_RETURN_IF_ERROR(handle.db().exec(ctx, ddl));
  }
  return ok();
}

std::string bindStructuredQuery(db::Dialect dialect, std::string_view statement) {
  if (dialect != db::Dialect::kPostgres) return std::string(statement);
  std::string out;
  out.reserve(statement.size() + 16);
  int n = 0;
  for (char c : statement) {
    if (c == '?') {
      out += '$';
      out += std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

db::Value nullableString(std::string_view s) {
  std::string t = trimSpace(s);
  if (t.empty()) return db::Value();
  return db::Value(std::move(t));
}

WorkspaceRootKeys workspaceRootKeys(std::string_view workspaceRoot) {
  WorkspaceRootKeys keys;
  keys.cleaned = path::clean(trimSpace(workspaceRoot));
  keys.real = keys.cleaned;
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(keys.cleaned.c_str(), nullptr), &std::free);
  if (resolved) keys.real = resolved.get();
  return keys;
}

}  // namespace rerev::merge
