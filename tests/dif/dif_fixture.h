#pragma once
// A DIF runtime over a temporary repository with the test migration files, a clock
// that moves one millisecond per reading, and direct access to the databases.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "db/handle.h"
#include "dif/dif_runtime.h"
#include "support/dif_repo_test.h"

namespace rerev::dif::testing {

using rerev::testing::jsonLiteral;

class DifTest : public rerev::testing::DifRepoTest {
 protected:
  DifTest() : DifRepoTest("rerev-dif-") { runtime_ = std::make_unique<DifRuntime>([this] { return clock_ += 1; }); }

  DifRuntime& rt() { return *runtime_; }

  // The agent memory database's shared handle, as the runtime opens it.
  db::Database& zenkDb() {
    auto h = rt().openZenkDb(Context::background(), root());
    EXPECT_TRUE(h) << (h ? "" : h.error().text());
    return (*h)->db();
  }

  std::atomic<int64_t> clock_{1'700'000'000'000};
  std::unique_ptr<DifRuntime> runtime_;
};

}  // namespace rerev::dif::testing
