#pragma once
// The structured-sync database: the fencing state of whole-file structured files, the
// replace decisions of binary-like files and the zenkable-file registry. It is
// ZENK_DATABASE_URL when set, else the SQLite file .zenk/db/zenk_memory.sqlite3 below
// the workspace root (shared with the agent runtime's memory tables). The daemon and
// every merge-driver process open it on their own and coordinate only through it.
//
// Rows are keyed by the workspace root resolved to its real path, so that a root
// reached through a symbolic link and the path git reports address the same rows.
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "db/handle.h"

namespace rerev::merge {

// ZENK_DATABASE_URL trimmed when not empty, else root/.zenk/db/zenk_memory.sqlite3
// (below "." for a blank root).
std::string structuredSyncDatabaseUrl(std::string_view workspaceRoot);

// The shared handle with the structured-sync tables ensured. A file database gets its
// directory created first (0755). The default database is refused when the root's
// ".zenk" is a symbolic link.
Result<db::HandleRef> openStructuredSyncHandle(const Context& ctx, std::string_view workspaceRoot);

// CREATE TABLE IF NOT EXISTS of the state table, the decision table and the op log.
Status ensureStructuredSyncSchema(const Context& ctx, db::Handle& handle);

// A statement written with "?" placeholders as the dialect takes it ("$1", "$2" ... on
// PostgreSQL).
std::string bindStructuredQuery(db::Dialect dialect, std::string_view statement);

// The trimmed text, or NULL when blank.
db::Value nullableString(std::string_view s);

// The keys of one workspace root: the trimmed, lexically cleaned root ("." when empty)
// and, when it exists, its real path (else the cleaned root again).
struct WorkspaceRootKeys {
  std::string cleaned;
  std::string real;
};
WorkspaceRootKeys workspaceRootKeys(std::string_view workspaceRoot);

}  // namespace rerev::merge
