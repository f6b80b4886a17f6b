#pragma once
// An agent runtime over a temporary repository with the test DIF migrations, on a
// clock the test moves, with direct access to the agent memory database.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <string>

#include "agent/zenk_runtime.h"
#include "common/context.h"
#include "common/json.h"
#include "db/handle.h"
#include "dif/dif_runtime.h"
#include "support/dif_migrations.h"
#include "support/temp_dir.h"

namespace rerev::agent::testing {

inline json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

class AgentTest : public ::testing::Test {
 protected:
  AgentTest() { rerev::testing::writeDifMigrations(dir_.path()); }

  const std::string& root() const { return dir_.path(); }
  ZenkRuntime& rt() { return zenk_; }
  dif::DIFRuntime& difRt() { return dif_; }
  const Context& ctx() const { return ctx_; }
  void advance(int64_t ms) { now_ += ms; }
  int64_t now() const { return now_; }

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
  db::Database& memoryDb() {
    auto h = dif_.openZenkDB(root());
    EXPECT_TRUE(h) << (h ? "" : h.error().text());
    return (*h)->db();
  }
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
  int64_t count(db::Database& d, std::string_view sql, const db::Params& params = {}) {
    auto r = rows(d, sql, params);
    return r.empty() ? -1 : r[0][0].intOr(-1);
  }

  rerev::testing::TempDir dir_{"rerev-agent-"};
  std::atomic<int64_t> now_{1'700'000'000'000};
  dif::DIFRuntime dif_{[this] { return now_.load(); }};
  ZenkRuntime zenk_{dif_};
  Context ctx_ = Context::background();
};

}  // namespace rerev::agent::testing
