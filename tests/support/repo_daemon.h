#pragma once
// A daemon process and a temporary repository holding the test DIF migrations, for
// the runtime methods that take "repoRoot": every call gets it added.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "support/dif_migrations.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace rerev::testing {

class RepoDaemonTest : public ::testing::Test {
 protected:
  explicit RepoDaemonTest(std::string_view tempPrefix) : repo_(tempPrefix) { writeDifMigrations(repo_.path()); }

  json::Value call(std::string_view method, json::Value params) {
    if (params.is_object()) params["repoRoot"] = repo_.path();
    auto a = d_.call(++id_, method, params);
    EXPECT_TRUE(a.has_value()) << method;
    return a ? *a : json::Value();
  }
  json::Value result(std::string_view method, json::Value params) {
    json::Value a = call(method, std::move(params));
    EXPECT_TRUE(a.contains("result")) << method << ": " << a.dump();
    return a.contains("result") ? a["result"] : json::Value();
  }

  TempDir repo_;
  Daemon d_;
  int id_ = 0;
};

}  // namespace rerev::testing
