#include "dif/zenk_memory_db.h"

#include <set>

#include "common/file_ops.h"
#include "common/path.h"
#include "common/propagate.h"
#include "common/text.h"
#include "common/workspace_write.h"
#include "dif/dif_database.h"

namespace rerev::dif {
namespace {

constexpr const char* kCreateSessions =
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

constexpr const char* kCreateClaims =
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

constexpr const char* kCreateDifEvents =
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

}  // namespace

std::string zenkDatabasePath(std::string_view repoRoot) {
  return path::join({cleanRepoRoot(repoRoot), ".zenk", "db", "zenk_memory.sqlite3"});
}

Status ensureZenkDifEventColumns(db::Database& database) {
  Context bg = Context::background();
  REREV_ASSIGN_OR_RETURN(auto rows, database.query(bg, "PRAGMA table_info(zenk_dif_events)"));
  std::set<std::string> have;
  for (const db::Row& r : rows) have.insert(toLower(trimSpace(r["name"].textOr())));
  for (const char* column : {"run_id", "feature_id", "task_id", "workflow_operation"}) {
    if (have.count(column) != 0) continue;
    REREV_RETURN_IF_ERROR(database.exec(bg, std::string("ALTER TABLE zenk_dif_events ADD COLUMN ") + column + " TEXT"));
  }
  return ok();
}

Result<db::HandleRef> openZenkDb(std::string_view repoRoot) {
  REREV_ASSIGN_OR_RETURN(auto checked,
                         fs::prepareWorkspaceDatabase(cleanRepoRoot(repoRoot), ".zenk/db/zenk_memory.sqlite3", 0755));
  REREV_ASSIGN_OR_RETURN(
      auto handle, db::openWorkspaceDatabase(Context::background(), std::move(checked), db::SchemaOwner::kProgram));
  // Once per handle: a file removed and made again gets a new handle, and its tables.
  db::Database& database = handle->db();
  REREV_RETURN_IF_ERROR(handle->setUpOnce("agent memory schema", [&]() -> Status {
    Context bg = Context::background();
    // The settings first, so that the tables are created through the log.
    REREV_RETURN_IF_ERROR(applyConnectionSettings(database));
    for (const char* create : {kCreateSessions, kCreateClaims, kCreateDifEvents}) {
      REREV_RETURN_IF_ERROR(database.exec(bg, create));
    }
    return ensureZenkDifEventColumns(database);
  }));
  return handle;
}

}  // namespace rerev::dif
