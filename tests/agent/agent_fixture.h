#pragma once
// An agent runtime over a temporary repository with the test DIF migrations, on a
// clock the test moves, with direct access to the agent memory database.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "agent/zenk_runtime.h"
#include "db/handle.h"
#include "dif/dif_runtime.h"
#include "support/dif_repo_test.h"

namespace rerev::agent::testing {

using rerev::testing::jsonLiteral;

class AgentTest : public rerev::testing::DifRepoTest {
 protected:
  AgentTest() : DifRepoTest("rerev-agent-") {}

  ZenkRuntime& rt() { return zenk_; }
  dif::DifRuntime& difRt() { return dif_; }
  void advance(int64_t ms) { now_ += ms; }
  int64_t now() const { return now_; }

  db::Database& memoryDb() {
    auto h = dif_.openZenkDb(Context::background(), root());
    EXPECT_TRUE(h) << (h ? "" : h.error().text());
    return (*h)->db();
  }

  std::atomic<int64_t> now_{1'700'000'000'000};
  dif::DifRuntime dif_{[this] { return now_.load(); }};
  ZenkRuntime zenk_{dif_};
};

}  // namespace rerev::agent::testing
