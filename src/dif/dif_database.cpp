#include "dif/dif_database.h"

#include <algorithm>
#include <vector>

#include "common/file_ops.h"
#include "common/propagate.h"
#include "common/workspace_file.h"
#include "common/path.h"
#include "common/text.h"
#include "common/workspace_write.h"

namespace rerev::dif {

std::string cleanRepoRoot(std::string_view repoRoot) { return path::clean(trimSpace(repoRoot)); }

std::string difDatabasePath(std::string_view cleanedRoot) {
  return path::join({cleanedRoot, ".zenk", "db", "zenk_runtime.sqlite3"});
}

Status applyConnectionSettings(db::Database& database) {
  Context bg = Context::background();
  REREV_RETURN_IF_ERROR(database.query(bg, "PRAGMA journal_mode=WAL"));
  REREV_RETURN_IF_ERROR(database.exec(bg, "PRAGMA synchronous=NORMAL"));
  REREV_RETURN_IF_ERROR(database.exec(bg, "PRAGMA cache_size=-32768"));
  return ok();
}

Status applyDifMigrations(const Context& ctx, db::Database& database, std::string_view cleanedRoot) {
  std::string dir = path::join({cleanedRoot, ".zenk", "db", "migrations"});
  auto entries = fs::readDir(dir);
  if (!entries) return fail(Error::wrap("open runtime migrations", entries.error()));
  std::vector<std::string> files;
  for (const auto& e : *entries) {
    if (e.isDir()) continue;
    if (!hasSuffix(toLower(e.name), ".sql")) continue;
    files.push_back(path::join({dir, e.name}));
  }
  if (files.empty()) return fail("no runtime migrations found in " + dir);
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    REREV_ASSIGN_OR_RETURN(auto text, fs::readWorkspaceFile(cleanedRoot, file, fs::kWorkspaceStateReadLimit));
    std::string script = trimSpace(text);
    if (script.empty()) continue;
    // The repository's script may run as long as it likes: the call's deadline ends it.
    if (auto st = database.execUntrustedScript(ctx, script); !st) {
      return fail(Error::wrap("apply runtime migration " + path::base(file), st.error()));
    }
  }
  return ok();
}

Result<db::HandleRef> openDifDb(const Context& ctx, OncePerPath& migrated, std::string_view repoRoot) {
  std::string root = cleanRepoRoot(repoRoot);
  if (root.empty() || root == ".") return fail("repoRoot is required");
  REREV_ASSIGN_OR_RETURN(auto file, fs::prepareWorkspaceDatabase(root, ".zenk/db/zenk_runtime.sqlite3", 0755));
  const std::string dbPath = file.path();
  REREV_ASSIGN_OR_RETURN(
      auto handle, db::openWorkspaceDatabase(Context::background(), std::move(file), db::SchemaOwner::kRepository));
  if (migrated.mark(dbPath)) {
    // The settings first, so that the migrations already write through the log rather
    // than syncing a rollback journal for each of their statements, and again after
    // them, which may have changed them.
    Status st = applyConnectionSettings((handle)->db());
    if (st) st = applyDifMigrations(ctx, (handle)->db(), root);
    if (st) st = applyConnectionSettings((handle)->db());
    if (!st) {
      migrated.unmark(dbPath);
      return std::unexpected(st.error());
    }
  }
  return handle;
}

}  // namespace rerev::dif
