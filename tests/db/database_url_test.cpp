// URL forms of the collaboration database and the masking of passwords.
#include <gtest/gtest.h>

#include "db/handle.h"

namespace rerev::db {
namespace {

struct UrlCase {
  const char* url;
  Dialect dialect;
  const char* dsn;
};

TEST(DatabaseUrl, AcceptedFormsNormalise) {
  const UrlCase cases[] = {
      {"  sqlite:///C:/x.db  ", Dialect::kSqlite, "C:/x.db"},
      {"sqlite:////C:/x.db", Dialect::kSqlite, "C:/x.db"},
      {"sqlite:////tmp/x.db", Dialect::kSqlite, "/tmp/x.db"},
      {"sqlite:///rel.db", Dialect::kSqlite, "rel.db"},
      {"sqlite:///./a//b/../c.db", Dialect::kSqlite, "a/c.db"},
      {"/tmp//dir/./x.db/", Dialect::kSqlite, "/tmp/dir/x.db"},
      {"relative/../x.db", Dialect::kSqlite, "x.db"},
      {"\tdb.sqlite3\n", Dialect::kSqlite, "db.sqlite3"},
      {"sqlite:///", Dialect::kSqlite, "."},
      {"postgresql+psycopg://host:5432/db", Dialect::kPostgres, "postgres://host:5432/db"},
      {"postgresql://host:5432/db", Dialect::kPostgres, "postgres://host:5432/db"},
      {"postgres://u:p@host:5432/db?sslmode=disable", Dialect::kPostgres,
       "postgres://u:p@host:5432/db?sslmode=disable"},
  };
  for (const UrlCase& c : cases) {
    auto t = normalizeDatabaseUrl(c.url);
    ASSERT_TRUE(t) << c.url << ": " << t.error().text();
    EXPECT_EQ(t->dialect, c.dialect) << c.url;
    EXPECT_EQ(t->dsn, c.dsn) << c.url;
    EXPECT_EQ(t->driverName, c.dialect == Dialect::kSqlite ? "sqlite" : "postgres") << c.url;
  }
}

TEST(DatabaseUrl, RefusedFormsNameTheUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "database URL is required"},
      {"   \t ", "database URL is required"},
      {"sqlite://x.db", "unsupported database URL: sqlite://x.db"},
      {"SQLITE:///x.db", "unsupported database URL: SQLITE:///x.db"},
      {"Postgres://h/db", "unsupported database URL: Postgres://h/db"},
      {" mysql://h/db ", "unsupported database URL: mysql://h/db"},
      // The password never shows in an error text.
      {"mysql://admin:s3cret@h:3306/db", "unsupported database URL: mysql://admin:xxxxx@h:3306/db"},
      {"redis://:s3cret@h/0", "unsupported database URL: redis://:xxxxx@h/0"},
      {"mssql://h/db?user=a&password=s3cret&x=1", "unsupported database URL: mssql://h/db?user=a&password=xxxxx&x=1"},
  };
  for (const auto& [url, text] : cases) {
    auto t = normalizeDatabaseUrl(url);
    ASSERT_FALSE(t) << url;
    EXPECT_EQ(t.error().text(), text);
  }
}

TEST(DatabaseUrl, MaskKeepsEverythingButThePassword) {
  EXPECT_EQ(maskDatabaseUrl("postgres://bob:pa:ss@h:5432/db"), "postgres://bob:xxxxx@h:5432/db");
  EXPECT_EQ(maskDatabaseUrl("postgres://bob@h/db"), "postgres://bob@h/db");
  EXPECT_EQ(maskDatabaseUrl("postgres://bob:p%40ss@h/db#frag"), "postgres://bob:xxxxx@h/db#frag");
  EXPECT_EQ(maskDatabaseUrl("postgres://h/db?password=p&sslmode=disable"), "postgres://h/db?password=xxxxx&sslmode=disable");
  EXPECT_EQ(maskDatabaseUrl("/var/db/x.sqlite3"), "/var/db/x.sqlite3");
}

}  // namespace
}  // namespace rerev::db
