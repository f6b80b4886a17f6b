#include "dif/zenk_memory_db.h"

#include <set>

#include "common/file_ops.h"
#include "common/path.h"
#include "common/propagate.h"
#include "common/text.h"
#include "common/workspace_write.h"
#include "db/workspace_memory.h"
#include "dif/dif_database.h"
#include "git/repository_origin.h"

namespace rerev::dif {

std::string zenkDatabasePath(std::string_view repoRoot) {
  return path::join({cleanRepoRoot(repoRoot), ".zenk", "db", "zenk_memory.sqlite3"});
}

Status ensureZenkDifEventColumns(db::Database& database) {
  Context bg = Context::background();  // a schema step, shared by every later call
  REREV_ASSIGN_OR_RETURN(auto rows, database.query(bg, "PRAGMA table_info(zenk_dif_events)"));
  std::set<std::string> have;
  for (const db::Row& r : rows) have.insert(toLower(trimSpace(r["name"].textOr())));
  for (const char* column : {"run_id", "feature_id", "task_id", "workflow_operation"}) {
    if (have.count(column) != 0) continue;
    REREV_RETURN_IF_ERROR(database.exec(bg, std::string("ALTER TABLE zenk_dif_events ADD COLUMN ") + column + " TEXT"));
  }
  return ok();
}

Result<db::HandleRef> openZenkDb(const Context& ctx, std::string_view repoRoot) {
  const std::string root = cleanRepoRoot(repoRoot);
  // The file's tables are made here, and only in a file that is the user's own.
  auto judge = [&] { return git::cameWithRepository(ctx, root, db::kWorkspaceMemoryFiles); };
  REREV_ASSIGN_OR_RETURN(auto handle, db::openWorkspaceMemoryDatabase(ctx, root, judge));
  // Once per handle: a file removed and made again gets a new handle, and its tables.
  db::Database& database = handle->db();
  REREV_RETURN_IF_ERROR(handle->setUpOnce("agent memory schema", [&]() -> Status {
    Context bg = Context::background();  // a schema step, shared by every later call
    // The settings first, so that the tables are created through the log.
    REREV_RETURN_IF_ERROR(applyConnectionSettings(database));
    return ensureZenkDifEventColumns(database);
  }));
  return handle;
}

}  // namespace rerev::dif
