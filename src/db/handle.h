#pragma once
// The collaboration database handle: a database URL turned into one shared connection
// pool, cached for the life of the process, plus the identity helpers the stores use.
//
// URL forms accepted by open() (the URL is trimmed first; prefixes are case-sensitive):
//   ""                                 -> "database URL is required"
//   text without "://"                 -> SQLite file, the text cleaned as a path
//   "sqlite:///rest"                   -> SQLite file `rest` ("/C:/x.db" loses its leading
//                                         "/"), cleaned as a path
//   "postgresql+psycopg://rest",
//   "postgresql://rest"                -> PostgreSQL "postgres://rest"
//   "postgres://rest"                  -> PostgreSQL, the URL unchanged
//   anything else                      -> "unsupported database URL: %s"
// Every error text that names a URL shows it with its password masked.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/workspace_write.h"
#include "db/sql.h"

namespace rerev::db {

// One open pool to a collaboration database. Handles are created by open() only and are
// shared: the process-wide cache holds one reference and every caller one for as long as
// it uses the handle. The cache lets a handle go (its connections close with the last
// reference) when the file it was opened on is no longer the one on disk, and, least
// recently used first, when it holds more handles than its bound and nobody else holds
// the handle.
class Handle {
 public:
  Handle(std::string databaseUrl, std::string driverName, std::string dsn, Dialect dialect,
         std::unique_ptr<Database> db, std::optional<fs::WorkspaceFolder> folder = std::nullopt);
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // The URL exactly as the first opener passed it, blanks included.
  const std::string& databaseUrl() const { return databaseUrl_; }
  // "sqlite" or "postgres": the driver that serves the pool.
  const std::string& driverName() const { return driverName_; }
  // What the driver was given: a cleaned file path or a "postgres://" URL.
  const std::string& dsn() const { return dsn_; }
  Dialect dialect() const { return dialect_; }
  // The dialect's name, "|", and the data source name.
  const std::string& cacheKey() const { return cacheKey_; }
  // The pool every statement runs on.
  Database& db() const { return *db_; }
  // A number no other handle of this process has, for state kept about a handle beyond
  // the handle's life (an address may be used again by a later handle).
  uint64_t serial() const { return serial_; }

  // Leaves the pool open and cached (the handle is shared by every opener); always ok.
  Status close() { return ok(); }

  // Runs `setUp` unless it has already succeeded on this handle under `name`: the
  // tables a store creates for itself are created once per handle, not on every call.
  // A failure is not remembered. Two callers at once may both run it, so its
  // statements must be idempotent ("IF NOT EXISTS").
  Status setUpOnce(std::string_view name, const std::function<Status()>& setUp);

 private:
  std::string databaseUrl_;
  std::string driverName_;
  std::string dsn_;
  Dialect dialect_;
  std::string cacheKey_;
  uint64_t serial_;
  // The folder a workspace database is opened through, held for as long as the
  // connection lives (and so declared before it).
  std::optional<fs::WorkspaceFolder> folder_;
  std::unique_ptr<Database> db_;
  std::mutex setUpMu_;
  std::set<std::string, std::less<>> setUpDone_;  // guarded by setUpMu_
};

using HandleRef = std::shared_ptr<Handle>;

// How many handles the cache keeps that no caller holds. A SQLite handle holds about
// four descriptors (its folder, the file, the log and its index), so a daemon serving
// many workspaces stays far below a process's usual descriptor limit.
inline constexpr size_t kHandleCacheLimit = 64;

// Whose schema a workspace database file carries.
enum class SchemaOwner {
  // The program makes the tables itself; a file the repository committed in its place
  // runs nothing (see Database::openSqliteAsNamed).
  kProgram,
  // The repository's own migrations make the schema (triggers included).
  kRepository,
};

// The result of URL normalisation.
struct DatabaseTarget {
  Dialect dialect = Dialect::kSqlite;
  std::string driverName;  // "sqlite" or "postgres"
  std::string dsn;
};

// Classifies a URL as described at the top of this file; no connection is made.
Result<DatabaseTarget> normalizeDatabaseUrl(std::string_view url);

// The cached handle of the database `url` names, opening, pinging and (on SQLite)
// setting "PRAGMA busy_timeout=5000" on first use. A failure caches nothing, so the
// next call tries again. After the first successful call for a database this is a
// normalisation and one lookup (on SQLite also a look at the file: a cached handle whose
// folder or file was removed or replaced since it was opened, by device and inode, is
// replaced by a new one on what is there now). The context bounds the first connection
// (on top of the connection time-out of openPostgres).
Result<HandleRef> open(const Context& ctx, std::string_view url);

// open() of a SQLite file in a workspace folder held open (fs::prepareWorkspaceDatabase):
// the handle keeps the folder's descriptor, and SQLite opens the file and the ones it
// keeps beside it through that descriptor, never by the folder's path, so a folder
// swapped for a link afterwards does not move them. Cached under the file's path, as
// open() of that path is; `owner` says whether the file's schema may run code.
Result<HandleRef> openWorkspaceDatabase(const Context& ctx, fs::WorkspaceFile file, SchemaOwner owner);

// Whether a table exists. SQLite looks the name up in sqlite_master after dropping
// any "schema." qualifier; PostgreSQL asks to_regclass with the full name.
Result<bool> tableExists(const Context& ctx, const Handle& handle, std::string_view table);
// The same check against any Queryer of that dialect (inside a transaction, say).
Result<bool> tableExists(const Context& ctx, Queryer& q, std::string_view table);

// A URL with its password (in the user-info part or a "password" query parameter)
// replaced by "xxxxx"; other texts unchanged.
std::string maskDatabaseUrl(std::string_view url);

}  // namespace rerev::db
