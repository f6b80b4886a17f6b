#pragma once
// A thin SQL layer over the SQLite and libpq C APIs.
//
//   auto db = db::Database::openSqlite("/path/x.db");          // or openPostgres(ctx, dsn)
//   (*db)->exec(ctx, "INSERT INTO t(a, b) VALUES (?, ?)", {"x", int64_t{1}});
//   auto rows = (*db)->query(ctx, "SELECT a, b FROM t WHERE b > ?", {0});
//   for (const db::Row& r : *rows) use(r["a"].textOr(), r["b"].intOr());
//   auto row = (*db)->queryRow(ctx, "SELECT b FROM t WHERE a = ?", {"y"});
//   if (!row && row.error().is(ErrorKind::kNoRows)) ...;
//   auto st = (*db)->transact(ctx, [&](db::Tx& tx) -> Status { ...; return ok(); });
//
// Statements are written for one engine: "?" placeholders on SQLite, "$1", "$2" ... on
// PostgreSQL. Every call takes the request's Context: its deadline and cancellation end
// any wait for a connection, a lock (SQLite busy wait) or a running statement (SQLite
// progress handler, PostgreSQL cancel request); the call then fails with the context's
// error (Context::deadlineError() / Context::canceledError()). Other failures carry the
// engine's own message unchanged.
//
// Connections: SQLite keeps exactly one connection, shared by every thread in turn.
// PostgreSQL keeps a pool of at most five open connections (all of which may stay
// idle); a broken connection is dropped and replaced by a fresh one on the next call.
// A Database is safe to use from any number of threads.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace rerev::db {

// The SQL flavour a database speaks; stores choose their statements by it.
enum class Dialect { kSqlite, kPostgres };

// "sqlite" or "postgres".
const char* dialectName(Dialect d);

// Bytes that travel as a BLOB (SQLite) or bytea (PostgreSQL) rather than as text.
struct Blob {
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};

// One typed SQL value: a statement parameter or a column value read back.
//
// Column values keep the type the engine delivered: SQLite's storage class (INTEGER,
// REAL, TEXT, BLOB, NULL); on PostgreSQL int2/int4/int8/oid become kInt, float4/float8
// kDouble, numeric kInt when it is a whole number in range else kDouble, bool kBool,
// bytea kBlob, and every other type (text, uuid, json, jsonb, timestamps ...) kText in
// PostgreSQL's text form.
//
// Parameters: on PostgreSQL every non-blob parameter is sent as text of unknown type,
// so the server infers its type from the statement (write explicit casts where it
// cannot); a bool is sent as "true"/"false", a double in its shortest exact form.
class Value {
 public:
  enum class Type { kNull, kInt, kDouble, kText, kBlob, kBool };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Value(T i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Blob b) : v_(std::move(b)) {}
  // nullopt becomes NULL.
  template <class T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool isNull() const { return type() == Type::kNull; }

  // Conversions; nullopt for NULL and for values that do not convert.
  //  toInt:    int; bool as 0/1; a double with no fraction; a text of a decimal integer.
  //  toDouble: int, double, bool as 0/1, a text of a number.
  //  toText:   text and blob bytes as they are; int in decimal; double as %v writes it;
  //            bool as "true"/"false".
  //  toBool:   bool; int non-zero; a text of a boolean (parseBool) or "t"/"f".
  std::optional<int64_t> toInt() const;
  std::optional<double> toDouble() const;
  std::optional<std::string> toText() const;
  std::optional<bool> toBool() const;

  // The same conversions with a fallback for NULL and for values that do not convert.
  int64_t intOr(int64_t fallback = 0) const { return toInt().value_or(fallback); }
  double doubleOr(double fallback = 0) const { return toDouble().value_or(fallback); }
  std::string textOr(std::string_view fallback = {}) const;
  bool boolOr(bool fallback = false) const { return toBool().value_or(fallback); }

  // Direct access; the type must match (checked with an assertion in debug builds).
  int64_t asInt() const { return std::get<int64_t>(v_); }
  double asDouble() const { return std::get<double>(v_); }
  const std::string& asText() const { return std::get<std::string>(v_); }
  const Blob& asBlob() const { return std::get<Blob>(v_); }
  bool asBool() const { return std::get<bool>(v_); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  // Index order matches Type.
  std::variant<std::monostate, int64_t, double, std::string, Blob, bool> v_;
};

using Params = std::vector<Value>;

// One result row. Columns are looked up by index or by name (the first column of that
// name); a name the row does not have reads as NULL.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  size_t size() const { return values_.size(); }
  const std::string& columnName(size_t i) const { return (*columns_)[i]; }
  bool has(std::string_view name) const { return index(name).has_value(); }
  std::optional<size_t> index(std::string_view name) const;

  const Value& operator[](size_t i) const { return values_[i]; }
  const Value& operator[](int i) const { return values_[static_cast<size_t>(i)]; }
  const Value& operator[](std::string_view name) const;
  const Value& operator[](const char* name) const { return (*this)[std::string_view(name)]; }
  const std::vector<Value>& values() const { return values_; }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

// Every row of a query, read whole before the call returns.
struct Rows {
  std::shared_ptr<const std::vector<std::string>> columns;
  std::vector<Row> rows;

  bool empty() const { return rows.empty(); }
  size_t size() const { return rows.size(); }
  const Row& operator[](size_t i) const { return rows[i]; }
  std::vector<Row>::const_iterator begin() const { return rows.begin(); }
  std::vector<Row>::const_iterator end() const { return rows.end(); }
};

// One row as queryEach reads it: a column's value is fetched when it is asked for. Valid
// only during the call that is handed the row.
class RowReader {
 public:
  virtual ~RowReader() = default;
  // The value of the first column of that name; NULL when the row has none.
  virtual Value column(std::string_view name) const = 0;
  // Every column, as query() reads the row.
  virtual Row whole() const = 0;
};

struct ExecResult {
  int64_t rowsAffected = 0;
  int64_t lastInsertId = 0;  // SQLite only: the rowid of the last row inserted
};

// One statement of Queryer::queryAll.
struct Statement {
  std::string_view sql;
  Params params;
};

// The text of the no-rows error of queryRow (kind ErrorKind::kNoRows).
inline constexpr const char* kNoRowsText = "the query found no row";

// A column value that cannot be read as the type asked for, in the words
// `column 1 ("name"): cannot read NULL as a text` (the name left out when empty).
// `found` describes the value ("NULL", `the text "x"`), `wanted` the type ("an integer").
Error columnReadError(size_t index, std::string_view name, std::string_view found, std::string_view wanted);

// What statements run on: the database itself or a transaction.
class Queryer {
 public:
  virtual ~Queryer() = default;

  virtual Dialect dialect() const = 0;

  // Runs one statement; rows it returns are discarded.
  virtual Result<ExecResult> exec(const Context& ctx, std::string_view sql, const Params& params = {}) = 0;
  // Runs one statement and reads every row it returns.
  virtual Result<Rows> query(const Context& ctx, std::string_view sql, const Params& params = {}) = 0;
  // The first row of a query; no row fails with kNoRowsText (kind kNoRows).
  Result<Row> queryRow(const Context& ctx, std::string_view sql, const Params& params = {});
  // Runs one statement and hands each row to `fn` as it is read, its columns fetched
  // only as `fn` asks for them, so that a read which needs a few columns of most rows
  // copies no more. `fn` must run no statement of its own (on SQLite the connection is
  // busy with this one); its failure ends the read and is returned. It counts as one
  // statement, like query(), which the engines without a reader of their own use.
  virtual Status queryEach(const Context& ctx, std::string_view sql, const Params& params,
                           const std::function<Status(const RowReader&)>& fn);
  // Runs statements in order as one unit and answers the rows of each (empty for a
  // statement that returns none). The first failure ends the run: the statements after
  // it do not run, and its error is returned. Outside a transaction the statements
  // share one, so they are applied together or not at all; on PostgreSQL they are
  // sent together and answered in one round trip (libpq's pipeline mode). Each counts
  // as a statement. The other engines run them one after another in a transaction.
  virtual Result<std::vector<Rows>> queryAll(const Context& ctx, const std::vector<Statement>& statements);
  // Runs a text of several statements separated by ";" (no parameters), in order,
  // stopping at the first failure. Statements before the failure stay applied unless
  // the caller runs the script inside a transaction.
  virtual Status execScript(const Context& ctx, std::string_view script) = 0;
};

class Database;

// A transaction. It owns one connection from BEGIN until commit() or rollback(); while
// it lives, no other caller can use that connection (on SQLite: the database at all),
// so statements of the same thread must go through the Tx, never through the Database.
// A Tx destroyed while still open rolls back. After commit() or rollback() every call
// fails with "the transaction has already ended". A Tx must
// not outlive the Database it came from.
class Tx : public Queryer {
 public:
  ~Tx() override;
  // Commits; when the commit fails the transaction is rolled back and gone all the same.
  virtual Status commit() = 0;
  virtual Status rollback() = 0;

 protected:
  Tx() = default;
};

// A database: SQLite's single connection or a PostgreSQL pool.
// What a script from outside the program may use on SQLite, beyond the call's
// deadline: the largest value (text, blob or row) it may make; how much it may grow the
// database (its main and its temporary one, each); and how much more memory SQLite may
// take in the whole process while it runs. The memory bound is SQLite's heap limit,
// which is process-wide: it is raised above what SQLite holds when the script starts,
// and put back when it ends, so other SQLite work of the process during the script
// shares that headroom (one untrusted script runs at a time). Once the script has
// used it up, its own statement fails and lets go of what it holds. The value bound
// keeps one value from taking it all, and the growth bound keeps the file and its
// log within reach of the disk.
struct UntrustedScriptBudget {
  int64_t valueBytes = 0;
  int64_t growthBytes = 0;
  int64_t heapBytes = 0;
};
inline constexpr UntrustedScriptBudget kUntrustedScriptBudget{
    .valueBytes = int64_t{8} << 20, .growthBytes = int64_t{64} << 20, .heapBytes = int64_t{128} << 20};

// What one connection to a workspace database may hold in memory while it runs a
// statement: a workspace file sits where a repository can commit one of its own making,
// and a repository's migrations make the DIF runtime's schema, so the file's CHECK
// clauses, generated columns, expression indexes and (where they run) triggers are
// evaluated by the program's own statements. SQLite's heap limit is process-wide and
// cannot be lent to one connection for each of its statements without holding every
// other connection's back, so the bound is made of per-connection parts:
//  - the length limit (SQLITE_LIMIT_LENGTH): no text, blob or row larger than
//    `valueBytes` is made, so an expression stops at once with "string or blob too big"
//    instead of building a value of gigabytes, and a statement holds only a few values;
//  - the page cache (`cacheBytes`, "PRAGMA cache_size"), with sorts and temporary tables
//    kept in files past it ("PRAGMA temp_store=FILE").
// A statement therefore holds about the cache plus a few values of at most `valueBytes`
// each. The rows of the program's workspace tables are a few kilobytes.
struct WorkspaceConnectionBudget {
  int64_t valueBytes = 0;
  int64_t cacheBytes = 0;
};
inline constexpr WorkspaceConnectionBudget kWorkspaceConnectionBudget{.valueBytes = int64_t{16} << 20,
                                                                      .cacheBytes = int64_t{32} << 20};

class Database : public Queryer {
 public:
  // Opens a SQLite database file (created when missing). The connection waits for
  // locks held by other processes as "PRAGMA busy_timeout" says (0 until set), always
  // within the call's context.
  static Result<std::unique_ptr<Database>> openSqlite(std::string_view path);
  // openSqlite of a name that SQLite uses as given, its links not resolved: a
  // "/proc/self/fd/N/name" of a folder held open, so that the database and the files
  // SQLite keeps beside it (the log, its index, the journal) are opened through that
  // descriptor at every open, never by the folder's path.
  //
  // `ownSchemaOnly`: the file's schema is the program's own, but the file sits where a
  // repository can commit one of its own making, so nothing in the schema may run:
  // triggers and views are off, functions in the schema are not trusted, and the
  // connection is defensive (no writes to the schema tables, no corrupting pragmas).
  // Either way the connection keeps kWorkspaceConnectionBudget.
  static Result<std::unique_ptr<Database>> openSqliteAsNamed(std::string_view path, bool ownSchemaOnly = false);

  // Prepares a PostgreSQL pool for a "postgres://" URL (or key=value conninfo); no
  // connection is made until the first call (see ping). Malformed connection texts fail
  // with libpq's message. A connection attempt is bounded by the URL's connect_timeout
  // (10 s when it names none) and by the call's context.
  static Result<std::unique_ptr<Database>> openPostgres(std::string_view dsn);

  ~Database() override = default;

  // Checks that the database answers (opening the first connection on PostgreSQL).
  virtual Status ping(const Context& ctx) = 0;

  // Queryer::queryAll in a transaction of its own (the engine's own form of one on
  // PostgreSQL, which needs no BEGIN and COMMIT of its own).
  Result<std::vector<Rows>> queryAll(const Context& ctx, const std::vector<Statement>& statements) override;

  // BEGIN (SQLite: BEGIN IMMEDIATE, so the write lock is taken at once and a
  // transaction never fails half-way for a lock upgrade).
  virtual Result<std::unique_ptr<Tx>> begin(const Context& ctx) = 0;

  // begin(), fn, then commit when fn succeeds or roll back when it fails; fn's error,
  // else the commit's, is returned.
  Status transact(const Context& ctx, const std::function<Status(Tx&)>& fn);

  // execScript for a text that comes from outside the program (a repository's own
  // migration files): on SQLite, ATTACH and DETACH are refused while it runs ("not
  // authorized") and the connection is put in defensive mode first (and stays in it),
  // so the text cannot reach other files or corrupt the database through its schema.
  // It also runs within kUntrustedScriptBudget, and pragmas that would lift the
  // budget or the log's checkpoints are refused; after a failure an open transaction
  // is rolled back and the write-ahead log truncated, so that what the script wrote
  // before it failed does not stay on disk.
  virtual Status execUntrustedScript(const Context& ctx, std::string_view script) { return execScript(ctx, script); }

  // Closes the connections; later calls fail with "the database is closed".
  virtual void close() = 0;

  // How many statements this database has sent to its engine since it was opened, from
  // every thread: each exec and query, each BEGIN, COMMIT and ROLLBACK, each statement
  // of a SQLite script (a PostgreSQL script travels as one text and counts once), and
  // failed statements too. Tests and benchmarks read it to see what an operation costs.
  uint64_t statementCount() const { return statements_.load(std::memory_order_relaxed); }
  // How many times this database has waited for its engine's answer: on PostgreSQL each
  // exchange with the server (one statement, a statement's one-time preparation, or a
  // pipeline of several statements sent together), on SQLite each statement. Tests and
  // benchmarks read it to see how often an operation waits on the server.
  virtual uint64_t roundTripCount() const { return statementCount(); }

 protected:
  std::atomic<uint64_t>& statementCounter() { return statements_; }

 private:
  std::atomic<uint64_t> statements_{0};
};

}  // namespace rerev::db
