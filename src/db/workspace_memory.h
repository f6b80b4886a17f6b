#pragma once
// The workspace's memory database, `.zenk/db/zenk_memory.sqlite3` below a root: the
// agent runtime's tables and the structured-sync store's share the file, and its schema
// is the program's own. The file sits where a repository can commit one, so it is used
// only when it is the user's: one that came with the repository, itself or a file SQLite
// keeps beside it (the caller's judge, see git::cameWithRepository), or whose schema is
// not exactly the program's (every table's and index's text in sqlite_master one of the
// program's own; nothing more), is renamed
// to `zenk_memory.sqlite3.set-aside` beside it (its -wal, -shm and -journal likewise),
// with a warning naming it, and a new one made.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "db/handle.h"

namespace rerev::db {

inline constexpr std::string_view kWorkspaceMemoryRelative = ".zenk/db/zenk_memory.sqlite3";
// The file and the ones SQLite keeps beside it and reads as part of it: a log or journal
// the repository brings replaces the user's pages as surely as a file of its own does.
inline constexpr std::string_view kWorkspaceMemoryFiles[] = {
    kWorkspaceMemoryRelative, ".zenk/db/zenk_memory.sqlite3-wal", ".zenk/db/zenk_memory.sqlite3-shm",
    ".zenk/db/zenk_memory.sqlite3-journal"};

// The tables of the file, as the program creates them (each on every first open).
inline constexpr std::string_view kCreateZenkAgentSessions =
    "CREATE TABLE IF NOT EXISTS zenk_agent_sessions ("
    " agent_id TEXT PRIMARY KEY,"
    " client_id TEXT NOT NULL,"
    " room_key TEXT NOT NULL,"
    " owner TEXT,"
    " platform TEXT,"
    " provider_id TEXT,"
    " workspace_root TEXT,"
    " device_id TEXT,"
    " workflow_operation TEXT,"
    " implementation_session_id TEXT,"
    " feature_id TEXT,"
    " task_id TEXT,"
    " feature_branch TEXT,"
    " degraded INTEGER DEFAULT 0,"
    " registered_at INTEGER NOT NULL,"
    " updated_at INTEGER NOT NULL"
    ")";

inline constexpr std::string_view kCreateZenkRegionClaims =
    "CREATE TABLE IF NOT EXISTS zenk_region_claims ("
    " ownership_token TEXT PRIMARY KEY,"
    " room_key TEXT NOT NULL,"
    " client_id TEXT NOT NULL,"
    " agent_id TEXT,"
    " file_path TEXT NOT NULL,"
    " start_line INTEGER NOT NULL,"
    " end_line INTEGER NOT NULL,"
    " task_id TEXT,"
    " feature_id TEXT,"
    " feature_branch TEXT,"
    " implementation_session_id TEXT,"
    " created_at INTEGER NOT NULL,"
    " updated_at INTEGER NOT NULL,"
    " expires_at INTEGER NOT NULL"
    ")";

inline constexpr std::string_view kCreateZenkDifEvents =
    "CREATE TABLE IF NOT EXISTS zenk_dif_events ("
    " event_id TEXT PRIMARY KEY,"
    " dif_id TEXT NOT NULL,"
    " run_id TEXT,"
    " feature_id TEXT,"
    " task_id TEXT,"
    " workflow_operation TEXT,"
    " event_type TEXT NOT NULL,"
    " summary TEXT NOT NULL,"
    " referenced_files_json TEXT NOT NULL DEFAULT '[]',"
    " risk_tags_json TEXT NOT NULL DEFAULT '[]',"
    " owasp_tags_json TEXT NOT NULL DEFAULT '[]',"
    " degraded_state_json TEXT NOT NULL DEFAULT '{}',"
    " raw_artifact_refs_json TEXT NOT NULL DEFAULT '[]',"
    " created_at INTEGER NOT NULL,"
    " updated_at INTEGER NOT NULL"
    ")";

// The same table as an older version made it, before its four late columns (which
// opening adds, at the end, with "ALTER TABLE zenk_dif_events ADD COLUMN name TEXT").
inline constexpr std::string_view kCreateZenkDifEventsBeforeLateColumns =
    "CREATE TABLE zenk_dif_events ("
    " event_id TEXT PRIMARY KEY,"
    " dif_id TEXT NOT NULL,"
    " event_type TEXT NOT NULL,"
    " summary TEXT NOT NULL,"
    " referenced_files_json TEXT NOT NULL DEFAULT '[]',"
    " risk_tags_json TEXT NOT NULL DEFAULT '[]',"
    " owasp_tags_json TEXT NOT NULL DEFAULT '[]',"
    " degraded_state_json TEXT NOT NULL DEFAULT '{}',"
    " raw_artifact_refs_json TEXT NOT NULL DEFAULT '[]',"
    " created_at INTEGER NOT NULL,"
    " updated_at INTEGER NOT NULL"
    ")";
inline constexpr std::string_view kZenkDifEventsLateColumns[] = {"run_id", "feature_id", "task_id",
                                                                 "workflow_operation"};

inline constexpr std::string_view kCreateStructuredSyncFiles = R"(CREATE TABLE IF NOT EXISTS zenk_structured_sync_files (
  workspace_root TEXT NOT NULL,
  file_path TEXT NOT NULL,
  resolver TEXT NOT NULL,
  paused INTEGER NOT NULL DEFAULT 0,
  revision INTEGER NOT NULL DEFAULT 0,
  fence_token TEXT NOT NULL,
  canonical_hash TEXT NOT NULL DEFAULT '',
  holder_client_id TEXT,
  pending_decision TEXT,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (workspace_root, file_path)
))";

inline constexpr std::string_view kCreateReplaceDecisions = R"(CREATE TABLE IF NOT EXISTS zenk_replace_decisions (
  workspace_root TEXT NOT NULL,
  file_path TEXT NOT NULL,
  decision_id TEXT NOT NULL,
  status TEXT NOT NULL,
  winner TEXT,
  holder_client_id TEXT,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (workspace_root, file_path)
))";

inline constexpr std::string_view kCreateStructuredSyncOps = R"(CREATE TABLE IF NOT EXISTS zenk_structured_sync_ops (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  workspace_root TEXT NOT NULL,
  file_path TEXT NOT NULL,
  revision INTEGER NOT NULL,
  fence_token TEXT NOT NULL,
  canonical_hash TEXT NOT NULL,
  op_kind TEXT NOT NULL,
  payload_json TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL
))";

// The zenkable-file registry's table and index, which the program makes in the same
// file when the registry is first asked (not on open): part of its own schema all the
// same.
inline constexpr std::string_view kCreateZenkableFiles = R"(CREATE TABLE IF NOT EXISTS zenkable_files (
  repo_id TEXT NOT NULL,
  room_key TEXT NOT NULL,
  file_path TEXT NOT NULL,
  enabled BOOLEAN NOT NULL DEFAULT TRUE,
  source TEXT NOT NULL DEFAULT 'manual',
  created_by TEXT,
  created_client_id TEXT,
  created_at BIGINT NOT NULL,
  updated_by TEXT,
  updated_client_id TEXT,
  updated_at BIGINT NOT NULL,
  PRIMARY KEY (repo_id, room_key, file_path)
))";
inline constexpr std::string_view kCreateZenkableFilesIndex =
    "CREATE INDEX IF NOT EXISTS zenkable_files_room_idx ON zenkable_files (repo_id, room_key)";

// Why a workspace file came with the repository, or none when it is the user's own. It
// runs git under the context given to openWorkspaceMemoryDatabase; an answer given once
// that context has ended sets nothing aside.
using CameWithRepository = std::function<std::optional<std::string>()>;

// The memory database below `root` (trimmed and cleaned by the caller; "." for none),
// opened as described at the top and its six tables made, once per handle.
Result<HandleRef> openWorkspaceMemoryDatabase(const Context& ctx, const std::string& root,
                                              const CameWithRepository& cameWithRepository);

// Why the schema of `db` is not the program's own (the first object that is not), or
// none when every table and index in it is one the program makes.
Result<std::optional<std::string>> foreignMemorySchema(const Context& ctx, Database& db);

}  // namespace rerev::db
