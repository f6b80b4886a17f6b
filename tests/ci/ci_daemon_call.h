#pragma once
// One request to the daemon, waiting as long as the slowest CI call may take. The
// harness's usual wait (10 s) is barely above one HTTP exchange's own time-out (8 s)
// and also covers the daemon's start on the first call, so on a loaded machine a
// sound answer could miss it; a report may take three exchanges.
#include <chrono>
#include <optional>
#include <string_view>

#include "support/harness.h"

namespace rerev::ci::testing {

inline std::optional<json::Value> callDaemon(rerev::testing::Daemon& daemon, int id, std::string_view method,
                                             const json::Value& params) {
  using namespace std::chrono_literals;
  if (!daemon.writeLine(rerev::testing::Daemon::requestLine(id, method, params))) return std::nullopt;
  return daemon.readAnswer(40s);
}

}  // namespace rerev::ci::testing
