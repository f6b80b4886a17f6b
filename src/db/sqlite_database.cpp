// The SQLite engine: one connection, lent to one caller at a time.
//
// Invariants:
//  - `conn_` is used only by the holder of the lease (`leased_` true, a Lease guard
//    alive), so statements
//    of the process on this file run one after another;
//  - while a statement runs, `current_` points at the caller's context, and the
//    progress handler interrupts the statement once that context has ended; under a
//    deadline, the connection's `Interrupter` is armed with it too, since the handler
//    is only looked at every kProgressOps instructions and one instruction (a function
//    over a large value) can take seconds;
//  - `busyTimeoutMs_` is what "PRAGMA busy_timeout" last set; while a statement runs
//    under a deadline that comes sooner, SQLite's busy wait is shortened to the
//    deadline and restored afterwards, so a lock held elsewhere is never waited for
//    past the caller's deadline.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/mutex.h"
#include "common/os_error.h"
#include "common/text.h"
#include "common/propagate.h"
#include "db/driver_shared.h"
#include "db/sql.h"

namespace rerev::db {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// VM instructions between two looks at the context of a running statement.
constexpr int kProgressOps = 1000;
// Prepared statements kept per connection; the cache starts afresh when it is full.
constexpr size_t kStatementCacheSize = 128;

bool startsWithPragmaBusyTimeout(std::string_view sql) {
  // Every statement is looked at: one whose first byte past ASCII blanks is neither a
  // P nor outside ASCII is no pragma, and is passed without a copy of its text.
  size_t i = sql.find_first_not_of(" \t\n\v\f\r");
  if (i == std::string_view::npos) return false;
  const auto first = static_cast<unsigned char>(sql[i]);
  if (first != 'p' && first != 'P' && first < 0x80) return false;
  std::string t = toLower(trimSpace(sql));
  if (!hasPrefix(t, "pragma")) return false;
  std::string rest = trimSpace(std::string_view(t).substr(6));
  return hasPrefix(rest, "busy_timeout");
}

// The first column of a one-row statement of our own as an integer (0 when it gives none).
int64_t pragmaInteger(sqlite3* conn, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  int64_t v = 0;
  if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    v = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  return v;
}

// Pragmas an untrusted script may not set: they would lift its growth bound, keep the
// log from being checkpointed, change where and how much it keeps in memory or files,
// or switch off the log that a failed script's writes are rolled back from.
constexpr std::string_view kRefusedUntrustedPragmas[] = {"max_page_count",
                                                         "page_size",
                                                         "wal_autocheckpoint",
                                                         "journal_size_limit",
                                                         "journal_mode",
                                                         "locking_mode",
                                                         "cache_size",
                                                         "cache_spill",
                                                         "mmap_size",
                                                         "temp_store",
                                                         "temp_store_directory",
                                                         "data_store_directory",
                                                         "hard_heap_limit",
                                                         "soft_heap_limit",
                                                         "threads"};

// One untrusted script at a time in the process: its memory bound is SQLite's
// process-wide heap limit, which it sets and puts back. A script runs until its call's
// context ends, so the next one waits for its turn only while its own context lasts.
TimedMutex& untrustedScriptMutex() {
  static TimedMutex mu;
  return mu;
}

// The budget of one untrusted script on a connection, set for the life of the object:
// the largest value, the pages the main and the temporary database may grow by, and
// SQLite's heap limit; each put back as it was at the end. Made and ended with the
// untrusted-script lock held.
class ScriptBudgetScope {
 public:
  ScriptBudgetScope(sqlite3* conn, const UntrustedScriptBudget& budget) REQUIRES(untrustedScriptMutex()) : conn_(conn) {
    oldLength_ = sqlite3_limit(conn_, SQLITE_LIMIT_LENGTH, static_cast<int>(budget.valueBytes));
    for (int i = 0; i < 2; ++i) {
      const std::string schema = i == 0 ? "main" : "temp";
      int64_t pageSize = std::max<int64_t>(pragmaInteger(conn_, "PRAGMA " + schema + ".page_size"), 512);
      oldMaxPages_[i] = pragmaInteger(conn_, "PRAGMA " + schema + ".max_page_count");
      int64_t maxPages = pragmaInteger(conn_, "PRAGMA " + schema + ".page_count") + budget.growthBytes / pageSize;
      pragmaInteger(conn_, "PRAGMA " + schema + ".max_page_count=" + std::to_string(maxPages));
    }
    oldHeapLimit_ = sqlite3_hard_heap_limit64(-1);
    int64_t limit = sqlite3_memory_used() + budget.heapBytes;
    if (oldHeapLimit_ > 0) limit = std::min(limit, oldHeapLimit_);
    sqlite3_hard_heap_limit64(limit);
  }
  ~ScriptBudgetScope() {
    sqlite3_hard_heap_limit64(oldHeapLimit_);
    pragmaInteger(conn_, "PRAGMA main.max_page_count=" + std::to_string(oldMaxPages_[0]));
    pragmaInteger(conn_, "PRAGMA temp.max_page_count=" + std::to_string(oldMaxPages_[1]));
    sqlite3_limit(conn_, SQLITE_LIMIT_LENGTH, oldLength_);
  }
  ScriptBudgetScope(const ScriptBudgetScope&) = delete;
  ScriptBudgetScope& operator=(const ScriptBudgetScope&) = delete;

 private:
  sqlite3* conn_;
  int oldLength_ = 0;
  int64_t oldMaxPages_[2] = {0, 0};
  int64_t oldHeapLimit_ = 0;
};

// The failure of an untrusted script that passed its budget, in the budget's words;
// any other failure as it was.
Error scriptBudgetError(int rc, Error failure) {
  const UntrustedScriptBudget& b = kUntrustedScriptBudget;
  auto mib = [](int64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; };
  switch (rc & 0xff) {
    case SQLITE_TOOBIG:
      return Error("the script made a value larger than " + mib(b.valueBytes) + ", the most a repository's script may");
    case SQLITE_NOMEM:
      return Error("the script needed more than " + mib(b.heapBytes) +
                   " of memory, the most a repository's script may use");
    case SQLITE_FULL:
      // SQLite says the same for its page bound and for a full disk, and a failed
      // statement has given its pages back by now.
      return Error("the database is full: a repository's script may grow it by " + mib(b.growthBytes) +
                   " at most (or the disk is full)");
    default: return failure;
  }
}

// The failure of one of the program's statements on a database whose schema the
// repository made, past kUntrustedScriptBudget; any other failure as it was.
Error statementBudgetError(int rc, Error failure) {
  const UntrustedScriptBudget& b = kUntrustedScriptBudget;
  auto mib = [](int64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; };
  switch (rc & 0xff) {
    case SQLITE_TOOBIG:
      return Error("a value larger than " + mib(b.valueBytes) + ", the most a database of the repository's making takes");
    case SQLITE_NOMEM:
      return Error("the statement needed more than " + mib(b.heapBytes) +
                   " of memory, the most one may use on a database of the repository's making");
    case SQLITE_FULL:
      return Error("the database is full: a statement may grow a database of the repository's making by " +
                   mib(b.growthBytes) + " at most (or the disk is full)");
    default: return failure;
  }
}

class SqliteDatabase;

// The connection's lease, held for a scope: it is given back when the guard goes,
// whichever way the scope is left. A transaction keeps the guard until it ends.
class Lease {
 public:
  Lease() = default;
  explicit Lease(SqliteDatabase* db) : db_(db) {}
  Lease(Lease&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Lease& operator=(Lease&& o) noexcept {
    if (this != &o) {
      reset();
      db_ = std::exchange(o.db_, nullptr);
    }
    return *this;
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { reset(); }

  SqliteDatabase* db() const { return db_; }
  // Gives the connection back now.
  void reset();

 private:
  SqliteDatabase* db_ = nullptr;
};

class SqliteTx final : public Tx {
 public:
  SqliteTx(Lease lease, Context ctx) : lease_(std::move(lease)), db_(lease_.db()), ctx_(std::move(ctx)) {}
  ~SqliteTx() override;

  Dialect dialect() const override { return Dialect::kSqlite; }
  Result<ExecResult> exec(const Context& ctx, std::string_view sql, const Params& params) override;
  Result<Rows> query(const Context& ctx, std::string_view sql, const Params& params) override;
  Status queryEach(const Context& ctx, std::string_view sql, const Params& params,
                   const std::function<Status(const RowReader&)>& fn) override;
  Status execScript(const Context& ctx, std::string_view script) override;
  Status commit() override;
  Status rollback() override;

 private:
  Status finish(const char* statement);
  Lease lease_;
  SqliteDatabase* db_;  // null once finished
  Context ctx_;
};

// Interrupts a connection's running statement at its deadline from a thread of its own,
// started by the first statement that runs under a deadline. Statements of one call share
// its deadline and each call's comes later than the one before, so arming the next
// statement seldom has to wake the thread: it sleeps until the earliest deadline it was
// given and, woken, goes on to the deadline of whatever runs then.
class Interrupter {
 public:
  explicit Interrupter(sqlite3* conn) : conn_(conn) {}
  ~Interrupter() { stop(); }
  Interrupter(const Interrupter&) = delete;
  Interrupter& operator=(const Interrupter&) = delete;

  // The statement about to run ends by `deadline`.
  void arm(Clock::time_point deadline) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (stopping_) return;
    armed_ = true;
    deadline_ = deadline;
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { watch(); });
    } else if (deadline < wakeAt_) {
      cv_.notifyAll();
    }
  }
  // The statement has ended: nothing is interrupted until the next is armed.
  void disarm() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    armed_ = false;
  }
  // Ends the thread; before the connection closes.
  void stop() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      stopping_ = true;
      cv_.notifyAll();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void watch() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!stopping_) {
      if (armed_ && Clock::now() >= deadline_) {
        // A statement that ended meanwhile was disarmed under this lock first, and SQLite
        // forgets an interrupt when the next statement starts with none running.
        sqlite3_interrupt(conn_);
        armed_ = false;
      }
      wakeAt_ = armed_ ? deadline_ : Clock::time_point::max();
      if (armed_) {
        cv_.waitUntil(mu_, wakeAt_);
      } else {
        cv_.wait(mu_);
      }
    }
  }

  sqlite3* const conn_;
  Mutex mu_;
  CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool armed_ GUARDED_BY(mu_) = false;
  Clock::time_point deadline_ GUARDED_BY(mu_){};
  Clock::time_point wakeAt_ GUARDED_BY(mu_) = Clock::time_point::max();
  // Started under mu_ by the first arm; joined by stop() after stopping_ is set.
  std::thread thread_;
};

class SqliteDatabase final : public Database {
 public:
  // `repositoryCode`: the file's schema is the repository's making, and its code
  // (triggers, CHECK clauses, generated columns, expression indexes, views) runs under
  // the program's own statements too.
  SqliteDatabase(sqlite3* conn, bool repositoryCode) : conn_(conn), repositoryCode_(repositoryCode), interrupter_(conn) {
    sqlite3_progress_handler(conn_, kProgressOps, &SqliteDatabase::onProgress, this);
  }
  ~SqliteDatabase() override { close(); }

  Dialect dialect() const override { return Dialect::kSqlite; }

  Result<ExecResult> exec(const Context& ctx, std::string_view sql, const Params& params) override {
    REREV_ASSIGN_OR_RETURN(Lease lease, acquire(ctx));
    return execHeld(ctx, sql, params);
  }

  Result<Rows> query(const Context& ctx, std::string_view sql, const Params& params) override {
    REREV_ASSIGN_OR_RETURN(Lease lease, acquire(ctx));
    return queryHeld(ctx, sql, params);
  }

  Status queryEach(const Context& ctx, std::string_view sql, const Params& params,
                   const std::function<Status(const RowReader&)>& fn) override {
    REREV_ASSIGN_OR_RETURN(Lease lease, acquire(ctx));
    return queryEachHeld(ctx, sql, params, fn);
  }

  Status execScript(const Context& ctx, std::string_view script) override {
    REREV_ASSIGN_OR_RETURN(Lease lease, acquire(ctx));
    return scriptHeld(ctx, script);
  }

  Status execUntrustedScript(const Context& ctx, std::string_view script) override {
    REREV_ASSIGN_OR_RETURN(Lease lease, acquire(ctx));
    sqlite3_db_config(conn_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    TimedMutexLock turn(untrustedScriptMutex());
    if (!turn.lockUntil(ctx)) return fail(*ctx.err());
    ScriptBudgetScope budget(conn_, kUntrustedScriptBudget);
    sqlite3_set_authorizer(conn_, &SqliteDatabase::guardUntrusted, nullptr);
    int failedRc = SQLITE_OK;
    inBudget_ = true;
    auto r = scriptHeld(ctx, script, &failedRc);
    inBudget_ = false;
    sqlite3_set_authorizer(conn_, nullptr, nullptr);
    if (r) return r;
    Error failure = scriptBudgetError(failedRc, std::move(r.error()));
    undoFailedScript();
    return fail(std::move(failure));
  }

  Status ping(const Context& ctx) override {
    REREV_ASSIGN_OR_RETURN(Lease lease, acquire(ctx));
    REREV_RETURN_IF_ERROR(queryHeld(ctx, "SELECT 1", {}));
    return ok();
  }

  Result<std::unique_ptr<Tx>> begin(const Context& ctx) override {
    REREV_ASSIGN_OR_RETURN(Lease lease, acquire(ctx));
    REREV_RETURN_IF_ERROR(execHeld(ctx, "BEGIN IMMEDIATE", {}));
    return std::unique_ptr<Tx>(new SqliteTx(std::move(lease), ctx));
  }

  void close() override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (conn_ == nullptr) return;
    // Wait for the current holder to finish; nobody new gets the connection.
    closing_ = true;
    while (leased_) cv_.wait(mu_);
    interrupter_.stop();
    dropCachedStatements();
    sqlite3_close_v2(conn_);
    conn_ = nullptr;
    cv_.notifyAll();
  }

  // ---- used by SqliteTx, which holds the lease ----

  Result<ExecResult> execHeld(const Context& ctx, std::string_view sql, const Params& params) {
    ExecResult er;
    REREV_RETURN_IF_ERROR(withinBudget(ctx, [&] { return run(ctx, sql, params, nullptr, &er); }));
    if (startsWithPragmaBusyTimeout(sql)) adoptBusyTimeout();
    return er;
  }

  Result<Rows> queryHeld(const Context& ctx, std::string_view sql, const Params& params) {
    Rows rows;
    REREV_RETURN_IF_ERROR(withinBudget(ctx, [&] { return run(ctx, sql, params, &rows, nullptr); }));
    if (startsWithPragmaBusyTimeout(sql)) adoptBusyTimeout();
    return rows;
  }

  Status queryEachHeld(const Context& ctx, std::string_view sql, const Params& params,
                       const std::function<Status(const RowReader&)>& fn) {
    return withinBudget(ctx, [&] { return run(ctx, sql, params, nullptr, nullptr, &fn); });
  }

  // `failedRc` (when given) receives the engine's code of a failed statement.
  Status scriptHeld(const Context& ctx, std::string_view script, int* failedRc = nullptr) {
    return withinBudget(ctx, [&] { return scriptSteps(ctx, script, failedRc); });
  }

  Status scriptSteps(const Context& ctx, std::string_view script, int* failedRc) {
    REREV_RETURN_IF_ERROR(ctx.check());
    std::string text(script);
    const char* p = text.c_str();
    const char* end = p + text.size();
    while (p < end) {
      sqlite3_stmt* stmt = nullptr;
      const char* tail = nullptr;
      beginStatement(ctx);
      int rc = sqlite3_prepare_v2(conn_, p, static_cast<int>(end - p), &stmt, &tail);
      if (rc != SQLITE_OK) {
        statementCounter().fetch_add(1, std::memory_order_relaxed);
        endStatement();
        if (failedRc != nullptr) *failedRc = sqlite3_extended_errcode(conn_);
        return std::unexpected(engineError(ctx, rc));
      }
      std::string_view one(p, static_cast<size_t>(tail - p));
      p = tail;
      if (stmt == nullptr) continue;  // white space or a comment
      statementCounter().fetch_add(1, std::memory_order_relaxed);
      bool shortened = limitBusyWait(ctx);
      do {
        rc = sqlite3_step(stmt);
      } while (rc == SQLITE_ROW);
      endStatement();
      restoreBusyWait(shortened);
      if (rc != SQLITE_DONE) {
        Error e = engineError(ctx, rc, shortened);
        if (failedRc != nullptr) *failedRc = rc;
        sqlite3_finalize(stmt);
        return std::unexpected(std::move(e));
      }
      sqlite3_finalize(stmt);
      if (startsWithPragmaBusyTimeout(one)) adoptBusyTimeout();
    }
    return ok();
  }

  void release() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    leased_ = false;
    cv_.notifyAll();
  }

 private:
  // Waits, within the context, until the connection is free and takes it.
  Result<Lease> acquire(const Context& ctx) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (true) {
      if (conn_ == nullptr || closing_) return fail(kClosed);
      REREV_RETURN_IF_ERROR(ctx.check());
      if (!leased_) break;
      auto until = Clock::now() + kWaitSlice;
      if (auto d = ctx.deadline(); d && *d < until) until = *d;
      cv_.waitUntil(mu_, until);
    }
    leased_ = true;
    return Lease(this);
  }

  // The engine's error for a failed call, or the context's when it ended the call
  // (`shortened`: the busy wait was cut to the context's deadline).
  Error engineError(const Context& ctx, int rc, bool shortened = false) {
    int primary = rc & 0xff;
    if (rc == SQLITE_INTERRUPT || primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
      if (auto e = ctx.err()) return *e;
      if (shortened && primary != SQLITE_INTERRUPT) return Context::deadlineError();
    }
    const char* msg = sqlite3_errmsg(conn_);
    return Error(msg != nullptr ? msg : sqlite3_errstr(rc));
  }

  Status bind(sqlite3_stmt* stmt, const Params& params) {
    int want = sqlite3_bind_parameter_count(stmt);
    if (want != static_cast<int>(params.size())) {
      return fail("the statement takes " + std::to_string(want) + " arguments, got " + std::to_string(params.size()));
    }
    for (int i = 0; i < want; ++i) {
      const Value& v = params[static_cast<size_t>(i)];
      int rc = SQLITE_OK;
      switch (v.type()) {
        case Value::Type::kNull:
          rc = sqlite3_bind_null(stmt, i + 1);
          break;
        case Value::Type::kInt:
          rc = sqlite3_bind_int64(stmt, i + 1, v.asInt());
          break;
        case Value::Type::kDouble:
          rc = sqlite3_bind_double(stmt, i + 1, v.asDouble());
          break;
        case Value::Type::kText:
          rc = sqlite3_bind_text64(stmt, i + 1, v.asText().data(), v.asText().size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8);
          break;
        case Value::Type::kBlob:
          rc = sqlite3_bind_blob64(stmt, i + 1, v.asBlob().bytes.data(), v.asBlob().bytes.size(), SQLITE_TRANSIENT);
          break;
        case Value::Type::kBool:
          rc = sqlite3_bind_int(stmt, i + 1, v.asBool() ? 1 : 0);
          break;
      }
      if (rc != SQLITE_OK) return fail(sqlite3_errmsg(conn_));
    }
    return ok();
  }

  static Value columnValue(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER:
        return Value(static_cast<int64_t>(sqlite3_column_int64(stmt, i)));
      case SQLITE_FLOAT:
        return Value(sqlite3_column_double(stmt, i));
      case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        int n = sqlite3_column_bytes(stmt, i);
        return Value(std::string(p != nullptr ? p : "", static_cast<size_t>(n)));
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
        int n = sqlite3_column_bytes(stmt, i);
        return Value(Blob{std::string(p != nullptr ? p : "", static_cast<size_t>(n))});
      }
      default:
        return Value();
    }
  }

  // The row a statement has just stepped to, its columns read on demand.
  class SteppedRow final : public RowReader {
   public:
    SteppedRow(sqlite3_stmt* stmt, const std::shared_ptr<std::vector<std::string>>& columns)
        : stmt_(stmt), columns_(columns) {}
    Value column(std::string_view name) const override {
      for (size_t i = 0; i < columns_->size(); ++i) {
        if ((*columns_)[i] == name) return columnValue(stmt_, static_cast<int>(i));
      }
      return Value();
    }
    Row whole() const override { return Row(columns_, columnValues(stmt_, columns_->size())); }

   private:
    sqlite3_stmt* stmt_;
    const std::shared_ptr<std::vector<std::string>>& columns_;
  };

  static std::vector<Value> columnValues(sqlite3_stmt* stmt, size_t n) {
    std::vector<Value> values;
    values.reserve(n);
    for (int i = 0; i < static_cast<int>(n); ++i) values.push_back(columnValue(stmt, i));
    return values;
  }

  // Prepares, binds and steps one statement; rows go to `rows`, or one by one to `each`,
  // when given.
  Status run(const Context& ctx, std::string_view sql, const Params& params, Rows* rows, ExecResult* er,
             const std::function<Status(const RowReader&)>* each = nullptr) {
    if (conn_ == nullptr) return fail(kClosed);
    REREV_RETURN_IF_ERROR(ctx.check());
    statementCounter().fetch_add(1, std::memory_order_relaxed);
    beginStatement(ctx);
    sqlite3_stmt* stmt = nullptr;
    bool cached = false;
    if (auto it = statements_.find(sql); it != statements_.end()) {
      stmt = it->second;
      cached = true;
    } else {
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v2(conn_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
      if (rc != SQLITE_OK) {
        endStatement();
        return std::unexpected(engineError(ctx, rc));
      }
      if (stmt == nullptr) {  // empty statement
        endStatement();
        if (rows != nullptr) rows->columns = std::make_shared<std::vector<std::string>>();
        return ok();
      }
      // Only a text that is one whole statement is kept for the next call with the
      // same text; statements that change the connection's settings are not.
      if (isBlank(std::string_view(tail, static_cast<size_t>(sql.data() + sql.size() - tail))) &&
          !hasPrefix(toLower(trimSpace(sql)), "pragma")) {
        if (statements_.size() >= kStatementCacheSize) dropCachedStatements();
        statements_.emplace(std::string(sql), stmt);
        cached = true;
      }
    }
    // A cached statement is reset (ending any read it holds) and unbound after each
    // use; any other one is finalized.
    auto done = [cached](sqlite3_stmt* st) {
      if (cached) {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
      } else {
        sqlite3_finalize(st);
      }
    };
    std::unique_ptr<sqlite3_stmt, decltype(done)> guard(stmt, done);
    int rc = SQLITE_OK;
    if (auto st = bind(stmt, params); !st) {
      endStatement();
      return st;
    }
    std::shared_ptr<std::vector<std::string>> columns;
    if (rows != nullptr || each != nullptr) {
      columns = std::make_shared<std::vector<std::string>>();
      int n = sqlite3_column_count(stmt);
      for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        columns->emplace_back(name != nullptr ? name : "");
      }
      if (rows != nullptr) rows->columns = columns;
    }
    bool shortened = limitBusyWait(ctx);
    Status handed = ok();
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      if (each != nullptr) {
        handed = (*each)(SteppedRow(stmt, columns));
        if (!handed) break;
        continue;
      }
      if (rows == nullptr) continue;
      rows->rows.emplace_back(columns, columnValues(stmt, columns->size()));
    }
    endStatement();
    restoreBusyWait(shortened);
    if (!handed) return handed;
    if (rc != SQLITE_DONE) return std::unexpected(engineError(ctx, rc, shortened));
    if (er != nullptr) {
      er->rowsAffected = sqlite3_changes64(conn_);
      er->lastInsertId = sqlite3_last_insert_rowid(conn_);
    }
    return ok();
  }

  // Runs `statement` (the program's own) within kUntrustedScriptBudget when the file's
  // schema is the repository's: its triggers, CHECK clauses, generated columns and
  // expression indexes run under the program's statements as its migrations ran, so
  // they keep the migrations' bounds on value size, memory and growth. The memory bound
  // is SQLite's process-wide heap limit, lent for one statement at a time as it is to a
  // script (calls are served one at a time, so the turn is seldom waited for). A
  // statement that passes a bound fails, in the budget's words.
  Status withinBudget(const Context& ctx, const std::function<Status()>& statement) {
    if (!repositoryCode_ || inBudget_) return statement();
    TimedMutexLock turn(untrustedScriptMutex());
    if (!turn.lockUntil(ctx)) return fail(*ctx.err());
    ScriptBudgetScope budget(conn_, kUntrustedScriptBudget);
    inBudget_ = true;
    Status st = statement();
    inBudget_ = false;
    if (st) return st;
    return fail(statementBudgetError(sqlite3_errcode(conn_), std::move(st.error())));
  }

  // Remembers the time-out that a "PRAGMA busy_timeout" just set.
  void adoptBusyTimeout() {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn_, "PRAGMA busy_timeout", -1, &stmt, nullptr) == SQLITE_OK) {
      if (sqlite3_step(stmt) == SQLITE_ROW) busyTimeoutMs_ = sqlite3_column_int(stmt, 0);
      sqlite3_finalize(stmt);
    }
  }

  // Cuts SQLite's busy wait to the context's deadline when that comes first; true when
  // it did, and restoreBusyWait must follow the statement.
  bool limitBusyWait(const Context& ctx) {
    if (busyTimeoutMs_ <= 0) return false;
    auto left = ctx.remaining();
    if (!left) return false;
    auto ms = std::chrono::duration_cast<milliseconds>(*left).count();
    if (ms >= busyTimeoutMs_) return false;
    sqlite3_busy_timeout(conn_, static_cast<int>(ms));
    return true;
  }

  void restoreBusyWait(bool shortened) {
    if (shortened) sqlite3_busy_timeout(conn_, busyTimeoutMs_);
  }

  void dropCachedStatements() {
    for (auto& [text, stmt] : statements_) sqlite3_finalize(stmt);
    statements_.clear();
  }

  static int guardUntrusted(void*, int action, const char* name, const char* value, const char*, const char*) {
    if (action == SQLITE_ATTACH || action == SQLITE_DETACH) return SQLITE_DENY;
    if (action == SQLITE_PRAGMA && name != nullptr && value != nullptr) {
      std::string pragma = toLower(name);
      for (std::string_view refused : kRefusedUntrustedPragmas) {
        if (pragma == refused) return SQLITE_DENY;
      }
    }
    return SQLITE_OK;
  }

  // After a failed untrusted script: the transaction it left open is rolled back, and
  // the write-ahead log, which may hold all it wrote, truncated. Neither waits on
  // another process (the busy wait is off meanwhile); a log another process still
  // reads stays as it is until a later checkpoint.
  void undoFailedScript() {
    if (sqlite3_get_autocommit(conn_) == 0) sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(conn_, 0);
    sqlite3_wal_checkpoint_v2(conn_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(conn_, busyTimeoutMs_);
  }

  // The context the statement about to run works for, and its end.
  void beginStatement(const Context& ctx) {
    current_ = &ctx;
    auto d = ctx.deadline();
    armed_ = d.has_value();
    if (armed_) interrupter_.arm(*d);
  }
  void endStatement() {
    if (armed_) interrupter_.disarm();
    armed_ = false;
    current_ = nullptr;
  }

  static int onProgress(void* self) {
    auto* db = static_cast<SqliteDatabase*>(self);
    return (db->current_ != nullptr && db->current_->done()) ? 1 : 0;
  }

  sqlite3* conn_;
  const bool repositoryCode_;
  // A statement is running within the budget (a script's, or withinBudget's): the
  // statements it runs take no turn of their own.
  bool inBudget_ = false;
  // The lease: who may use conn_ (see above), and whether close() has begun.
  Mutex mu_;
  CondVar cv_;
  bool leased_ GUARDED_BY(mu_) = false;
  bool closing_ GUARDED_BY(mu_) = false;
  const Context* current_ = nullptr;
  bool armed_ = false;  // the running statement's deadline is with `interrupter_`
  Interrupter interrupter_;
  int busyTimeoutMs_ = 0;
  // Prepared statements by their text, reused while the connection lives.
  // Looked up by the caller's text as it is, without a copy of it per statement.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> statements_;
};

void Lease::reset() {
  if (db_ != nullptr) std::exchange(db_, nullptr)->release();
}

SqliteTx::~SqliteTx() {
  if (db_ != nullptr) ignoreFailure(rollback());
}

Result<ExecResult> SqliteTx::exec(const Context& ctx, std::string_view sql, const Params& params) {
  if (db_ == nullptr) return fail(kTxDone);
  return db_->execHeld(ctx, sql, params);
}

Result<Rows> SqliteTx::query(const Context& ctx, std::string_view sql, const Params& params) {
  if (db_ == nullptr) return fail(kTxDone);
  return db_->queryHeld(ctx, sql, params);
}

Status SqliteTx::queryEach(const Context& ctx, std::string_view sql, const Params& params,
                           const std::function<Status(const RowReader&)>& fn) {
  if (db_ == nullptr) return fail(kTxDone);
  return db_->queryEachHeld(ctx, sql, params, fn);
}

Status SqliteTx::execScript(const Context& ctx, std::string_view script) {
  if (db_ == nullptr) return fail(kTxDone);
  return db_->scriptHeld(ctx, script);
}

Status SqliteTx::finish(const char* statement) {
  if (db_ == nullptr) return fail(kTxDone);
  // The end of a transaction must run even when the caller's context has ended, or the
  // lock would stay with the connection.
  Context bg = Context::background();  // a transaction's end runs past the caller's
  auto r = db_->execHeld(bg, statement, {});
  if (!r && std::string_view(statement) == "COMMIT") ignoreFailure(db_->execHeld(bg, "ROLLBACK", {}));
  lease_.reset();
  db_ = nullptr;
  if (!r) return std::unexpected(r.error());
  return ok();
}

Status SqliteTx::commit() {
  if (db_ == nullptr) return fail(kTxDone);
  if (auto e = ctx_.err()) {
    ignoreFailure(finish("ROLLBACK"));
    return fail(*e);
  }
  return finish("COMMIT");
}

Status SqliteTx::rollback() { return finish("ROLLBACK"); }

}  // namespace

namespace {

constexpr const char* kAsNamedVfs = "rerev-as-named";

// The default file system of SQLite, except that a name is taken as given: the default
// resolves the links of a name first and then opens every file by the resolved path,
// which for a "/proc/self/fd/N" folder would be the folder's path again.
int fullPathnameAsGiven(sqlite3_vfs*, const char* name, int size, char* out) {
  const size_t length = std::char_traits<char>::length(name);
  if (name[0] != '/' || length + 1 > static_cast<size_t>(size)) return SQLITE_CANTOPEN;
  std::copy(name, name + length + 1, out);
  return SQLITE_OK;
}

// Registered once, on the first open that needs it, and never changed after; SQLite
// keeps a pointer to it for the life of the process.
const char* asNamedVfs() {
  static const bool registered = [] {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (base == nullptr) return false;
    static sqlite3_vfs vfs = *base;
    vfs.zName = kAsNamedVfs;
    vfs.pNext = nullptr;
    vfs.xFullPathname = fullPathnameAsGiven;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  return registered ? kAsNamedVfs : nullptr;
}

// kWorkspaceConnectionBudget on a new connection, before its first statement; false when
// the connection does not take it.
bool keepWorkspaceBudget(sqlite3* conn) {
  const WorkspaceConnectionBudget& b = kWorkspaceConnectionBudget;
  sqlite3_limit(conn, SQLITE_LIMIT_LENGTH, static_cast<int>(b.valueBytes));
  if (sqlite3_limit(conn, SQLITE_LIMIT_LENGTH, -1) != static_cast<int>(b.valueBytes)) return false;
  // The cache size reads the schema, so it waits for the busy time-out (see handle.cpp).
  return sqlite3_exec(conn, "PRAGMA temp_store=FILE", nullptr, nullptr, nullptr) == SQLITE_OK;
}

Result<std::unique_ptr<Database>> openSqliteWith(std::string_view path, const char* vfs, bool ownSchemaOnly,
                                                 bool workspace) {
  sqlite3* conn = nullptr;
  std::string p(path);
  if (holdsNul(p)) return fail(pathError("open", p, EINVAL));
  int rc = sqlite3_open_v2(p.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, vfs);
  if (rc != SQLITE_OK) {
    std::string msg = conn != nullptr ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
    sqlite3_close_v2(conn);
    return fail(msg);
  }
  sqlite3_extended_result_codes(conn, 0);
  if (ownSchemaOnly) {
    // Set before the first statement reads the schema; a connection that refuses one of
    // them is not used, since the file may carry code that would then run.
    for (int op : {SQLITE_DBCONFIG_ENABLE_TRIGGER, SQLITE_DBCONFIG_ENABLE_VIEW, SQLITE_DBCONFIG_TRUSTED_SCHEMA}) {
      int now = -1;
      if (sqlite3_db_config(conn, op, 0, &now) != SQLITE_OK || now != 0) {
        sqlite3_close_v2(conn);
        return fail("open " + p + ": the database's schema code could not be turned off");
      }
    }
    int defensive = 0;
    if (sqlite3_db_config(conn, SQLITE_DBCONFIG_DEFENSIVE, 1, &defensive) != SQLITE_OK || defensive != 1) {
      sqlite3_close_v2(conn);
      return fail("open " + p + ": the database's schema code could not be turned off");
    }
  }
  if (workspace && !keepWorkspaceBudget(conn)) {
    std::string msg = sqlite3_errmsg(conn);
    sqlite3_close_v2(conn);
    return fail("open " + p + ": the connection's bounds could not be set: " + msg);
  }
  return std::unique_ptr<Database>(new SqliteDatabase(conn, workspace && !ownSchemaOnly));
}

}  // namespace

Result<std::unique_ptr<Database>> Database::openSqlite(std::string_view path) {
  return openSqliteWith(path, nullptr, false, false);
}

Result<std::unique_ptr<Database>> Database::openSqliteAsNamed(std::string_view path, bool ownSchemaOnly) {
  const char* vfs = asNamedVfs();
  if (vfs == nullptr) return fail("open " + std::string(path) + ": the SQLite file system could not be set up");
  return openSqliteWith(path, vfs, ownSchemaOnly, true);
}

}  // namespace rerev::db
