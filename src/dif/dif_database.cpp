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
  Context bg = Context::background();  // connection settings, shared by every later call
  REREV_RETURN_IF_ERROR(database.query(bg, "PRAGMA journal_mode=WAL"));
  REREV_RETURN_IF_ERROR(database.exec(bg, "PRAGMA synchronous=NORMAL"));
  REREV_RETURN_IF_ERROR(database.exec(bg, "PRAGMA cache_size=-32768"));
  return ok();
}

Status applyDifMigrations(const Context& ctx, db::Database& database, std::string_view cleanedRoot) {
  const std::string dir = path::join({cleanedRoot, ".zenk", "db", "migrations"});
  // Listed from the folder held open below the root and read below the root, so a
  // folder swapped for a link meanwhile is refused or read where it stays inside, and
  // no file of the place it leads to is listed or run.
  auto root = fs::openWorkspaceFolder(std::string(cleanedRoot), "");
  if (!root) return fail(Error::wrap("open runtime migrations", root.error()));
  auto folder = fs::openWorkspaceFolderToRead(*root, ".zenk/db/migrations");
  if (!folder) return fail(Error::wrap("open runtime migrations", folder.error()));
  auto entries = fs::readDirAt(folder->fd(), dir);
  if (!entries) return fail(Error::wrap("open runtime migrations", entries.error()));
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    if (e.isDir()) continue;
    if (!hasSuffix(toLower(e.name), ".sql")) continue;
    names.push_back(e.name);
  }
  if (names.empty()) return fail("no runtime migrations found in " + dir);
  // In byte order of their paths, which share the folder: the order of the names.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string file = path::join({dir, name});
    REREV_ASSIGN_OR_RETURN(
        auto text, fs::readWorkspaceFileIn(*root, ".zenk/db/migrations/" + name, file, fs::kWorkspaceStateReadLimit));
    std::string script = trimSpace(text);
    if (script.empty()) continue;
    // The repository's script may run as long as it likes: the call's deadline ends it.
    if (auto st = database.execUntrustedScript(ctx, script); !st) {
      return fail(Error::wrap("apply runtime migration " + name, st.error()));
    }
  }
  return ok();
}

Result<db::HandleRef> openDifDb(const Context& ctx, std::string_view repoRoot) {
  std::string root = cleanRepoRoot(repoRoot);
  if (root.empty() || root == ".") return fail("repoRoot is required");
  REREV_ASSIGN_OR_RETURN(auto file, fs::prepareWorkspaceDatabase(root, ".zenk/db/zenk_runtime.sqlite3", 0755));
  REREV_ASSIGN_OR_RETURN(auto handle,
                         db::openWorkspaceDatabase(Context::background(),  // the schema step, shared by later calls
                                                   std::move(file), db::SchemaOwner::kRepository));
  // Once per handle, not per path: a file made again in its place (after `rm -rf
  // .zenk`, say) is a new handle, and its new database gets the schema too.
  REREV_RETURN_IF_ERROR(handle->setUpOnce("dif migrations", [&]() -> Status {
    // The settings first, so that the migrations already write through the log rather
    // than syncing a rollback journal for each of their statements, and again after
    // them, which may have changed them.
    REREV_RETURN_IF_ERROR(applyConnectionSettings(handle->db()));
    REREV_RETURN_IF_ERROR(applyDifMigrations(ctx, handle->db(), root));
    return applyConnectionSettings(handle->db());
  }));
  return handle;
}

}  // namespace rerev::dif
