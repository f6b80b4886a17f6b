#include "rooms/redis_connection.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/propagate.h"
#include "common/text.h"

namespace rerev::rooms {
namespace {

timeval toTimeval(std::chrono::milliseconds ms) {
  if (ms.count() < 1) ms = std::chrono::milliseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

Error contextError(const redisContext* c, std::string_view doing) {
  std::string what = c != nullptr && c->errstr[0] != '\0' ? c->errstr : "connection lost";
  return Error(fmt::format("redis: {}: {}", doing, what));
}

// A failed connect names the address and the reason: "cannot connect to 127.0.0.1:1:
// connection refused"; the system's error text starts in lower case.
Error dialError(const redisContext* c, const RedisEndpoint& ep) {
  std::string what = c->errstr[0] != '\0' ? c->errstr : "connection lost";
  if (c->err == REDIS_ERR_IO && !what.empty() && what[0] >= 'A' && what[0] <= 'Z' &&
      !(what.size() > 1 && what[1] >= 'A' && what[1] <= 'Z')) {
    what[0] = static_cast<char>(what[0] - 'A' + 'a');
  }
  return Error(fmt::format("cannot connect to {}: {}", ep.address(), what));
}

RedisReply convert(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
      break;
    default:
      out.type = RedisReply::Type::kNil;
  }
  return out;
}

// Takes ownership of a reply; a server error reply becomes an error.
Result<RedisReply> adopt(redisContext* c, void* raw, std::string_view doing) {
  if (raw == nullptr) return std::unexpected(contextError(c, doing));
  auto* r = static_cast<redisReply*>(raw);
  // A server's error reply is reported in the server's own words.
  Result<RedisReply> out =
      r->type == REDIS_REPLY_ERROR ? fail(std::string(r->str, r->len)) : Result<RedisReply>(convert(r));
  freeReplyObject(r);
  return out;
}

// One command written whole, then its reply read. `written` tells whether all of the
// command left: a failure before that means the server never had it whole, so it ran
// nothing and the command may be sent again.
Result<RedisReply> sendCommand(redisContext* c, const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                               bool& written) {
  written = false;
  redisSetTimeout(c, toTimeval(timeout));
  const std::string_view doing = argv.empty() ? std::string_view("command") : std::string_view(argv[0]);
  std::vector<const char*> args;
  std::vector<size_t> lens;
  args.reserve(argv.size());
  lens.reserve(argv.size());
  for (const auto& a : argv) {
    args.push_back(a.data());
    lens.push_back(a.size());
  }
  if (redisAppendCommandArgv(c, static_cast<int>(args.size()), args.data(), lens.data()) != REDIS_OK) {
    return std::unexpected(contextError(c, doing));
  }
  for (int done = 0; done == 0;) {
    if (redisBufferWrite(c, &done) != REDIS_OK) return std::unexpected(contextError(c, doing));
  }
  written = true;
  void* raw = nullptr;
  if (redisGetReply(c, &raw) != REDIS_OK) return std::unexpected(contextError(c, doing));
  return adopt(c, raw, doing);
}

// Whether a connection that has been idle since its last reply is still open. Nothing is
// owed on it, so anything to read means the server closed or reset it (a restart, an
// idle time-out, CLIENT KILL): a command written then would be taken by the kernel and
// then lost with no reply.
bool idleConnectionOpen(const redisContext* c) {
  pollfd p{c->fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, 0);
  if (ready == 0) return true;
  if (ready < 0) return errno == EINTR;
  char byte = 0;
  const ssize_t peeked = ::recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

}  // namespace

void RedisContextDeleter::operator()(redisContext* c) const {
  if (c != nullptr) redisFree(c);
}

Result<RedisContextPtr> connectRedis(const RedisEndpoint& ep, std::chrono::milliseconds timeout) {
  const timeval tv = toTimeval(timeout);
  int port = 0;
  if (ep.unixSocket.empty()) {
    // The URL holds digits only; a number beyond the port range fails the connect.
    auto n = parseInt(ep.port);
    if (!n || *n < 0 || *n > 65535) return fail(fmt::format("cannot connect to {}: invalid port", ep.address()));
    port = static_cast<int>(*n);
  }
  RedisContextPtr c(ep.unixSocket.empty() ? redisConnectWithTimeout(ep.host.c_str(), port, tv)
                                          : redisConnectUnixWithTimeout(ep.unixSocket.c_str(), tv));
  if (!c) return fail("redis: cannot allocate a connection");
  if (c->err != 0) return std::unexpected(dialError(c.get(), ep));
  redisSetTimeout(c.get(), tv);
  if (ep.unixSocket.empty()) redisEnableKeepAlive(c.get());
  if (!ep.password.empty()) {
    std::vector<std::string> auth = {"AUTH"};
    if (!ep.user.empty()) auth.push_back(ep.user);
    auth.push_back(ep.password);
    REREV_RETURN_IF_ERROR(redisCall(c.get(), auth, timeout));
  }
  // Database 0 is where a connection starts; a negative number selects nothing either.
  if (ep.db > 0) {
    REREV_RETURN_IF_ERROR(redisCall(c.get(), {"SELECT", std::to_string(ep.db)}, timeout));
  }
  return c;
}

Result<RedisReply> redisCall(redisContext* c, const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  bool written = false;
  return sendCommand(c, argv, timeout, written);
}

Result<RedisReply> redisNextReply(redisContext* c) {
  redisSetTimeout(c, timeval{0, 0});
  void* raw = nullptr;
  if (redisGetReply(c, &raw) != REDIS_OK) return std::unexpected(contextError(c, "read"));
  return adopt(c, raw, "read");
}

bool redisContextDead(const redisContext* c) { return c == nullptr || c->err != 0; }

void shutdownRedisSocket(redisContext* c) {
  if (c != nullptr && c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
}

RedisConnection::RedisConnection(RedisEndpoint ep, std::chrono::milliseconds timeout)
    : ep_(std::move(ep)), timeout_(timeout) {}

Result<RedisReply> RedisConnection::command(const std::vector<std::string>& argv) { return command(argv, timeout_); }

Result<RedisReply> RedisConnection::command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  if (!redisContextDead(ctx_.get()) && !idleConnectionOpen(ctx_.get())) ctx_.reset();
  // A command that failed before all of it was written reached no server, so it goes
  // once more on a new connection. One that was written and then got no reply is not
  // sent again: the server may have run it, and a second PUBLISH would deliver twice.
  for (int attempt = 0;; ++attempt) {
    if (redisContextDead(ctx_.get())) {
      ctx_.reset();
      REREV_ASSIGN_OR_RETURN(auto c, connectRedis(ep_, std::min(timeout, timeout_)));
      ctx_ = std::move(c);
    }
    bool written = false;
    auto r = sendCommand(ctx_.get(), argv, timeout, written);
    if (redisContextDead(ctx_.get())) ctx_.reset();
    if (r || written || attempt > 0 || ctx_) return r;
  }
}

void RedisConnection::close() {
  MutexLock lock(mu_);
  ctx_.reset();
}

}  // namespace rerev::rooms
