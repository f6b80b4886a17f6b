#pragma once
// A daemon session for the CI methods, waiting as long as the slowest CI call may take.
// The harness's usual wait (10 s) is barely above one HTTP exchange's own time-out (8 s)
// and also covers the daemon's start on the first call, so on a loaded machine a
// sound answer could miss it; a report may take three exchanges.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon_session.h"

namespace rerev::ci::testing {

class CiSession : public rerev::testing::DaemonSession {
 public:
  explicit CiSession(rerev::testing::DaemonOptions options = {}) : DaemonSession(std::move(options)) {
    setAnswerTimeout(std::chrono::seconds(40));
  }

  // The answer's result, or "error: <data>" for the internal error every CI failure
  // answers (any other error code fails the test).
  json::Value outcome(std::string_view method, const json::Value& params) {
    json::Value answer = call(method, params);
    if (answer.is_null()) return "no answer";
    if (answer.contains("result")) return answer["result"];
    EXPECT_EQ(answer["error"]["code"], -32603) << answer.dump();
    return "error: " + answer["error"].value("data", "");
  }
};

// Proxy variables that point at a dead port: requests to loopback servers must never
// go through them.
inline rerev::testing::DaemonOptions deadProxies() {
  rerev::testing::DaemonOptions o;
  o.env = {{"http_proxy", "http://127.0.0.1:9"}, {"HTTPS_PROXY", "http://127.0.0.1:9"}};
  o.unsetEnv = {"NO_PROXY", "no_proxy"};
  return o;
}

}  // namespace rerev::ci::testing
