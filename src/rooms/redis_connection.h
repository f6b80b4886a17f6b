#pragma once
// One connection to a Redis server over hiredis's blocking API, with every wait
// bounded by a time-out. A connection that failed (any I/O error or time-out) is dead
// and is replaced on the next command; a server error reply leaves it usable. One that
// the server closed while it was idle is seen to be closed before the next command is
// written, and replaced too.
// Commands go through redisCommandArgv only: room keys are never a format string.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "rooms/redis_url.h"

struct redisContext;

namespace rerev::rooms {

struct RedisReply {
  enum class Type { kNil, kString, kStatus, kInteger, kArray };
  Type type = Type::kNil;
  std::string str;  // kString and kStatus
  int64_t integer = 0;
  std::vector<RedisReply> elements;

  bool isNil() const { return type == Type::kNil; }
};

// A raw hiredis context, freed on destruction.
struct RedisContextDeleter {
  void operator()(redisContext* c) const;
};
using RedisContextPtr = std::unique_ptr<redisContext, RedisContextDeleter>;

// Connects, logs in (AUTH, with the user when there is one) and selects the database,
// each step bounded by `timeout`.
Result<RedisContextPtr> connectRedis(const RedisEndpoint& ep, std::chrono::milliseconds timeout);
// One command on a live context; `timeout` bounds the write and the read.
Result<RedisReply> redisCall(redisContext* c, const std::vector<std::string>& argv, std::chrono::milliseconds timeout);
// Reads the next reply (a pushed message on a subscribed context) without a time-out.
Result<RedisReply> redisNextReply(redisContext* c);
// True once the context saw an I/O error: it cannot be used again.
bool redisContextDead(const redisContext* c);
// Makes a blocked read on the context return (from another thread).
void shutdownRedisSocket(redisContext* c);

// The command connection: serialises its callers and reconnects lazily. A command is
// sent a second time, on a new connection, only when the first could not be written
// whole, so the server never ran it.
class RedisConnection {
 public:
  RedisConnection(RedisEndpoint ep, std::chrono::milliseconds timeout);

  Result<RedisReply> command(const std::vector<std::string>& argv);
  Result<RedisReply> command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);
  void close();

 private:
  const RedisEndpoint ep_;
  const std::chrono::milliseconds timeout_;
  // A leaf lock: hiredis contexts are not thread-safe. Held for one command, which its
  // time-outs bound, so a caller waits at most for the commands queued before its own.
  Mutex mu_;
  RedisContextPtr ctx_ GUARDED_BY(mu_);
};

}  // namespace rerev::rooms
