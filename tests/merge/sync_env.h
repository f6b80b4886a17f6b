#pragma once
// Test helpers of the structured-sync database: ZENK_DATABASE_URL pointed at a fresh
// database of each engine for the length of a test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "db/handle.h"
#include "support/db_backends.h"

namespace rerev::merge::testing {

inline constexpr rerev::testing::Backend kSyncBackends[] = {rerev::testing::Backend::kSqlite,
                                                            rerev::testing::Backend::kPostgresContext};

class SyncDatabaseTest : public ::testing::TestWithParam<rerev::testing::Backend> {
 protected:
  void SetUp() override {
    REREV_BACKEND_DATABASE(db_, GetParam());
    ::setenv("ZENK_DATABASE_URL", db_.url.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("ZENK_DATABASE_URL"); }

  bool postgres() const { return rerev::testing::isPostgres(GetParam()); }

  // The first column of the first row of a query, as text ("" without rows).
  std::string scalar(const std::string& sql) {
    auto h = db::open(Context::background(), db_.url);
    if (!h) return "open failed: " + h.error().text();
    auto rows = (*h)->db().query(Context::background(), sql);
    if (!rows) return "query failed: " + rows.error().text();
    if (rows->empty()) return "";
    return (*rows)[0][0].textOr();
  }

  rerev::testing::BackendDatabase db_;
};

}  // namespace rerev::merge::testing
