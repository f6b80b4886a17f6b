// The cached handle: one per database for the process, shared by equivalent URLs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "db/handle.h"
#include "support/db_backends.h"

namespace rerev::db {
namespace {

using testing::Backend;

TEST(Handle, SqliteFileIsOpenedOnceAndShared) {
  testing::ScratchDir dir;
  Context ctx = Context::background();
  std::string path = dir.file("collab.db");
  auto first = open(ctx, "  " + path + " ");
  ASSERT_TRUE(first) << first.error().text();
  Handle* h = *first;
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

TEST(Handle, RacingFirstOpenersShareOneHandle) {
  testing::ScratchDir dir;
  std::string path = dir.file("race.db");
  std::vector<Handle*> got(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto h = open(Context::background(), path);
      if (h) got[i] = *h;
    });
  }
  for (auto& t : threads) t.join();
  for (Handle* h : got) {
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
