/*
 * Runs one Redis server per test process and lets tests crash it and bring it back. The first
 * request for the shared server creates it under a lock, and a static guard stops it at program
 * exit. Launching and killing communicate through a pid file in the server's directory, while the
 * directory and port stay the same across restarts.
 */
#include "support/redis_server.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/context.h"
#include "common/file_ops.h"
#include "common/subprocess.h"
#include "common/text.h"
#include "support/free_port.h"
#include "support/pg_server.h"

namespace rerev::testing {
namespace {

Result<std::string> run(const std::vector<std::string>& argv, std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto ctx = Context::withTimeout(Context::background(), limit);
  RunResult partial;
  auto r = runProcess(ctx, argv, RunOptions{}, &partial);
  if (!r) return fail(join(argv, " ") + ": " + r.error().text() + "\n" + partial.out);
  return r->out;
}

// Stops the process's server when the test program ends.
struct Reaper {
  // Stays null until a launch has succeeded.
  RedisServer* server = nullptr;
  ~Reaper() {
    if (server != nullptr) server->stopAndRemove();
  }
};

}  // namespace

std::string RedisServer::url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

Result<std::string> RedisServer::cli(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port_)};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

// Used for the first start and for restarts. The old pid file goes first, so that a later kill
// cannot read the number of an earlier process. The server daemonizes, so readiness is learned by
// polling PING, 200 times with 25 ms pauses.
Status RedisServer::launch() {
  const std::string pidfile = dir_ + "/redis.pid";
  (void)fs::removeByPath(pidfile);
  auto started = run({"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
                      "--appendonly", "no", "--dir", dir_, "--daemonize", "yes", "--pidfile", pidfile, "--logfile",
                      dir_ + "/redis.log"});
  if (!started) return std::unexpected(started.error());
  for (int i = 0; i < 200; ++i) {
    if (auto pong = cli({"PING"}); pong && trimSpace(*pong) == "PONG") return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return fail("redis-server did not answer PING on port " + std::to_string(port_));
}

// Does nothing without a readable pid file, so a second call is harmless. SIGKILL gives Redis no
// chance to delete that file, hence the removal at the end. The wait of up to 2 seconds lets the
// process vanish before a restart needs its port.
void RedisServer::kill() {
  auto pid = fs::readFile(dir_ + "/redis.pid");
  if (!pid) return;
  auto n = parseInt(trimSpace(*pid));
  if (!n || *n <= 0) return;
  ::kill(static_cast<pid_t>(*n), SIGKILL);
  for (int i = 0; i < 200 && ::kill(static_cast<pid_t>(*n), 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)fs::removeByPath(dir_ + "/redis.pid");
}

// Does not stop a running server: call kill() first. The new one starts empty, as nothing was
// saved.
Status RedisServer::restart() { return launch(); }

void RedisServer::stopAndRemove() {
  kill();
  (void)fs::removeAllByPath(dir_);
}

Result<RedisServer*> RedisServer::shared() {
  static std::mutex mu;
  static Reaper reaper;
  // Remembers the first failure, so later tests get the same error at once instead of each waiting
  // through another launch.
  static std::optional<Error> failed;
  std::lock_guard lock(mu);
  if (reaper.server != nullptr) return reaper.server;
  if (failed) return std::unexpected(*failed);
  auto* s = new RedisServer();
  auto dir = fs::makeTempDir("rerev-redis-*");
  if (!dir) {
    failed = dir.error();
    return std::unexpected(*failed);
  }
  s->dir_ = *dir;
  s->port_ = freePort();
  if (auto st = s->launch(); !st) {
    failed = st.error();
    return std::unexpected(*failed);
  }
  // Published only after PING was answered; later calls return this same pointer.
  reaper.server = s;
  return s;
}

}  // namespace rerev::testing
