// The cached handle: one per database for the process, shared by equivalent URLs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "db/handle.h"
#include "db/network_share.h"
#include "common/workspace_write.h"
#include "support/db_backends.h"
#include "support/temp_dir.h"

namespace rerev::db {
namespace {

using testing::Backend;

TEST(Handle, SqliteFileIsOpenedOnceAndShared) {
  testing::ScratchDir dir;
  Context ctx = Context::background();
  std::string path = dir.file("collab.db");
  auto first = open(ctx, "  " + path + " ");
  ASSERT_TRUE(first) << first.error().text();
  HandleRef h = *first;
  EXPECT_EQ(h->databaseUrl(), "  " + path + " ");  // as the first opener passed it
  EXPECT_EQ(h->dialect(), Dialect::kSqlite);
  EXPECT_EQ(h->driverName(), "sqlite");
  EXPECT_EQ(h->dsn(), path);
  EXPECT_EQ(h->cacheKey(), "sqlite|" + path);

  auto again = open(ctx, "sqlite:///" + path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, h);
  auto spelled = open(ctx, dir.path() + "//./collab.db");
  ASSERT_TRUE(spelled);
  EXPECT_EQ(*spelled, h);
  EXPECT_EQ((*spelled)->databaseUrl(), "  " + path + " ");

  ASSERT_TRUE(h->close());
  auto afterClose = open(ctx, path);
  ASSERT_TRUE(afterClose);
  EXPECT_EQ(*afterClose, h);
  EXPECT_TRUE(h->db().exec(ctx, "CREATE TABLE still_usable (x integer)"));
}

TEST(Handle, SqliteHasTheBusyTimeout) {
  testing::ScratchDir dir;
  Context ctx = Context::background();
  auto h = open(ctx, dir.file("busy.db"));
  ASSERT_TRUE(h);
  auto row = (*h)->db().queryRow(ctx, "PRAGMA busy_timeout");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[0].asInt(), 5000);
}

// A SQLite file is opened in write-ahead-log mode with synchronous NORMAL. Where the
// switch fails (here another connection holds the file's lock past the opener's
// deadline) or SQLite answers another mode (a database without a file), the open still
// succeeds, in the journal mode SQLite kept and with its default sync, and writes work.
TEST(Handle, SqliteUsesTheWriteAheadLogWhereItCan) {
  testing::ScratchDir dir;
  Context ctx = Context::background();
  auto plain = Database::openSqlite(dir.file("plain.db"));
  ASSERT_TRUE(plain);
  auto defaultSync = (*plain)->queryRow(ctx, "PRAGMA synchronous");
  ASSERT_TRUE(defaultSync);
  const int64_t fullSync = (*defaultSync)[0].asInt();
  ASSERT_NE(fullSync, 1);

  // The lock is held from before the open until the open has given up on the switch.
  auto holder = Database::openSqlite(dir.file("locked.db"));
  ASSERT_TRUE(holder);
  ASSERT_TRUE((*holder)->exec(ctx, "CREATE TABLE held (x integer)"));
  auto held = (*holder)->begin(ctx);
  ASSERT_TRUE(held);
  ASSERT_TRUE((*held)->exec(ctx, "INSERT INTO held(x) VALUES (1)"));
  auto locked = open(Context::withTimeout(ctx, std::chrono::seconds(2)), dir.file("locked.db"));
  ASSERT_TRUE(locked) << locked.error().text();
  ASSERT_TRUE((*held)->rollback());

  struct Case {
    std::string path;
    std::string mode;
    int64_t synchronous;
  };
  const Case cases[] = {
      {dir.file("wal.db"), "wal", 1},
      {dir.file("locked.db"), "delete", fullSync},
      {":memory:", "memory", fullSync},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto h = open(ctx, c.path);
    ASSERT_TRUE(h) << h.error().text();
    Database& db = (*h)->db();
    auto mode = db.queryRow(ctx, "PRAGMA journal_mode");
    ASSERT_TRUE(mode) << mode.error().text();
    EXPECT_EQ((*mode)[0].textOr(), c.mode);
    auto sync = db.queryRow(ctx, "PRAGMA synchronous");
    ASSERT_TRUE(sync);
    EXPECT_EQ((*sync)[0].asInt(), c.synchronous);
    auto busy = db.queryRow(ctx, "PRAGMA busy_timeout");
    ASSERT_TRUE(busy);
    EXPECT_EQ((*busy)[0].asInt(), 5000);
    EXPECT_TRUE(db.exec(ctx, "CREATE TABLE written (x integer)"));
    EXPECT_TRUE(db.exec(ctx, "INSERT INTO written(x) VALUES (1)"));
  }
}

// Files served to several machines keep the rollback journal; local ones get the log.
TEST(Handle, NetworkFileSystemsAreToldFromLocalOnes) {
  struct Case {
    long type;
    bool network;
  };
  const Case cases[] = {
      {0x6969, true},       // NFS
      {0xff534d42, true},   // CIFS
      {0xfe534d42, true},   // SMB2
      {0x01021997, true},   // 9P
      {0x65735546, true},   // FUSE (sshfs)
      {0xef53, false},      // ext4
      {0x01021994, false},  // tmpfs
      {0x794c7630, false},  // overlayfs
      {0x9123683e, false},  // btrfs
      {0x58465342, false},  // XFS
  };
  for (const Case& c : cases) EXPECT_EQ(isNetworkFileSystemType(c.type), c.network) << std::hex << c.type;
  testing::ScratchDir dir;
  EXPECT_FALSE(onNetworkShare(dir.file("collab.db")));
}

TEST(Handle, FailedOpenIsNotCached) {
  testing::ScratchDir dir;
  Context ctx = Context::background();
  std::string path = dir.file("later/x.db");
  auto missing = open(ctx, path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "unable to open database file");
  ASSERT_EQ(::mkdir(dir.file("later").c_str(), 0755), 0);
  auto now = open(ctx, path);
  ASSERT_TRUE(now) << now.error().text();
}

TEST(Handle, RefusedUrlsFailWithTheirTexts) {
  Context ctx = Context::background();
  EXPECT_EQ(open(ctx, " ").error().text(), "database URL is required");
  EXPECT_EQ(open(ctx, "sqlite://x.db").error().text(), "unsupported database URL: sqlite://x.db");
  EXPECT_EQ(open(ctx, "mysql://root:hunter2@db/x").error().text(), "unsupported database URL: mysql://root:xxxxx@db/x");
}

TEST(Handle, DriverErrorsNeverShowThePassword) {
  // libpq quotes the malformed part of a URL in its message: here, the password.
  auto h = open(Context::background(), "postgresql://bob:pw%zzsecret@127.0.0.1/db");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text().find("pw%zzsecret"), std::string::npos) << h.error().text();
  EXPECT_NE(h.error().text().find("xxxxx"), std::string::npos) << h.error().text();
}

// The password is masked where the URL's password field is written, never as any text
// that happens to hold it: with the password "on", the client's "Connection refused"
// and "running on that host" stay as written.
TEST(Handle, OnlyThePasswordFieldIsMasked) {
  auto refused = open(Context::background(), "postgres://bob:on@127.0.0.1:1/db?connect_timeout=5");
  ASSERT_FALSE(refused);
  const std::string text = refused.error().text();
  EXPECT_NE(text.find("onnection refused"), std::string::npos) << text;
  EXPECT_EQ(text.find("xxxxx"), std::string::npos) << text;
  // A URL the client quotes whole shows with its password field masked.
  auto quoted = open(Context::background(), "postgres://bob:on@[::1/db");
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().text().find("bob:on@"), std::string::npos) << quoted.error().text();
}

TEST(Handle, RacingFirstOpenersShareOneHandle) {
  testing::ScratchDir dir;
  std::string path = dir.file("race.db");
  std::vector<HandleRef> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto h = open(Context::background(), path);
      if (h) got[i] = *h;
    });
  }
  for (auto& t : threads) t.join();
  for (const HandleRef& h : got) {
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h, got[0]);
  }
}

TEST(Handle, PostgresUrlFormsShareOneHandle) {
  REREV_PG_DATABASE(url, testing::PgLayout::kContextPlane);
  Context ctx = Context::background();
  ASSERT_TRUE(url.starts_with("postgres://"));
  std::string rest = url.substr(std::string("postgres://").size());
  auto a = open(ctx, "postgresql+psycopg://" + rest);
  ASSERT_TRUE(a) << a.error().text();
  auto b = open(ctx, "postgresql://" + rest);
  auto c = open(ctx, url);
  ASSERT_TRUE(b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
  EXPECT_EQ((*a)->dialect(), Dialect::kPostgres);
  EXPECT_EQ((*a)->driverName(), "postgres");
  EXPECT_EQ((*a)->dsn(), url);
  EXPECT_EQ((*a)->cacheKey(), "postgres|" + url);
  EXPECT_EQ((*a)->databaseUrl(), "postgresql+psycopg://" + rest);
}

TEST(Handle, PostgresOpenFailureIsTheServersErrorWithoutThePassword) {
  auto missing = testing::pgMissingDatabaseUrl();
  if (!missing) {
    if (testing::serversRequired()) FAIL() << missing.error().text();
    GTEST_SKIP() << missing.error().text();
  }
  // The test server trusts every local user; the password is only there to be hidden.
  std::string url = *missing;
  url.replace(url.find("postgres@"), 9, "postgres:rerev-secret-pw@");
  auto h = open(Context::background(), url);
  ASSERT_FALSE(h);
  EXPECT_NE(h.error().text().find("rerev_no_such_database"), std::string::npos) << h.error().text();
  EXPECT_EQ(h.error().text().find("rerev-secret-pw"), std::string::npos) << h.error().text();
}

TEST(Handle, UnreachablePostgresIsBoundedByTheContext) {
  // Port 1 on loopback refuses at once; the context bounds anything slower.
  auto h = open(Context::withTimeout(Context::background(), std::chrono::seconds(3)),
                "postgres://u:topsecret@127.0.0.1:1/db?sslmode=disable");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text().find("topsecret"), std::string::npos);
}

class TableExistsTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { REREV_BACKEND_DATABASE(db_, GetParam()); }
  testing::BackendDatabase db_;
};

TEST_P(TableExistsTest, FindsTablesByPlainAndQualifiedName) {
  Context ctx = Context::background();
  auto h = open(ctx, db_.url);
  ASSERT_TRUE(h) << h.error().text();
  ASSERT_TRUE((*h)->db().execScript(ctx, "CREATE TABLE revision_log_probe (x integer)"));
  auto plain = tableExists(ctx, **h, "revision_log_probe");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_TRUE(*plain);
  auto qualified = tableExists(ctx, **h, "public.revision_log_probe");
  ASSERT_TRUE(qualified) << qualified.error().text();
  EXPECT_TRUE(*qualified);
  auto missing = tableExists(ctx, **h, "public.no_such_table");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  bool expectContext = testing::hasContextPlane(GetParam());
  auto ranges = tableExists(ctx, **h, "public.zenk_context_ranges");
  ASSERT_TRUE(ranges);
  EXPECT_EQ(*ranges, expectContext);
  auto ops = tableExists(ctx, **h, "public.zenk_context_room_operations");
  ASSERT_TRUE(ops);
  EXPECT_EQ(*ops, GetParam() == Backend::kPostgresContext);
}

INSTANTIATE_TEST_SUITE_P(Engines, TableExistsTest, ::testing::ValuesIn(testing::kAllBackends),
                         testing::BackendParamName());

}  // namespace
}  // namespace rerev::db

namespace rerev::db {
namespace {

// A workspace file of the program's schema with a costly clause that some check let
// through: the connection's length limit ends the statement at once, whoever owns the
// schema, instead of SQLite building a value of a gigabyte.
TEST(Handle, AWorkspaceConnectionKeepsItsLengthLimit) {
  for (SchemaOwner owner : {SchemaOwner::kProgram, SchemaOwner::kRepository}) {
    SCOPED_TRACE(owner == SchemaOwner::kProgram ? "program" : "repository");
    testing::TempDir dir;
    {
      auto plain = Database::openSqlite(dir.file("w.sqlite3"));
      ASSERT_TRUE(plain);
      ASSERT_TRUE((*plain)->exec(Context::background(),
                                 "CREATE TABLE t (x TEXT, CHECK(length(hex(zeroblob(499999999))) > 0))"));
    }
    auto file = fs::prepareWorkspaceDatabase(dir.path(), "w.sqlite3", 0755);
    ASSERT_TRUE(file) << file.error().text();
    auto h = openWorkspaceDatabase(Context::background(), std::move(*file), owner);
    ASSERT_TRUE(h) << h.error().text();
    auto r = (*h)->db().exec(Context::background(), "INSERT INTO t VALUES ('a')");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(owner == SchemaOwner::kProgram ? "too big" : "larger than 8 MiB"),
              std::string::npos)
        << r.error().text();
  }
}

}  // namespace
}  // namespace rerev::db
