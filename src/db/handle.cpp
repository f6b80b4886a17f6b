// The process-wide handle cache and open().
#include "db/handle.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <map>

#include "common/path.h"
#include "common/propagate.h"
#include "common/text.h"
#include "db/network_share.h"

namespace rerev::db {
namespace {

constexpr int kSqliteBusyTimeoutMs = 5000;

// A file's identity on disk; two opens of one path reach the same file while it stays.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identityOf(const struct stat& st) { return FileIdentity{st.st_dev, st.st_ino}; }

// What a path names now (links followed, as SQLite opens a plain path), or none.
std::optional<FileIdentity> identityAt(int dirFd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, 0) != 0) return std::nullopt;
  return identityOf(st);
}

std::optional<FileIdentity> identityOfFd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identityOf(st);
}

// Where a SQLite handle was opened: its folder and its file as they were just after the
// open. A side that could not be looked at then (":memory:", say) is not compared.
struct Opened {
  std::optional<FileIdentity> folder;
  std::optional<FileIdentity> file;
  // Whether `now` still names the same folder and file.
  bool stillThere(const Opened& now) const {
    if (folder && now.folder != folder) return false;
    if (file && now.file != file) return false;
    return true;
  }
};

// The identities of a plain SQLite path.
Opened openedAtPath(const std::string& dsn) {
  return Opened{identityAt(AT_FDCWD, path::dir(dsn)), identityAt(AT_FDCWD, dsn)};
}

// The identities of a file in a held folder.
Opened openedInFolder(const fs::WorkspaceFolder& folder, const std::string& name) {
  return Opened{identityOfFd(folder.fd()), identityAt(folder.fd(), name)};
}

// The handle cache. A handle that only the cache holds (use count 1, read under the
// lock, where alone new references are handed out) is let go when the cache is over its
// bound, least recently used first, or when its file is no longer the one on disk; one
// that a caller holds stays open with that caller until it lets go, whatever the cache
// does with its entry.
struct HandleCache {
  struct Entry {
    HandleRef handle;
    Opened opened;
    uint64_t lastUse = 0;
  };
  Mutex mu;
  std::map<std::string, Entry, std::less<>> handles GUARDED_BY(mu);
  uint64_t uses GUARDED_BY(mu) = 0;
  std::atomic<uint64_t> serials{0};                   // the last Handle::serial() given

  // Takes out, least recently used first, entries nobody else holds until the cache is
  // within its bound; the caller drops them after the lock, since closing waits.
  void trimLocked(std::vector<HandleRef>& released) REQUIRES(mu) {
    while (handles.size() > kHandleCacheLimit) {
      auto oldest = handles.end();
      for (auto it = handles.begin(); it != handles.end(); ++it) {
        if (it->second.handle.use_count() != 1) continue;
        if (oldest == handles.end() || it->second.lastUse < oldest->second.lastUse) oldest = it;
      }
      if (oldest == handles.end()) return;
      released.push_back(std::move(oldest->second.handle));
      handles.erase(oldest);
    }
  }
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

// The error with the URL `dsn` in its text shown with its password field masked, and a
// password the client quoted on its own ("invalid percent-encoded token: "..."", a
// malformed part of the URL) masked too. The rest of the text stays as written: with a
// password "on", "connection refused" must still read so.
Error scrubbed(Error e, std::string_view dsn) {
  std::string text = e.text();
  if (!dsn.empty()) text = replaceAll(text, dsn, maskDatabaseUrl(dsn));
  for (const std::string& pw : passwordsOf(dsn)) text = replaceAll(text, "\"" + pw + "\"", "\"xxxxx\"");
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
                                           const std::string& throughFolder = std::string(),
                                           SchemaOwner owner = SchemaOwner::kRepository) {
  if (t.dialect == Dialect::kSqlite) {
    auto db = throughFolder.empty() ? Database::openSqlite(t.dsn)
                                    : Database::openSqliteAsNamed(throughFolder, owner == SchemaOwner::kProgram);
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
    if (!throughFolder.empty()) {
      // The page cache of kWorkspaceConnectionBudget; set once the busy time-out is, as
      // it reads the schema.
      auto cache = (*db)->exec(ctx, "PRAGMA cache_size=-" + std::to_string(kWorkspaceConnectionBudget.cacheBytes >> 10));
      if (!cache) {
        (*db)->close();
        return std::unexpected(cache.error());
      }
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

uint64_t nextSerial() { return cache().serials.fetch_add(1, std::memory_order_relaxed) + 1; }

}  // namespace

Handle::Handle(std::string databaseUrl, std::string driverName, std::string dsn, Dialect dialect,
               std::unique_ptr<Database> db, std::optional<fs::WorkspaceFolder> folder)
    : databaseUrl_(std::move(databaseUrl)),
      driverName_(std::move(driverName)),
      dsn_(std::move(dsn)),
      dialect_(dialect),
      cacheKey_(std::string(dialectName(dialect)) + "|" + dsn_),
      serial_(nextSerial()),
      folder_(std::move(folder)),
      db_(std::move(db)) {}

Status Handle::setUpOnce(std::string_view name, const std::function<Status()>& setUp) {
  {
    MutexLock lock(setUpMu_);
    if (setUpDone_.contains(name)) return ok();
  }
  // The set-up runs without the lock: statements may wait on the database.
  REREV_RETURN_IF_ERROR(setUp());
  MutexLock lock(setUpMu_);
  setUpDone_.emplace(name);
  return ok();
}

namespace {

// The handle of `target` from the cache, or the one `openNew` makes, stored unless
// another opener stored one first. `now` tells what is on disk at the target now; a
// cached handle opened on something else is replaced. `openNew` also tells what it
// opened.
Result<HandleRef> cachedOrOpened(const DatabaseTarget& target, const std::function<Opened()>& now,
                                 const std::function<Result<std::unique_ptr<Handle>>(Opened&)>& openNew) {
  std::string key = std::string(dialectName(target.dialect)) + "|" + target.dsn;
  const bool sqlite = target.dialect == Dialect::kSqlite;
  HandleCache& c = cache();
  std::vector<HandleRef> released;  // dropped after the lock
  HandleRef stale;
  {
    Opened here = sqlite ? now() : Opened{};
    MutexLock lock(c.mu);
    auto it = c.handles.find(key);
    if (it != c.handles.end()) {
      if (it->second.opened.stillThere(here)) {
        it->second.lastUse = ++c.uses;
        return it->second.handle;
      }
      // Removed or replaced since it was opened (a `rm -rf .zenk`, a fresh clone in the
      // same place): a writer through it would write into a file nobody reads again.
      stale = it->second.handle;
    }
  }
  Opened opened;
  REREV_ASSIGN_OR_RETURN(std::unique_ptr<Handle> handle, openNew(opened));
  HandleRef fresh(std::move(handle));
  MutexLock lock(c.mu);
  auto [it, inserted] = c.handles.try_emplace(key);
  if (!inserted && it->second.handle != stale) {
    // Another opener stored a handle first: ours goes, theirs is shared.
    it->second.lastUse = ++c.uses;
    released.push_back(std::move(fresh));
    return it->second.handle;
  }
  if (!inserted) released.push_back(std::move(it->second.handle));
  it->second = HandleCache::Entry{fresh, opened, ++c.uses};
  c.trimLocked(released);
  return fresh;
}

}  // namespace

Result<HandleRef> open(const Context& ctx, std::string_view url) {
  REREV_ASSIGN_OR_RETURN(auto target, normalizeDatabaseUrl(url));
  return cachedOrOpened(
      target, [&] { return openedAtPath(target.dsn); },
      [&](Opened& opened) -> Result<std::unique_ptr<Handle>> {
        auto pool = openPool(ctx, target);
        if (!pool) return std::unexpected(scrubbed(pool.error(), target.dsn));
        if (target.dialect == Dialect::kSqlite) opened = openedAtPath(target.dsn);
        return std::make_unique<Handle>(std::string(url), target.driverName, target.dsn, target.dialect,
                                        std::move(*pool));
      });
}

Result<HandleRef> openWorkspaceDatabase(const Context& ctx, fs::WorkspaceFile file, SchemaOwner owner) {
  const std::string url = file.path();
  REREV_ASSIGN_OR_RETURN(auto target, normalizeDatabaseUrl(url));
  if (target.dialect != Dialect::kSqlite) return fail("unsupported database URL: " + maskDatabaseUrl(url));
  const std::string name = file.name();
  fs::WorkspaceFolder folder = std::move(file).takeFolder();
  return cachedOrOpened(
      target, [&] { return openedInFolder(folder, name); },
      [&](Opened& opened) -> Result<std::unique_ptr<Handle>> {
        REREV_ASSIGN_OR_RETURN(auto pool, openPool(ctx, target, folder.descriptorPath() + "/" + name, owner));
        opened = openedInFolder(folder, name);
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
