#pragma once
// A real HTTP server on 127.0.0.1 in the test process: it records every request and
// answers as the test's script says.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/poll.h"

namespace rerev::ci::testing {

struct Seen {
  std::string method;
  std::string target;  // path and query as sent
  std::string authorization;
  std::string contentType;
  std::string body;
  int port = 0;
  std::string userAgent;
};

class FakeServer {
 public:
  using Script = std::function<void(const httplib::Request&, httplib::Response&)>;

  // `keepAlive`: requests one connection may carry (1: each request its own).
  explicit FakeServer(Script script, size_t keepAlive = 1) : script_(std::move(script)) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        std::string target = req.target.empty() ? req.path : req.target;
        seen_.push_back({req.method, target, req.get_header_value("Authorization"),
                         req.get_header_value("Content-Type"), req.body, port_,
                         req.get_header_value("User-Agent")});
      }
      script_(req, res);
    };
    // By default one request per connection, so that stopping never waits for a kept one.
    server_.set_keep_alive_max_count(keepAlive);
    server_.set_tcp_nodelay(true);  // headers and body go out at once, as a real server sends them
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    server_.Delete(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      ADD_FAILURE() << "the fake HTTP server found no port to listen on";
      return;
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    EXPECT_TRUE(rerev::testing::pollUntil([this] { return server_.is_running(); }))
        << "the fake HTTP server did not start listening";
  }
  ~FakeServer() {
    server_.stop();
    // A listener that ended on its own (a failed accept) is already done; one that
    // keeps running past stop() is a hang to name rather than to wait out.
    EXPECT_TRUE(rerev::testing::pollUntil([this] { return !server_.is_running(); }))
        << "the fake HTTP server did not stop";
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  Script script_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

inline void answerJson(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

}  // namespace rerev::ci::testing
