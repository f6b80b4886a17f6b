#pragma once
// A fresh collaboration database per test on each engine, with the room
// "alice:api:main" whose repository the stores can resolve (on PostgreSQL the
// repository is registered with the collaboration service's stand-in).
#include <gtest/gtest.h>

#include <string>

#include "common/context.h"
#include "support/db_backends.h"

namespace rerev::testing {

class StoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    REREV_BACKEND_DATABASE(db_, GetParam());
    auto st = addRepo(db_, "alice", "api");
    ASSERT_TRUE(st) << st.error().text();
  }

  bool postgres() const { return isPostgres(GetParam()); }
  // The id under which the room's repository is stored: the repository key on SQLite,
  // its uuid on PostgreSQL.
  std::string repoId() const { return postgres() ? repoUuid("alice", "api") : "alice:api"; }
  // Runs SQL on the test database, failing the test on error.
  void sql(const std::string& statements) const {
    auto st = db_.sql(statements);
    ASSERT_TRUE(st) << st.error().text() << "\n" << statements;
  }

  BackendDatabase db_;
  Context ctx_ = Context::background();
  const std::string room_ = "alice:api:main";
};

}  // namespace rerev::testing
