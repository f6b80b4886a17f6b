#pragma once
// The DIF database of a repository: `.zenk/db/zenk_runtime.sqlite3` below its root,
// whose schema comes only from the repository's own migration files in
// `.zenk/db/migrations`, run once per handle on it.
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "db/handle.h"

namespace rerev::dif {

// The root trimmed and cleaned lexically ("" becomes ".").
// NULL for an empty text, else the text.
inline db::Value nullIfEmpty(const std::string& s) { return s.empty() ? db::Value() : db::Value(s); }

std::string cleanRepoRoot(std::string_view repoRoot);
// The database file of a cleaned root.
std::string difDatabasePath(std::string_view cleanedRoot);

// The handle on the repository's DIF database, its migrations run under `ctx` the first
// time this process opens the file (and again after a failed run, a run cut by the
// deadline included, and on a new handle: a file removed and made again, or one the
// handle cache let go). "repoRoot is required" for a root that is blank or ".".
Result<db::HandleRef> openDifDb(const Context& ctx, std::string_view repoRoot);

// Runs every "*.sql" file (suffix in any letter case) of `.zenk/db/migrations` below the
// cleaned root, in byte order of their paths, each whole as one batch; blank files are
// skipped. No record of applied files is kept. The files are the repository's, not the
// program's: they run with ATTACH and DETACH refused and SQLite's defensive mode on, and
// under the call's context, so that one that never ends is ended by its deadline.
Status applyDifMigrations(const Context& ctx, db::Database& database, std::string_view cleanedRoot);

// The connection settings of the runtime's SQLite files: a write-ahead log and
// synchronous NORMAL, so a commit appends to the log without waiting for the disk (a
// crash can lose the last commits, never corrupt the file), and a page cache of up to
// 32 MiB, so that a run's event log stays in memory between projections.
Status applyConnectionSettings(db::Database& database);

}  // namespace rerev::dif
