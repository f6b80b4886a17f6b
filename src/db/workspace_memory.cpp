#include "db/workspace_memory.h"

#include <stdio.h>  // renameat

#include <cerrno>
#include <set>
#include <tuple>

#include "common/logger.h"
#include "common/os_error.h"
#include "common/path.h"
#include "common/propagate.h"
#include "common/text.h"
#include "common/workspace_write.h"

namespace rerev::db {
namespace {

constexpr std::string_view kMemoryFolder = ".zenk/db";
constexpr std::string_view kMemoryName = "zenk_memory.sqlite3";
constexpr std::string_view kSetAsideSuffix = ".set-aside";
constexpr std::string_view kCompanions[] = {"", "-wal", "-shm", "-journal"};

constexpr std::string_view kTables[] = {kCreateZenkAgentSessions,   kCreateZenkRegionClaims, kCreateZenkDifEvents,
                                        kCreateStructuredSyncFiles, kCreateReplaceDecisions, kCreateStructuredSyncOps};
// Made by the program in the file later, when first used.
constexpr std::string_view kMadeWhenUsed[] = {kCreateZenkableFiles, kCreateZenkableFilesIndex};

// A statement's text with its white space runs made one blank, and no blank beside a
// parenthesis or a comma: SQLite keeps a table's text as it was written, and an older
// version's text may differ from ours in its line breaks alone.
std::string normalizedSql(std::string_view sql) {
  std::string out;
  bool blank = false;
  for (char c : sql) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      blank = true;
      continue;
    }
    bool tight = c == '(' || c == ')' || c == ',';
    if (blank && !out.empty() && !tight && out.back() != '(' && out.back() != ',') out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// One object of sqlite_master: type, name, table, and its text (normalised; "" for
// SQLite's own automatic indexes, which have none).
using SchemaObject = std::tuple<std::string, std::string, std::string, std::string>;

Result<std::set<SchemaObject>> schemaObjects(const Context& ctx, Database& db) {
  REREV_ASSIGN_OR_RETURN(auto rows, db.query(ctx, "SELECT type, name, tbl_name, sql FROM main.sqlite_master"));
  std::set<SchemaObject> out;
  for (const Row& r : rows) {
    out.emplace(r[0].textOr(), r[1].textOr(), r[2].textOr(), r[3].isNull() ? "" : normalizedSql(r[3].textOr()));
  }
  return out;
}

// What the program's own files may hold: its tables (and what SQLite makes for them),
// and the events table of an older version, before and after its late columns.
Result<std::set<SchemaObject>> ownSchema(const Context& ctx) {
  REREV_ASSIGN_OR_RETURN(auto current, Database::openSqlite(":memory:"));
  for (std::string_view create : kTables) REREV_RETURN_IF_ERROR(current->exec(ctx, create));
  for (std::string_view create : kMadeWhenUsed) REREV_RETURN_IF_ERROR(current->exec(ctx, create));
  REREV_ASSIGN_OR_RETURN(auto own, schemaObjects(ctx, *current));
  REREV_ASSIGN_OR_RETURN(auto older, Database::openSqlite(":memory:"));
  REREV_RETURN_IF_ERROR(older->exec(ctx, kCreateZenkDifEventsBeforeLateColumns));
  REREV_ASSIGN_OR_RETURN(auto before, schemaObjects(ctx, *older));
  for (std::string_view column : kZenkDifEventsLateColumns) {
    REREV_RETURN_IF_ERROR(older->exec(ctx, "ALTER TABLE zenk_dif_events ADD COLUMN " + std::string(column) + " TEXT"));
  }
  REREV_ASSIGN_OR_RETURN(auto after, schemaObjects(ctx, *older));
  own.insert(before.begin(), before.end());
  own.insert(after.begin(), after.end());
  return own;
}

// Moves the file and the ones SQLite keeps beside it to their set-aside names, in the
// folder held open. The handle on it is closed first: its connection would remove the
// log by name when it closes, which by then would be the new file's.
Status setAside(const std::string& root, Handle& handle) {
  handle.db().close();
  REREV_ASSIGN_OR_RETURN(auto folder, fs::openWorkspaceFolder(root, kMemoryFolder));
  for (std::string_view companion : kCompanions) {
    const std::string from = std::string(kMemoryName) + std::string(companion);
    const std::string to = from + std::string(kSetAsideSuffix);
    if (::renameat(folder.fd(), from.c_str(), folder.fd(), to.c_str()) != 0 && (errno != ENOENT || companion.empty())) {
      return fail(pathError("rename", path::join({folder.path(), from}), errno));
    }
  }
  return ok();
}

Result<HandleRef> openMemoryFile(const Context& ctx, const std::string& root) {
  REREV_ASSIGN_OR_RETURN(auto file, fs::prepareWorkspaceDatabase(root, kWorkspaceMemoryRelative, 0755));
  return openWorkspaceDatabase(ctx, std::move(file), SchemaOwner::kProgram);
}

}  // namespace

Result<std::optional<std::string>> foreignMemorySchema(const Context& ctx, Database& db) {
  REREV_ASSIGN_OR_RETURN(auto own, ownSchema(ctx));
  REREV_ASSIGN_OR_RETURN(auto here, schemaObjects(ctx, db));
  for (const SchemaObject& object : here) {
    if (own.contains(object)) continue;
    return std::optional<std::string>("its schema is not the program's own (" + std::get<0>(object) + " " +
                                      quote(std::get<1>(object)) + ")");
  }
  return std::optional<std::string>();
}

Result<HandleRef> openWorkspaceMemoryDatabase(const Context& ctx, const std::string& root,
                                              const CameWithRepository& cameWithRepository) {
  const std::string file = path::join({root, std::string(kWorkspaceMemoryRelative)});
  // A file set aside here is followed by one this call made, which is the user's own
  // whatever git says of its path (a path git tracks stays tracked).
  for (bool madeNow : {false, true}) {
    REREV_ASSIGN_OR_RETURN(auto handle, openMemoryFile(ctx, root));
    std::optional<std::string> foreign;
    // Once per handle: the daemon's later calls on the same file ask nothing again.
    auto st = handle->setUpOnce("workspace memory database", [&]() -> Status {
      if (!madeNow) foreign = cameWithRepository();
      // git cut short by the call's deadline has not said the file came with the
      // repository: the call fails, and the user's file stays where it is.
      if (foreign && ctx.err()) {
        foreign.reset();
        return fail(Error::wrap("zenk memory database " + file, *ctx.err()));
      }
      if (!foreign) {
        REREV_ASSIGN_OR_RETURN(foreign, foreignMemorySchema(ctx, handle->db()));
      }
      if (foreign) return fail("zenk memory database " + file + ": " + *foreign);
      for (std::string_view create : kTables) REREV_RETURN_IF_ERROR(handle->db().exec(ctx, create));
      return ok();
    });
    if (st) return handle;
    if (!foreign || madeNow) return std::unexpected(st.error());
    const std::string aside = file + std::string(kSetAsideSuffix);
    if (auto moved = setAside(root, *handle); !moved) {
      return fail(Error::wrap("zenk memory database " + file + ": " + *foreign + "; it could not be set aside",
                              moved.error()));
    }
    log::warn("zenk memory database set aside: " + *foreign + ", so it is not your state; a new one is made",
              {{"file", file}, {"setAside", aside}});
  }
  return fail("zenk memory database " + file + ": not opened");
}

}  // namespace rerev::db
