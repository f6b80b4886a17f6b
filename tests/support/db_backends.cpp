// Fresh databases of every engine and layout for the store tests.
#include "support/db_backends.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>

#include "common/digest.h"

namespace rerev::testing {

// With no default case, a compiler that checks enum switches can point out a backend added without
// a name. The names must stay distinct and alphanumeric, because BackendParamName puts them into
// GoogleTest parameter names.
const char* backendName(Backend b) {
  switch (b) {
    case Backend::kSqlite:
      return "Sqlite";
    case Backend::kPostgresLegacy:
      return "PostgresLegacy";
    case Backend::kPostgresContext:
      return "PostgresContext";
    case Backend::kPostgresContextNoLog:
      return "PostgresContextNoLog";
  }
  return "Unknown";
}

bool isPostgres(Backend b) { return b != Backend::kSqlite; }

bool hasContextPlane(Backend b) { return b == Backend::kPostgresContext || b == Backend::kPostgresContextNoLog; }

ScratchDir::ScratchDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/rerev-db-test-XXXXXX";
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Status BackendDatabase::sql(const std::string& statements) const {
  // PostgreSQL goes through runPgSql; below, url is a plain file path, opened on a new connection
  // for each call.
  if (pg) return runPgSql(*pg, statements);
  sqlite3* conn = nullptr;
  std::string path = url;
  // SQLite normally hands back a handle even when opening fails, so the message is read first and
  // the handle still closed.
  if (sqlite3_open(path.c_str(), &conn) != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(conn);
    sqlite3_close(conn);
    return fail(msg);
  }
  // Waits up to 5 seconds for a lock that a store under test holds on the same file.
  sqlite3_busy_timeout(conn, 5000);
  char* err = nullptr;
  // Execution stops at the first failing statement; earlier ones stay applied unless the text
  // opened a transaction.
  int rc = sqlite3_exec(conn, statements.c_str(), nullptr, nullptr, &err);
  std::string msg = err != nullptr ? err : "";
  sqlite3_free(err);
  sqlite3_close(conn);
  if (rc != SQLITE_OK) return fail(msg);
  return ok();
}

Result<BackendDatabase> createBackendDatabase(Backend backend) {
  BackendDatabase db;
  db.backend = backend;
  if (backend == Backend::kSqlite) {
    // Copies of the result share this directory, which goes with the last of them.
    db.dir = std::make_shared<ScratchDir>();
    if (db.dir->path().empty()) return fail("mkdtemp failed");
    // Only names the file; SQLite creates it on first open.
    db.url = db.dir->file("collab.sqlite3");
    return db;
  }
  PgLayout layout = backend == Backend::kPostgresLegacy    ? PgLayout::kLegacy
                    : backend == Backend::kPostgresContext ? PgLayout::kContextPlane
                                                           : PgLayout::kContextPlaneNoOperationLog;
  auto pg = createPgDatabase(layout);
  if (!pg) return std::unexpected(pg.error());
  // The url is copied out before the move below empties pg.
  db.url = pg->url;
  db.pg = std::move(*pg);
  return db;
}

std::string repoUuid(std::string_view authorTag, std::string_view repoName) {
  std::string h = md5Hex(std::string(authorTag) + ":" + std::string(repoName));
  // Digits 12 and 16 give way to the version 4 and the variant a: 0123456789abcdef0123456789abcdef
  // becomes 01234567-89ab-4def-a123-456789abcdef.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-a" + h.substr(17, 3) + "-" + h.substr(20, 12);
}

Status addRepo(const BackendDatabase& db, std::string_view authorTag, std::string_view repoName) {
  if (!db.pg) return ok();
  return db.sql("INSERT INTO public.repos (id, author_tag, repo_name) VALUES ('" + repoUuid(authorTag, repoName) +
                "', '" + std::string(authorTag) + "', '" + std::string(repoName) + "')");
}

}  // namespace rerev::testing
