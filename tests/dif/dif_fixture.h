#pragma once
// A DIF runtime over a temporary repository with the test migration files, a clock
// that moves one millisecond per reading, and direct access to the databases.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/json.h"
#include "db/handle.h"
#include "dif/dif_runtime.h"
#include "support/dif_migrations.h"
#include "support/temp_dir.h"

namespace rerev::dif::testing {

inline json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

class DifTest : public ::testing::Test {
 protected:
  DifTest() {
    rerev::testing::writeDifMigrations(dir_.path());
    runtime_ = std::make_unique<DIFRuntime>([this] { return clock_ += 1; });
  }

  const std::string& root() const { return dir_.path(); }
  DIFRuntime& rt() { return *runtime_; }
  const Context& ctx() const { return ctx_; }

  // Parameters with "repoRoot" added.
  json::Value P(std::string_view text = "{}") const {
    json::Value v = J(text);
    v["repoRoot"] = root();
    return v;
  }

  json::Value must(Result<json::Value> r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? std::move(*r) : json::Value();
  }

  // The databases' shared handles, opened without the runtime's schema work.
  db::Database& difDb() {
    auto h = db::open(ctx_, root() + "/.zenk/db/zenk_runtime.sqlite3");
    EXPECT_TRUE(h) << (h ? "" : h.error().text());
    return (*h)->db();
  }
  db::Database& zenkDb() {
    auto h = rt().openZenkDB(root());
    EXPECT_TRUE(h) << (h ? "" : h.error().text());
    return (*h)->db();
  }
  db::Rows rows(db::Database& d, std::string_view sql, const db::Params& params = {}) {
    auto r = d.query(ctx_, sql, params);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().text());
    return r ? *r : db::Rows{};
  }
  int64_t count(db::Database& d, std::string_view sql, const db::Params& params = {}) {
    auto r = rows(d, sql, params);
    return r.empty() ? -1 : r[0][0].intOr(-1);
  }

  rerev::testing::TempDir dir_{"rerev-dif-"};
  std::atomic<int64_t> clock_{1'700'000'000'000};
  std::unique_ptr<DIFRuntime> runtime_;
  Context ctx_ = Context::background();
};

}  // namespace rerev::dif::testing
