#pragma once
// One request to the daemon, waiting as long as the slowest CI call may take. The
// harness's usual wait (10 s) is barely above one HTTP exchange's own time-out (8 s)
// and also covers the daemon's start on the first call, so on a loaded machine a
// sound answer could miss it; a report may take three exchanges.
#include <chrono>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "support/harness.h"

namespace rerev::ci::testing {

inline std::optional<json::Value> callDaemon(rerev::testing::Daemon& daemon, int id, std::string_view method,
                                             const json::Value& params) {
  using namespace std::chrono_literals;
  if (!daemon.writeLine(rerev::testing::Daemon::requestLine(id, method, params))) return std::nullopt;
  return daemon.readAnswer(40s);
}

// The answer's result, or "error: <data>" for the internal error every CI failure
// answers (any other error code fails the test).
inline json::Value callOutcome(rerev::testing::Daemon& daemon, int id, std::string_view method,
                               const json::Value& params) {
  auto answer = callDaemon(daemon, id, method, params);
  if (!answer) return "no answer";
  if (answer->contains("result")) return (*answer)["result"];
  EXPECT_EQ((*answer)["error"]["code"], -32603) << answer->dump();
  return "error: " + (*answer)["error"].value("data", "");
}

}  // namespace rerev::ci::testing
