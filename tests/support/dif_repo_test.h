#pragma once
// A fixture over a temporary repository with the test DIF migrations, for the runtimes
// that keep their data in it: parameters with its "repoRoot", results that must
// succeed, and direct queries of its databases.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "db/handle.h"
#include "support/dif_migrations.h"
#include "support/json_literal.h"
#include "support/temp_dir.h"

namespace rerev::testing {

class DifRepoTest : public ::testing::Test {
 protected:
  explicit DifRepoTest(std::string_view tempPrefix) : dir_(tempPrefix) { writeDifMigrations(dir_.path()); }

  const std::string& root() const { return dir_.path(); }
  const Context& ctx() const { return ctx_; }

  // Parameters written as JSON text, with "repoRoot" added.
  json::Value P(std::string_view text = "{}") const {
    json::Value v = jsonLiteral(text);
    v["repoRoot"] = root();
    return v;
  }
  json::Value must(Result<json::Value> r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? std::move(*r) : json::Value();
  }

  // The DIF database's shared handle, opened without the runtime's schema work.
  db::Database& difDb() {
    auto h = db::open(ctx_, root() + "/.zenk/db/zenk_runtime.sqlite3");
    EXPECT_TRUE(h) << (h ? "" : h.error().text());
    return (*h)->db();
  }
  db::Rows rows(db::Database& d, std::string_view sql, const db::Params& params = {}) {
    auto r = d.query(ctx_, sql, params);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().text());
    return r ? *r : db::Rows{};
  }
  // The first column of the first row as an integer; -1 for none.
  int64_t count(db::Database& d, std::string_view sql, const db::Params& params = {}) {
    auto r = rows(d, sql, params);
    return r.empty() ? -1 : r[0][0].intOr(-1);
  }

  TempDir dir_;
  Context ctx_ = Context::background();
};

}  // namespace rerev::testing
