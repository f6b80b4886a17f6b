#pragma once
// A daemon process and a temporary repository holding the test DIF migrations, for
// the runtime methods that take "repoRoot": every call gets it added.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/daemon_session.h"
#include "support/dif_migrations.h"
#include "support/temp_dir.h"

namespace rerev::testing {

class RepoDaemonTest : public ::testing::Test {
 protected:
  explicit RepoDaemonTest(std::string_view tempPrefix) : repo_(tempPrefix) {
    writeDifMigrations(repo_.path());
    session_.sendWithEveryCall("repoRoot", repo_.path());
  }

  json::Value call(std::string_view method, const json::Value& params) { return session_.call(method, params); }
  json::Value result(std::string_view method, const json::Value& params) { return session_.result(method, params); }

  TempDir repo_;
  DaemonSession session_;
};

}  // namespace rerev::testing
