// The process-wide handle cache and open().
#include "db/handle.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "common/propagate.h"
#include "common/text.h"
#include "db/network_share.h"

namespace rerev::db {
namespace {

constexpr int kSqliteBusyTimeoutMs = 5000;

// The handle cache: entries are added by the first successful open of a database and
// never removed, so pointers to handles stay valid until exit. Look-ups take the
// shared lock only; an insert is a single store-if-absent under the exclusive lock.
struct HandleCache {
  std::shared_mutex mu;
  std::map<std::string, std::unique_ptr<Handle>, std::less<>> handles;
};

HandleCache& cache() {
  // Leaked on purpose: handles must outlive every static that might still use one.
  static HandleCache* c = new HandleCache();
  return *c;
}

// The password of a PostgreSQL URL, as written and percent-decoded, for scrubbing.
std::vector<std::string> passwordsOf(std::string_view dsn) {
  std::vector<std::string> out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto add = [&](std::string_view raw) {
    if (raw.empty()) return;
    out.emplace_back(raw);
    std::string decoded;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '%' && i + 2 < raw.size()) {
        int h = hex(raw[i + 1]), l = hex(raw[i + 2]);
        if (h >= 0 && l >= 0) {
          decoded.push_back(static_cast<char>(h * 16 + l));
          i += 2;
          continue;
        }
      }
      decoded.push_back(raw[i]);
    }
    if (decoded != raw && !decoded.empty()) out.push_back(decoded);
  };
  size_t scheme = dsn.find("://");
  if (scheme == std::string_view::npos) return out;
  size_t authStart = scheme + 3;
  size_t authEnd = dsn.find_first_of("/?#", authStart);
  if (authEnd == std::string_view::npos) authEnd = dsn.size();
  std::string_view authority = dsn.substr(authStart, authEnd - authStart);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    size_t colon = userinfo.find(':');
    if (colon != std::string_view::npos) add(userinfo.substr(colon + 1));
  }
  size_t q = dsn.find('?', authEnd);
  if (q != std::string_view::npos) {
    for (const std::string& part : split(dsn.substr(q + 1), "&")) {
      if (hasPrefix(part, "password=")) add(std::string_view(part).substr(9));
    }
  }
  return out;
}

// The error with any password of `dsn` in its text replaced by "xxxxx".
Error scrubbed(Error e, std::string_view dsn) {
  std::string text = e.text();
  for (const std::string& pw : passwordsOf(dsn)) text = replaceAll(text, pw, "xxxxx");
  if (text == e.text()) return e;
  ErrorKind kind = e.kind();
  return Error::wrapping(std::move(text), std::move(e), kind);
}

// Puts a SQLite connection in write-ahead-log mode with synchronous NORMAL: a commit
// appends to the log without waiting for the disk, so a process that crashes loses
// nothing, and a power cut can roll back the last commits but never corrupts the file.
// Several processes on one machine share the file safely in this mode, processes on
// several machines do not, so a file on a network share is not switched. Where the log
// cannot be used (a folder the log files cannot be made in) SQLite keeps the rollback
// journal, or the switch fails; the connection then stays as it was, with its full
// sync, and opening goes on: the log is a speed-up, not a need.
// The switch waits for other processes within the busy time-out set before it.
void useWriteAheadLog(const Context& ctx, Database& db) {
  auto mode = db.queryRow(ctx, "PRAGMA journal_mode=WAL");
  if (!mode || toLower((*mode)[0].textOr()) != "wal") return;
  // synchronous belongs to the connection, not to the file.
  ignoreFailure(db.exec(ctx, "PRAGMA synchronous=NORMAL"));
}

// `throughFolder`: the name a workspace database is opened by (see openWorkspaceDatabase),
// empty for the target's own path.
Result<std::unique_ptr<Database>> openPool(const Context& ctx, const DatabaseTarget& t,
                                           const std::string& throughFolder = std::string()) {
  if (t.dialect == Dialect::kSqlite) {
    auto db = throughFolder.empty() ? Database::openSqlite(t.dsn) : Database::openSqliteAsNamed(throughFolder);
    if (!db) return db;
    // The ping runs with no deadline of its own: only the caller's context bounds it.
    if (auto st = (*db)->ping(ctx); !st) {
      (*db)->close();
      return std::unexpected(st.error());
    }
    auto r = (*db)->exec(ctx, "PRAGMA busy_timeout=" + std::to_string(kSqliteBusyTimeoutMs));
    if (!r) {
      (*db)->close();
      return std::unexpected(r.error());
    }
    if (!onNetworkShare(throughFolder.empty() ? t.dsn : throughFolder)) useWriteAheadLog(ctx, **db);
    return db;
  }
  auto db = Database::openPostgres(t.dsn);
  if (!db) return db;
  if (auto st = (*db)->ping(ctx); !st) {
    (*db)->close();
    return std::unexpected(st.error());
  }
  return db;
}

}  // namespace

Handle::Handle(std::string databaseUrl, std::string driverName, std::string dsn, Dialect dialect,
               std::unique_ptr<Database> db, std::optional<fs::WorkspaceFolder> folder)
    : databaseUrl_(std::move(databaseUrl)),
      driverName_(std::move(driverName)),
      dsn_(std::move(dsn)),
      dialect_(dialect),
      cacheKey_(std::string(dialectName(dialect)) + "|" + dsn_),
      folder_(std::move(folder)),
      db_(std::move(db)) {}

Status Handle::setUpOnce(std::string_view name, const std::function<Status()>& setUp) {
  {
    std::lock_guard lock(setUpMu_);
    if (setUpDone_.contains(name)) return ok();
  }
  // The set-up runs without the lock: statements may wait on the database.
  REREV_RETURN_IF_ERROR(setUp());
  std::lock_guard lock(setUpMu_);
  setUpDone_.emplace(name);
  return ok();
}

namespace {

// The handle of `target` from the cache, or the one `openNew` makes, stored unless
// another opener stored one first.
Result<Handle*> cachedOrOpened(const DatabaseTarget& target,
                               const std::function<Result<std::unique_ptr<Handle>>()>& openNew) {
  std::string key = std::string(dialectName(target.dialect)) + "|" + target.dsn;
  HandleCache& c = cache();
  {
    std::shared_lock lock(c.mu);
    auto it = c.handles.find(key);
    if (it != c.handles.end()) return it->second.get();
  }
  REREV_ASSIGN_OR_RETURN(auto handle, openNew());
  std::unique_lock lock(c.mu);
  auto [it, inserted] = c.handles.try_emplace(key, nullptr);
  if (inserted) {
    it->second = std::move(handle);
    return it->second.get();
  }
  // Another opener stored a handle first: ours goes, theirs is shared.
  lock.unlock();
  handle->db().close();
  return c.handles.find(key)->second.get();
}

}  // namespace

Result<Handle*> open(const Context& ctx, std::string_view url) {
  REREV_ASSIGN_OR_RETURN(auto target, normalizeDatabaseUrl(url));
  return cachedOrOpened(target, [&]() -> Result<std::unique_ptr<Handle>> {
    auto pool = openPool(ctx, target);
    if (!pool) return std::unexpected(scrubbed(pool.error(), target.dsn));
    return std::make_unique<Handle>(std::string(url), target.driverName, target.dsn, target.dialect,
                                    std::move(*pool));
  });
}

Result<Handle*> openWorkspaceDatabase(const Context& ctx, fs::WorkspaceFile file) {
  const std::string url = file.path();
  REREV_ASSIGN_OR_RETURN(auto target, normalizeDatabaseUrl(url));
  if (target.dialect != Dialect::kSqlite) return fail("unsupported database URL: " + maskDatabaseUrl(url));
  return cachedOrOpened(target, [&]() -> Result<std::unique_ptr<Handle>> {
    const std::string name = file.name();
    fs::WorkspaceFolder folder = std::move(file).takeFolder();
    REREV_ASSIGN_OR_RETURN(auto pool, openPool(ctx, target, folder.descriptorPath() + "/" + name));
    return std::make_unique<Handle>(url, target.driverName, target.dsn, target.dialect, std::move(pool),
                                    std::move(folder));
  });
}

Result<bool> tableExists(const Context& ctx, Queryer& q, std::string_view table) {
  switch (q.dialect()) {
    case Dialect::kSqlite: {
      std::string_view name = table;
      if (size_t dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
      auto row = q.queryRow(ctx, "SELECT name FROM sqlite_master WHERE type='table' AND name = ?", {name});
      if (!row) {
        if (row.error().is(ErrorKind::kNoRows)) return false;
        return std::unexpected(row.error());
      }
      return true;
    }
    case Dialect::kPostgres: {
      REREV_ASSIGN_OR_RETURN(auto row, q.queryRow(ctx, "SELECT to_regclass($1) IS NOT NULL", {table}));
      auto b = (row)[0].toBool();
      if (!b) return std::unexpected(columnReadError(0, "", "NULL", "a boolean"));
      return *b;
    }
  }
  return fail("unsupported dialect " + quote(dialectName(q.dialect())));
}

Result<bool> tableExists(const Context& ctx, const Handle& handle, std::string_view table) {
  return tableExists(ctx, handle.db(), table);
}

}  // namespace rerev::db
