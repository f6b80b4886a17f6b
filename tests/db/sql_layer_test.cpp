// The SQL layer on both engines: typed values, single-row reads, scripts,
// transactions, and the context bounding waits and statements.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "db/sql.h"
#include "support/db_backends.h"
#include "support/poll.h"

namespace rerev::db {
namespace {

using namespace std::chrono_literals;
using testing::Backend;

// Each TEST_P below runs once per engine named at INSTANTIATE_TEST_SUITE_P. A test writes its SQL
// once through q(), or picks the engine's own text with pg() where the dialects differ, and the
// expectations after it are mostly shared.
class SqlLayerTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // Has to come first: the next line reads db_.url, and pg() only decides which open function
    // gets it.
    REREV_BACKEND_DATABASE(db_, GetParam());
    auto opened = pg() ? Database::openPostgres(db_.url) : Database::openSqlite(db_.url);
    ASSERT_TRUE(opened) << opened.error().text();
    database_ = std::move(*opened);
  }

  bool pg() const { return testing::isPostgres(GetParam()); }
  // The statement with "?" placeholders as the engine wants them.
  std::string q(std::string_view sql) const {
    if (!pg()) return std::string(sql);
    std::string out;
    int n = 0;
    // Numbers the placeholders from left to right: "a = ? AND b = ?" becomes "a = $1 AND b = $2".
    // The loop knows nothing of quoting, so a "?" inside a string literal would be numbered too;
    // statements passed here must use it for parameters alone.
    for (char c : sql) out += c == '?' ? "$" + std::to_string(++n) : std::string(1, c);
    return out;
  }

  Context ctx_ = Context::background();
  testing::BackendDatabase db_;
  // Declared after db_ and so destroyed before it: the connections are closed while the backend
  // database they were opened on still exists.
  std::unique_ptr<Database> database_;
};

TEST_P(SqlLayerTest, TypedValuesRoundTrip) {
  ASSERT_TRUE(database_->execScript(ctx_, pg() ? "CREATE TABLE t (i bigint, d double precision, s text, b bytea, "
                                                 "f boolean, n text)"
                                               : "CREATE TABLE t (i INTEGER, d REAL, s TEXT, b BLOB, f INTEGER, n TEXT)"));
  // The length is given because the bytes begin with a zero: built from the pointer alone, the
  // string would end there and be empty.
  std::string bytes("\x00\x01\xff", 3);
  // The integer is -(2^53 + 1), which a double cannot hold: a layer passing integers through
  // double would hand back -9007199254740992. The text carries a quote and a non-ASCII letter,
  // which need no escaping as a bound parameter.
  auto ins = database_->exec(ctx_, q("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)"),
                             {int64_t{-9007199254740993}, 0.1, "héllo 'q'", Blob{bytes}, true, nullptr});
  ASSERT_TRUE(ins) << ins.error().text();
  EXPECT_EQ(ins->rowsAffected, 1);
  auto row = database_->queryRow(ctx_, "SELECT i, d, s, b, f, n FROM t");
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(row->size(), 6u);
  EXPECT_EQ(row->columnName(2), "s");
  EXPECT_EQ((*row)["i"].type(), Value::Type::kInt);
  EXPECT_EQ((*row)["i"].asInt(), -9007199254740993);
  EXPECT_EQ((*row)["d"].type(), Value::Type::kDouble);
  // Compared exactly on purpose: the very same double has to come back, not one close to it.
  EXPECT_EQ((*row)["d"].asDouble(), 0.1);
  EXPECT_EQ((*row)["s"].asText(), "héllo 'q'");
  EXPECT_EQ((*row)["b"].type(), Value::Type::kBlob);
  EXPECT_EQ((*row)["b"].asBlob().bytes, bytes);
  // SQLite has no boolean storage class, so true is kept there as an integer and the type differs
  // by engine. toBool() gives callers one answer for both.
  EXPECT_EQ((*row)["f"].type(), pg() ? Value::Type::kBool : Value::Type::kInt);
  EXPECT_EQ((*row)["f"].toBool(), std::optional<bool>(true));
  EXPECT_TRUE((*row)["n"].isNull());
  // A column the query did not select reads as null instead of failing, so a misspelt name cannot
  // be told from a NULL by this call.
  EXPECT_TRUE((*row)["missing"].isNull());
  EXPECT_EQ((*row)["n"].textOr("fallback"), "fallback");
}

TEST_P(SqlLayerTest, AggregatesAndCastsReadAsNumbers) {
  auto row = database_->queryRow(ctx_, pg() ? "SELECT COUNT(*), SUM(x), MAX(x), CAST(2.5 AS numeric) FROM "
                                              "(VALUES (1), (2)) AS v(x)"
                                            : "SELECT COUNT(*), SUM(x), MAX(x), 2.5 FROM (SELECT 1 AS x UNION SELECT 2)");
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ((*row)[0].asInt(), 2);
  EXPECT_EQ((*row)[1].toInt(), std::optional<int64_t>(3));
  EXPECT_EQ((*row)[2].asInt(), 2);
  EXPECT_EQ((*row)[3].toDouble(), std::optional<double>(2.5));
  // An aggregate without GROUP BY answers one row even when no input row is left. The result is
  // therefore a row holding a null, not the kNoRows error.
  auto empty = database_->queryRow(ctx_, pg() ? "SELECT MAX(x) FROM (VALUES (1)) AS v(x) WHERE false"
                                              : "SELECT MAX(x) FROM (SELECT 1 AS x) WHERE 0");
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)[0].isNull());
}

TEST_P(SqlLayerTest, QueryRowWithoutRowsIsNoRows) {
  ASSERT_TRUE(database_->execScript(ctx_, "CREATE TABLE t (a text)"));
  auto row = database_->queryRow(ctx_, q("SELECT a FROM t WHERE a = ?"), {"x"});
  // The same empty result is an error from queryRow() and an empty list from query(), so a caller
  // of queryRow() must tell kNoRows apart from real failures.
  ASSERT_FALSE(row);
  EXPECT_TRUE(row.error().is(ErrorKind::kNoRows));
  EXPECT_EQ(row.error().text(), "the query found no row");
  auto rows = database_->query(ctx_, q("SELECT a FROM t WHERE a = ?"), {"x"});
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

// A read row by row hands over what query() reads, in its order, inside a transaction
// too; a failure of the reader ends the read, and the read is one statement.
TEST_P(SqlLayerTest, QueryEachHandsOverTheRowsQueryReads) {
  ASSERT_TRUE(database_->execScript(ctx_,
                                    "CREATE TABLE e (k text, v text); INSERT INTO e VALUES ('a', 'x'); "
                                    "INSERT INTO e VALUES ('b', NULL); INSERT INTO e VALUES ('c', 'z')"));
  const std::string sql = q("SELECT k, v FROM e WHERE k != ? ORDER BY k");
  auto all = database_->query(ctx_, sql, {"none"});
  ASSERT_TRUE(all) << all.error().text();
  // The null entry stands for the second pass, which begins a transaction and reads through it;
  // the first pass reads through the database itself. Both go through Queryer, so the checks are
  // the same.
  for (Queryer* on : {static_cast<Queryer*>(database_.get()), static_cast<Queryer*>(nullptr)}) {
    std::unique_ptr<Tx> tx;
    if (on == nullptr) {
      auto begun = database_->begin(ctx_);
      ASSERT_TRUE(begun) << begun.error().text();
      tx = std::move(*begun);
      on = tx.get();
    }
    std::vector<std::string> keys;
    std::vector<Row> whole;
    // Taken after begin(), so that the transaction's own start does not count and the difference
    // is the read alone.
    const uint64_t before = database_->statementCount();
    auto st = on->queryEach(ctx_, sql, {"none"}, [&](const RowReader& row) -> Status {
      keys.push_back(row.column("k").textOr());
      EXPECT_TRUE(row.column("missing").isNull());
      // whole() gives a Row that is kept beyond the callback and compared with query()'s rows once
      // the read is over.
      whole.push_back(row.whole());
      return ok();
    });
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(database_->statementCount() - before, 1u);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
    ASSERT_EQ(whole.size(), all->size());
    for (size_t i = 0; i < whole.size(); ++i) {
      // Row "b" holds a NULL, so the comparison covers nulls as well as texts.
      EXPECT_EQ(whole[i].values(), (*all)[i].values());
      EXPECT_EQ(whole[i].columnName(1), "v");
    }
    int seen = 0;
    auto stopped = on->queryEach(ctx_, sql, {"none"}, [&](const RowReader&) -> Status {
      ++seen;
      // A failing callback ends the read at the first of three matching rows, and its error comes
      // out of queryEach() with its text unchanged.
      return fail("enough");
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text(), "enough");
    EXPECT_EQ(seen, 1);
    // The commit has to succeed after the stopped read: a failure raised by the callback is not a
    // failed statement and leaves the transaction usable.
    if (tx) {
      ASSERT_TRUE(tx->commit());
    }
  }
  // The connection is free again after a read that was stopped.
  EXPECT_TRUE(database_->queryRow(ctx_, "SELECT COUNT(*) FROM e"));
}

TEST_P(SqlLayerTest, ExecCountsAffectedRows) {
  ASSERT_TRUE(database_->execScript(ctx_, "CREATE TABLE t (a integer); INSERT INTO t VALUES (1); "
                                          "INSERT INTO t VALUES (2); INSERT INTO t VALUES (3);"));
  // Of the rows 1, 2 and 3 the last two match, hence a count of 2. The delete further down matches
  // none, which is a success with a count of 0 and not an error.
  auto r = database_->exec(ctx_, q("UPDATE t SET a = a + 10 WHERE a >= ?"), {2});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->rowsAffected, 2);
  auto none = database_->exec(ctx_, q("DELETE FROM t WHERE a = ?"), {99});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->rowsAffected, 0);
}

TEST_P(SqlLayerTest, ScriptStopsAtTheFirstFailure) {
  auto st = database_->execScript(ctx_,
                                  "CREATE TABLE a (x integer);\n"
                                  "-- a comment between statements\n"
                                  "INSERT INTO a VALUES (1);\n"
                                  "INSERT INTO missing_table VALUES (1);\n"
                                  "CREATE TABLE b (x integer);");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("missing_table"), std::string::npos) << st.error().text();
  // to_regclass() answers NULL for an unknown name, so PostgreSQL gives false where SQLite gives a
  // count of 0; boolOr() reads both as false. Its fallback is true, so a value that cannot be read
  // as a boolean fails the test instead of passing it.
  auto b = database_->queryRow(ctx_, pg() ? "SELECT to_regclass('b') IS NOT NULL"
                                          : "SELECT COUNT(*) FROM sqlite_master WHERE name = 'b'");
  ASSERT_TRUE(b);
  EXPECT_FALSE((*b)[0].boolOr(true));
}

TEST_P(SqlLayerTest, EngineErrorsKeepTheirWords) {
  auto r = database_->exec(ctx_, "SELEC 1");
  ASSERT_FALSE(r);
  if (pg()) {
    EXPECT_EQ(r.error().text(), "ERROR: syntax error at or near \"SELEC\" (SQLSTATE 42601)");
  } else {
    EXPECT_EQ(r.error().text(), "near \"SELEC\": syntax error");
  }
  // One placeholder and no argument must be refused. SQLite itself reads an unbound parameter as
  // NULL and would run the statement, so the mismatch has to be caught above the engine.
  auto wrongArgs = database_->query(ctx_, q("SELECT ?"), {});
  EXPECT_FALSE(wrongArgs);
}

TEST_P(SqlLayerTest, TransactionsCommitAndRollBack) {
  ASSERT_TRUE(database_->execScript(ctx_, "CREATE TABLE t (a integer)"));
  {
    auto tx = database_->begin(ctx_);
    ASSERT_TRUE(tx) << tx.error().text();
    ASSERT_TRUE((*tx)->exec(ctx_, q("INSERT INTO t VALUES (?)"), {1}));
    ASSERT_TRUE((*tx)->commit());
    // An ended transaction refuses further statements, and a rollback after the commit reports
    // failure too, so neither can reach the connection through the old handle.
    auto after = (*tx)->exec(ctx_, "SELECT 1");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().text(), "the transaction has already ended");
    EXPECT_FALSE((*tx)->rollback());
  }
  {
    auto tx = database_->begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->exec(ctx_, q("INSERT INTO t VALUES (?)"), {2}));
    ASSERT_TRUE((*tx)->rollback());
  }
  {
    auto tx = database_->begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->exec(ctx_, q("INSERT INTO t VALUES (?)"), {3}));
    // Dropped while open: rolled back, and the connection is free again.
  }
  // An error returned by the callback rolls the transaction back and becomes the result of
  // transact(). Callbacks therefore have to pass on the errors of their statements, as the line
  // below does; swallowing one would let transact() go on to commit.
  Status failed = database_->transact(ctx_, [&](Tx& tx) -> Status {
    if (auto r = tx.exec(ctx_, q("INSERT INTO t VALUES (?)"), {4}); !r) return std::unexpected(r.error());
    return fail("stop here");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "stop here");
  Status done = database_->transact(ctx_, [&](Tx& tx) -> Status {
    if (auto r = tx.exec(ctx_, q("INSERT INTO t VALUES (?)"), {5}); !r) return std::unexpected(r.error());
    return ok();
  });
  ASSERT_TRUE(done) << done.error().text();
  auto rows = database_->query(ctx_, "SELECT a FROM t ORDER BY a");
  ASSERT_TRUE(rows);
  // Five values were inserted in five transactions. 2 was rolled back, 3 was dropped with its open
  // transaction and 4 fell with the failing callback, which leaves 1 and 5.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0][0].asInt(), 1);
  EXPECT_EQ((*rows)[1][0].asInt(), 5);
}

TEST_P(SqlLayerTest, StatementCountCountsEveryStatementSent) {
  const uint64_t start = database_->statementCount();
  // Counts from the value at the start of the test, so whatever the counter held before does not
  // matter.
  auto since = [&] { return database_->statementCount() - start; };
  ASSERT_TRUE(database_->exec(ctx_, "CREATE TABLE c (v INTEGER)"));
  ASSERT_TRUE(database_->exec(ctx_, q("INSERT INTO c VALUES (?)"), {1}));
  ASSERT_TRUE(database_->query(ctx_, "SELECT v FROM c"));
  EXPECT_EQ(since(), 3u);
  EXPECT_FALSE(database_->exec(ctx_, "SELECT nothing FROM nowhere"));  // a failed statement counts
  EXPECT_EQ(since(), 4u);
  // BEGIN, the insert and COMMIT.
  ASSERT_TRUE(database_->transact(ctx_, [&](Tx& tx) -> Status {
    auto r = tx.exec(ctx_, q("INSERT INTO c VALUES (?)"), {2});
    if (!r) return std::unexpected(r.error());
    return ok();
  }));
  // Four statements so far, plus the three of the transaction.
  EXPECT_EQ(since(), 7u);
  // SQLite runs a script statement by statement; PostgreSQL receives it as one text.
  ASSERT_TRUE(database_->execScript(ctx_, "INSERT INTO c VALUES (3); INSERT INTO c VALUES (4)"));
  // From 7, the script adds one on PostgreSQL and two on SQLite.
  EXPECT_EQ(since(), pg() ? 8u : 9u);
  // A call that never reaches the engine counts nothing.
  Context ended = Context::withCancel(ctx_);
  ended.cancel();
  EXPECT_FALSE(database_->exec(ended, "SELECT 1"));
  EXPECT_EQ(since(), pg() ? 8u : 9u);
}

// Statements sent as one unit answer each its own rows; the first failure stops the
// rest and takes back what came before it; on PostgreSQL the unit is one round trip.
TEST_P(SqlLayerTest, QueryAllRunsStatementsAsOneUnit) {
  ASSERT_TRUE(database_->exec(ctx_, "CREATE TABLE u (a INTEGER PRIMARY KEY, b TEXT)"));
  // Round trips are counted apart from statements: the three statements of the unit below may move
  // this counter by just one on PostgreSQL.
  uint64_t trips = database_->roundTripCount();
  auto answers = database_->queryAll(ctx_, {{q("INSERT INTO u VALUES (?, ?)"), {1, "one"}},
                                            {q("INSERT INTO u VALUES (?, ?) RETURNING a"), {2, "two"}},
                                            {"SELECT a, b FROM u ORDER BY a", {}}});
  ASSERT_TRUE(answers) << answers.error().text();
  if (pg()) { EXPECT_EQ(database_->roundTripCount() - trips, 1u); }
  ASSERT_EQ(answers->size(), 3u);
  // An insert without RETURNING still has its place in the answers, as an empty list, so the index
  // of an answer is the index of its statement.
  EXPECT_TRUE((*answers)[0].empty());
  ASSERT_EQ((*answers)[1].size(), 1u);
  EXPECT_EQ((*answers)[1][0][0].asInt(), 2);
  ASSERT_EQ((*answers)[2].size(), 2u);
  // The select sees the rows that the two earlier statements of its own unit inserted.
  EXPECT_EQ((*answers)[2][1]["b"].asText(), "two");

  // The duplicate key fails the second statement: the first is taken back, the third
  // never runs, and the error is the engine's own, as exec words it.
  auto alone = database_->exec(ctx_, q("INSERT INTO u VALUES (?, ?)"), {1, "again"});
  ASSERT_FALSE(alone);
  auto failed = database_->queryAll(ctx_, {{q("INSERT INTO u VALUES (?, ?)"), {3, "three"}},
                                           {q("INSERT INTO u VALUES (?, ?)"), {1, "again"}},
                                           {q("INSERT INTO u VALUES (?, ?)"), {4, "four"}}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), alone.error().text());
  auto n = database_->queryRow(ctx_, "SELECT COUNT(*) FROM u");
  ASSERT_TRUE(n) << n.error().text();
  // Still the rows 1 and 2 of the first unit: 3 was inserted and taken back, and 4 was never sent
  // to the table.
  EXPECT_EQ((*n)[0].asInt(), 2);
  // The connection serves the next unit, the statements prepared by then included.
  for (int i = 5; i < 8; ++i) {
    auto again = database_->queryAll(
        ctx_, {{q("INSERT INTO u VALUES (?, ?)"), {i, "more"}}, {q("SELECT COUNT(*) FROM u WHERE a <= ?"), {i}}});
    ASSERT_TRUE(again) << again.error().text();
    // The keys 3 and 4 are absent, so the count trails the key by two: with i = 5 the table holds
    // 1, 2 and 5, which is 3 rows. The select also has to see the insert of its own unit.
    EXPECT_EQ((*again)[1][0][0].asInt(), i - 2);
  }
}

// A statement run again and again (which PostgreSQL prepares on the connection from its
// second run) answers what it answered the first time, and fails in the same words.
TEST_P(SqlLayerTest, RepeatedStatementsAnswerAlike) {
  ASSERT_TRUE(database_->exec(ctx_, "CREATE TABLE r (a INTEGER, b TEXT)"));
  for (int i = 0; i < 4; ++i) {
    // Even rounds store "x" and odd ones NULL.
    ASSERT_TRUE(database_->exec(ctx_, q("INSERT INTO r VALUES (?, ?)"), {i, i % 2 == 0 ? Value("x") : Value()}));
    auto row = database_->queryRow(ctx_, q("SELECT COUNT(*), COUNT(b) FROM r WHERE a <= ?"), {i});
    ASSERT_TRUE(row) << row.error().text();
    EXPECT_EQ((*row)[0].asInt(), i + 1);
    // COUNT(b) skips nulls, so it counts the even values up to i: at i = 3 there are four rows,
    // and b is set in those of 0 and 2, giving 3 / 2 + 1 = 2.
    EXPECT_EQ((*row)[1].asInt(), i / 2 + 1);
  }
  std::string first;
  for (int i = 0; i < 3; ++i) {
    auto r = database_->query(ctx_, q("SELECT missing FROM r WHERE a = ?"), {1});
    ASSERT_FALSE(r);
    if (i == 0) first = r.error().text();
    EXPECT_EQ(r.error().text(), first);
  }
  // A table made again under the same name is read by the same statement.
  ASSERT_TRUE(database_->exec(ctx_, "DROP TABLE r"));
  ASSERT_TRUE(database_->exec(ctx_, "CREATE TABLE r (a INTEGER, b TEXT)"));
  // The text has to match the one in the loop exactly, so that a statement prepared against the
  // dropped table is the one being run. The new table is empty, hence the count of 0.
  auto row = database_->queryRow(ctx_, q("SELECT COUNT(*), COUNT(b) FROM r WHERE a <= ?"), {9});
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ((*row)[0].asInt(), 0);
}

TEST_P(SqlLayerTest, EndedContextFailsAtOnce) {
  Context cancelled = Context::withCancel(ctx_);
  cancelled.cancel();
  auto r = database_->exec(cancelled, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kCanceled));
  EXPECT_EQ(r.error().text(), "the operation was canceled");
  // A timeout of zero has already passed when the call is made, so the result does not depend on
  // timing.
  Context expired = Context::withTimeout(ctx_, 0ns);
  auto q2 = database_->query(expired, "SELECT 1");
  ASSERT_FALSE(q2);
  EXPECT_TRUE(q2.error().is(ErrorKind::kDeadlineExceeded));
  EXPECT_FALSE(database_->begin(expired));
}

TEST_P(SqlLayerTest, DeadlineEndsARunningStatement) {
  ASSERT_TRUE(database_->exec(ctx_, "SELECT 1"));  // connected before the clock starts
  Context shortCtx = Context::withTimeout(ctx_, 200ms);
  // Both statements would run far longer than 200 ms, a sleep of 30 seconds and a recursion of two
  // billion steps, so the deadline is what ends them.
  auto r = pg() ? database_->exec(shortCtx, "SELECT pg_sleep(30)")
                : database_->exec(shortCtx,
                                  "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000) "
                                  "SELECT MAX(x) FROM c");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kDeadlineExceeded)) << r.error().text();
  // The connection serves the next call.
  auto next = database_->queryRow(ctx_, "SELECT 1");
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ((*next)[0].asInt(), 1);
}

TEST_P(SqlLayerTest, ConcurrentTransactionsSerialise) {
  ASSERT_TRUE(database_->execScript(ctx_, "CREATE TABLE counter (n integer); INSERT INTO counter VALUES (0);"));
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  // Failures are counted and checked after the join, because an ASSERT inside a thread would
  // return from the lambda alone and let the test go on.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        Status st = database_->transact(ctx_, [&](Tx& tx) -> Status {
          // Each round reads n and writes n + 1, so two transactions reading the same n would lose
          // an update. On PostgreSQL the advisory lock, held until the transaction ends, keeps
          // them apart and must come before the read. SQLite needs none here, as a transaction
          // holds the database's one connection.
          if (pg()) {
            if (auto r = tx.exec(ctx_, "SELECT pg_advisory_xact_lock(42)"); !r) return std::unexpected(r.error());
          }
          auto row = tx.queryRow(ctx_, "SELECT n FROM counter");
          if (!row) return std::unexpected(row.error());
          auto r = tx.exec(ctx_, q("UPDATE counter SET n = ?"), {(*row)[0].asInt() + 1});
          if (!r) return std::unexpected(r.error());
          return ok();
        });
        if (!st) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto n = database_->queryRow(ctx_, "SELECT n FROM counter");
  ASSERT_TRUE(n);
  // Four threads of 25 rounds give 100; any lower number means a lost update.
  EXPECT_EQ((*n)[0].asInt(), kThreads * kRounds);
}

INSTANTIATE_TEST_SUITE_P(Engines, SqlLayerTest, ::testing::Values(Backend::kSqlite, Backend::kPostgresContext),
                         testing::BackendParamName());

// ---- SQLite only ----

class SqliteLockTest : public ::testing::Test {
 protected:
  // The table is made before the second connection takes its lock; the other way round, the script
  // would itself run into it. EXCLUSIVE takes the lock at once, where a plain BEGIN would wait for
  // the first statement that touches the database.
  void SetUp() override {
    auto opened = Database::openSqlite(dir_.file("locked.db"));
    ASSERT_TRUE(opened) << opened.error().text();
    db_ = std::move(*opened);
    ASSERT_TRUE(db_->execScript(ctx_, "CREATE TABLE t (a integer)"));
    // Another process's connection holds the write lock.
    ASSERT_EQ(sqlite3_open(dir_.file("locked.db").c_str(), &other_), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at an assertion, so the connection may never have been
    // opened. The rollback's result is ignored because a test may have ended the lock already.
    if (other_ != nullptr) {
      sqlite3_exec(other_, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(other_);
    }
  }
  // Declared first and so destroyed last: the directory outlives the database opened in it.
  testing::ScratchDir dir_;
  Context ctx_ = Context::background();
  std::unique_ptr<Database> db_;
  sqlite3* other_ = nullptr;
};

TEST_F(SqliteLockTest, BusyTimeoutBoundsTheWait) {
  // The context has no deadline, so the busy timeout alone ends the wait, and the error is the
  // engine's own text and not a deadline error.
  ASSERT_TRUE(db_->exec(ctx_, "PRAGMA busy_timeout=50"));
  auto r = db_->exec(ctx_, "INSERT INTO t VALUES (1)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "database is locked");
}

TEST_F(SqliteLockTest, ContextEndsTheWaitForALock) {
  // Far longer than the context's 100 ms, so that the context and not the busy timeout must end
  // the wait.
  ASSERT_TRUE(db_->exec(ctx_, "PRAGMA busy_timeout=60000"));
  auto r = db_->exec(Context::withTimeout(ctx_, 100ms), "INSERT INTO t VALUES (1)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kDeadlineExceeded)) << r.error().text();
  // begin() has to meet the lock itself: it fails within its own 50 ms instead of succeeding and
  // leaving the first write to find the file locked.
  EXPECT_FALSE(db_->begin(Context::withTimeout(ctx_, 50ms)));
}

TEST_F(SqliteLockTest, LockReleasedWithinTheBusyTimeoutIsWaitedFor) {
  ASSERT_TRUE(db_->exec(ctx_, "PRAGMA busy_timeout=10000"));
  // The lock is released once the insert has been sent (the statement count moves as
  // it starts): whether the insert then already waits or still finds the lock free, it
  // must succeed.
  const uint64_t before = db_->statementCount();
  // Lets the releaser stop if the insert returns without having moved the statement count;
  // otherwise it would spin for ever and the join below would hang.
  std::atomic<bool> returned{false};
  std::thread releaser([&] {
    while (db_->statementCount() == before && !returned.load()) std::this_thread::yield();
    sqlite3_exec(other_, "ROLLBACK", nullptr, nullptr, nullptr);
  });
  auto r = db_->exec(ctx_, "INSERT INTO t VALUES (1)");
  returned = true;
  // Joined before the assertion, since leaving the test with a joinable thread would terminate the
  // process.
  releaser.join();
  ASSERT_TRUE(r) << r.error().text();
}

TEST(SqliteDatabase, WaitForTheConnectionEndsWithTheContext) {
  testing::ScratchDir dir;
  auto db = Database::openSqlite(dir.file("x.db"));
  ASSERT_TRUE(db);
  Context ctx = Context::background();
  auto tx = (*db)->begin(ctx);  // holds the only connection
  ASSERT_TRUE(tx);
  // The deadline covers the wait for a connection as well as the running of a statement. Once the
  // commit has given the connection back, the same statement succeeds.
  auto r = (*db)->exec(Context::withTimeout(ctx, 50ms), "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kDeadlineExceeded));
  ASSERT_TRUE((*tx)->commit());
  EXPECT_TRUE((*db)->exec(ctx, "SELECT 1"));
}

TEST(SqliteDatabase, UnopenableFileFails) {
  // SQLite creates a missing file but not a missing directory. The failure must show when opening,
  // not at the first statement.
  auto db = Database::openSqlite("/nonexistent-dir-for-rerev/x.db");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().text(), "unable to open database file");
}

// ---- PostgreSQL only ----

class PostgresPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REREV_BACKEND_DATABASE(db_, Backend::kPostgresContext);
    auto opened = Database::openPostgres(db_.url);
    ASSERT_TRUE(opened) << opened.error().text();
    pool_ = std::move(*opened);
  }
  Context ctx_ = Context::background();
  testing::BackendDatabase db_;
  std::unique_ptr<Database> pool_;
};

TEST_F(PostgresPoolTest, BrokenConnectionsAreReplaced) {
  auto pid = pool_->queryRow(ctx_, "SELECT pg_backend_pid()");
  ASSERT_TRUE(pid);
  // The server ends the idle connection behind the pool's back.
  const std::string backend = std::to_string((*pid)[0].asInt());
  ASSERT_TRUE(db_.sql("SELECT pg_terminate_backend(" + backend + ")"));
  // The backend ends after the call returns: wait until the server no longer lists it.
  auto watcher = Database::openPostgres(db_.url);
  ASSERT_TRUE(watcher) << watcher.error().text();
  std::string watchError;
  const bool gone = testing::pollUntil([&] {
    auto alive = (*watcher)->queryRow(ctx_, "SELECT count(*) FROM pg_stat_activity WHERE pid = " + backend);
    if (!alive) watchError = alive.error().text();
    // A failing watch query ends the polling too. Its error is kept and checked first, so that it
    // is not mistaken for a backend that has gone.
    return !alive || (*alive)[0].asInt() == 0;
  });
  ASSERT_EQ(watchError, "");
  ASSERT_TRUE(gone) << "the terminated backend is still listed";
  auto again = pool_->queryRow(ctx_, "SELECT pg_backend_pid()");
  ASSERT_TRUE(again) << again.error().text();
  // A different process id shows that the query ran on a new connection.
  EXPECT_NE((*again)[0].asInt(), (*pid)[0].asInt());
}

TEST_F(PostgresPoolTest, AtMostFiveConnections) {
  std::mutex mu;
  std::set<int64_t> pids;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        // The sleep keeps each connection busy for 50 ms, so the eight threads overlap and ask for
        // more than five connections. Those beyond the limit have to wait without failing. Each
        // connection has its own server process, so distinct process ids count connections.
        auto row = pool_->queryRow(ctx_, "SELECT pg_backend_pid(), pg_sleep(0.05)");
        if (!row) {
          ++failures;
          continue;
        }
        // Taken after the query: held around it, the lock would run the queries one by one and the
        // limit would never be tested.
        std::lock_guard lock(mu);
        pids.insert((*row)[0].asInt());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(pids.size(), 5u);
  EXPECT_GE(pids.size(), 1u);
}

TEST_F(PostgresPoolTest, CancelledStatementLeavesThePoolUsable) {
  auto tx = pool_->begin(ctx_);
  ASSERT_TRUE(tx);
  auto r = (*tx)->exec(Context::withTimeout(ctx_, 100ms), "SELECT pg_sleep(30)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kDeadlineExceeded));
  // The statement ended by its deadline has spoilt the transaction, so the commit must report
  // failure. The pool then has to serve the next query although tx is still in scope.
  EXPECT_FALSE((*tx)->commit());
  auto next = pool_->queryRow(ctx_, "SELECT 2");
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ((*next)[0].asInt(), 2);
}

// A statement outside a transaction that runs past its call's deadline is ended by the
// server itself, before that deadline, so it neither goes on there nor commits later;
// its connection has read the whole answer and serves the next statement.
TEST_F(PostgresPoolTest, AStatementPastItsDeadlineIsEndedOnTheServer) {
  auto r = pool_->exec(Context::withTimeout(ctx_, 100ms), "SELECT pg_sleep(30)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kDeadlineExceeded)) << r.error().text();
  // The polling query does not match its own pattern, as its text begins with "SELECT count". A
  // poll that fails counts as not yet done and is tried again.
  EXPECT_TRUE(testing::pollUntil([&] {
    auto row = pool_->queryRow(ctx_,
                               "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                               "AND state = 'active' AND query LIKE 'SELECT pg_sleep%'");
    return row && (*row)[0].asInt() == 0;
  }));
  // Repeated with a changing argument, so that an answer left over from the ended statement or
  // from the previous round would show as a wrong value.
  for (int i = 0; i < 5; ++i) {
    auto row = pool_->queryRow(ctx_, "SELECT $1::integer", {i});
    ASSERT_TRUE(row) << row.error().text();
    EXPECT_EQ((*row)[0].asInt(), i);
  }
}

TEST_F(PostgresPoolTest, FailedStatementInsideTransactionFailsTheCommit) {
  ASSERT_TRUE(pool_->execScript(ctx_, "CREATE TABLE t (a integer PRIMARY KEY)"));
  auto tx = pool_->begin(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->exec(ctx_, "INSERT INTO t VALUES (1)"));
  // The duplicate key aborts the transaction on the server. PostgreSQL then answers COMMIT by
  // rolling back without raising an error, so commit() has to notice this and fail; otherwise the
  // caller would believe the first insert was stored.
  EXPECT_FALSE((*tx)->exec(ctx_, "INSERT INTO t VALUES (1)"));
  auto st = (*tx)->commit();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "commit unexpectedly resulted in rollback");
  auto n = pool_->queryRow(ctx_, "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)[0].asInt(), 0);
}

// A TCP server that accepts connections and never says a word.
class SilentServer {
 public:
  // Binds port 0 on the loopback address, which lets the system pick a free port, and reads the
  // choice back with getsockname(). Nothing calls accept(): the kernel completes the handshakes of
  // a listening socket, so a client gets connected and then waits for an answer.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 16);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(PostgresConnect, UnansweringServerIsBoundedByTheContext) {
  SilentServer server;
  // Opening succeeds although the server never answers, because connecting is left to the first
  // use; ping() is what meets the silence.
  auto pool = Database::openPostgres("postgres://u@127.0.0.1:" + std::to_string(server.port()) + "/db?sslmode=disable");
  ASSERT_TRUE(pool);
  auto st = (*pool)->ping(Context::withTimeout(Context::background(), 200ms));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::kDeadlineExceeded)) << st.error().text();
  EXPECT_EQ(st.error().text(), "failed to connect to database: the operation ran past its deadline");
}

TEST(PostgresConnect, UnansweringServerIsBoundedByTheConnectTimeout) {
  SilentServer server;
  auto pool = Database::openPostgres("postgres://u@127.0.0.1:" + std::to_string(server.port()) +
                                     "/db?sslmode=disable&connect_timeout=1");
  ASSERT_TRUE(pool);
  // The context has no deadline here, so the connect_timeout of the connection text is the one
  // bound on the wait, and the error has other words than a passed deadline.
  auto st = (*pool)->ping(Context::background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "failed to connect to database: timeout expired");
}

TEST(PostgresConnect, MalformedConnectionTextFailsAtOnce) {
  auto pool = Database::openPostgres("postgres://h:notaport/db");
  // libpq accepts the text and refuses the port only when connecting.
  if (pool) {
    auto st = (*pool)->ping(Context::background());
    EXPECT_FALSE(st);
  }
  // An unknown option, unlike the bad port above, must be refused when opening.
  EXPECT_FALSE(Database::openPostgres("postgres://h/db?nosuchoption=1"));
}

// Untrusted scripts run one at a time in the process (their memory bound is SQLite's
// process-wide heap limit). A script that waits for another's turn waits only while its
// own context lasts: it fails at its deadline, not when the running one ends.
TEST(UntrustedScriptTurn, AScriptWaitingForAnothersTurnEndsAtItsDeadline) {
  testing::ScratchDir dir;
  auto running = Database::openSqlite(dir.file("running.db"));
  auto waiting = Database::openSqlite(dir.file("waiting.db"));
  ASSERT_TRUE(running && waiting);
  const Context runningCtx = Context::withCancel(Context::background());
  const uint64_t before = (*running)->statementCount();
  Status ran = ok();
  std::thread runner([&] {
    // The recursion has no end condition, so the script stops only when runningCtx is cancelled.
    ran = (*running)->execUntrustedScript(
        runningCtx, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c;");
  });
  // The script has been prepared: it holds the turn until its context ends.
  EXPECT_TRUE(testing::pollUntil([&] { return (*running)->statementCount() > before; }));
  std::atomic<bool> waited{false};
  Status second = ok();
  std::thread waiter([&] {
    // This script uses another Database on another file, so the turn shared across the process is
    // what it can be waiting for.
    second = (*waiting)->execUntrustedScript(Context::withTimeout(Context::background(), 50ms), "SELECT 1;");
    waited = true;
  });
  // Must come true while the first script is still running, which is why the cancel follows it. An
  // EXPECT and not an ASSERT: an early return would leave two joinable threads.
  EXPECT_TRUE(testing::pollUntil([&] { return waited.load(); }, 60s));
  // Cancelled before the joins, because the runner would otherwise never return. The two results
  // are read after the joins, when no thread writes them any more.
  runningCtx.cancel();
  runner.join();
  waiter.join();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(ErrorKind::kDeadlineExceeded)) << second.error().text();
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().is(ErrorKind::kCanceled)) << ran.error().text();
}

}  // namespace
}  // namespace rerev::db
