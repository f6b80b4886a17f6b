#pragma once
// A region store on a fresh database of each backend, with the repository of the
// test room registered where the context plane resolves repository ids.
#include <gtest/gtest.h>

#include "stores/region_store.h"
#include "support/db_backends.h"

namespace rerev {

class RegionStoreTest : public ::testing::TestWithParam<testing::Backend> {
 protected:
  static constexpr const char* kRoom = "alice:api:main";

  void SetUp() override {
    REREV_BACKEND_DATABASE(db_, GetParam());
    ASSERT_TRUE(testing::addRepo(db_, "alice", "api"));
    auto store = stores::RegionStore::open(ctx_, db_.url);
    ASSERT_TRUE(store) << store.error().text();
    store_.emplace(*store);
  }

  bool contextPlane() const { return testing::hasContextPlane(GetParam()); }
  bool postgres() const { return testing::isPostgres(GetParam()); }
  // The repository id rows of kRoom carry.
  std::string repoId() const { return contextPlane() ? testing::repoUuid("alice", "api") : "alice:api"; }
  // Runs a statement written with "?" placeholders on the store's handle.
  Result<db::Rows> query(std::string_view sql, const db::Params& params = {}) {
    std::string text(sql);
    if (postgres()) {
      std::string out;
      int n = 0;
      for (char c : text) out += c == '?' ? "$" + std::to_string(++n) : std::string(1, c);
      text = out;
    }
    return store_->handle().db().query(ctx_, text, params);
  }

  Context ctx_ = Context::background();
  testing::BackendDatabase db_;
  std::optional<stores::RegionStore> store_;
};

}  // namespace rerev
