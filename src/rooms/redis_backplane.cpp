/*
 * Shares room dispatches, member counts and owner leases between daemons through Redis, over two
 * kinds of connection. Commands go out on one connection that callers share, while a reader thread
 * holds its own subscribed context and turns incoming JSON messages into queued dispatches. A
 * dispatch travels from publishDispatch on one daemon through the channel to readLoop and queue on
 * the others, and waits there until drainDispatches takes it. The callback must be set before
 * start, and stop ends the reader before it closes the command connection.
 */
#include "rooms/redis_backplane.h"

#include <fmt/format.h>

#include <map>

#include "common/logger.h"
#include "common/propagate.h"
#include "common/text.h"

namespace rerev::rooms {
namespace {

using Clock = std::chrono::steady_clock;

// Extends the owner lease only while it still names this daemon, in one step on the
// server: a lease that expired and went to another daemon in between is left alone.
constexpr const char* kRefreshLeaseScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('EXPIRE', KEYS[1], ARGV[2]) else return 0 end";
// The check and the delete run as one step, so a lease that expired and passed to another daemon
// is not deleted by its former owner.
constexpr const char* kReleaseLeaseScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) else return 0 end";

// A name matched literally by SCAN's MATCH: the glob characters are escaped.
std::string escapeGlob(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The integer of a text of decimal digits only (trimmed; empty is 0); 0 otherwise.
int64_t safeAtoi(std::string_view text) {
  std::string t = trimSpace(text);
  if (t.empty()) return 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
  }
  return parseInt(t).value_or(0);
}

Status asStatus(const Result<RedisReply>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

// commands_ is built from endpoint_, so endpoint_ must stay declared before it in the class.
// Nothing connects here: start opens the subscriber, and the first command opens the other
// connection.
RoomRuntimeCluster::RoomRuntimeCluster(std::string instanceId, RedisEndpoint endpoint, std::string channelPrefix)
    : instanceId_(trimSpace(instanceId)),
      endpoint_(std::move(endpoint)),
      prefix_(firstNonEmptyValue({channelPrefix, "zenk:room"})),
      commands_(endpoint_, kRedisTimeout) {}

// Destroying a std::thread that is still joinable terminates the process, so the reader has to be
// joined first.
RoomRuntimeCluster::~RoomRuntimeCluster() { stop(); }

void RoomRuntimeCluster::setOnQueued(std::function<void()> onQueued) { onQueued_ = std::move(onQueued); }

int64_t RoomRuntimeCluster::subscriptions() const {
  MutexLock lock(mu_);
  return subscriptions_;
}

Result<RedisContextPtr> RoomRuntimeCluster::subscribe() {
  REREV_ASSIGN_OR_RETURN(auto c, connectRedis(endpoint_, kRedisTimeout));
  REREV_ASSIGN_OR_RETURN(auto r, redisCall(c.get(), {"SUBSCRIBE", channel()}, kRedisTimeout));
  // Redis confirms with three elements: the word "subscribe", the channel and the subscription
  // count.
  if (r.type != RedisReply::Type::kArray || r.elements.size() != 3 || r.elements[0].str != "subscribe") {
    return fail("redis: unexpected answer to SUBSCRIBE");
  }
  return c;
}

Status RoomRuntimeCluster::start() {
  MutexLock lock(mu_);
  if (started_) return {};
  // Subscribing before started_ is set lets a failed start be tried again. mu_ stays held
  // meanwhile, so other users of the queue wait for the connect.
  REREV_ASSIGN_OR_RETURN(auto ctx, subscribe());
  started_ = true;
  ++subscriptions_;
  reader_ = std::thread([this, c = std::move(ctx)]() mutable { readLoop(std::move(c)); });
  return {};
}

void RoomRuntimeCluster::readLoop(RedisContextPtr ctx) {
  auto backoff = std::chrono::milliseconds(100);
  for (;;) {
    if (!ctx) {
      // Runs without mu_, so stop can set its flag during a slow connect; the flag is checked as
      // soon as this returns.
      auto again = subscribe();
      MutexLock lock(mu_);
      if (stopping_) return;
      if (!again) {
        // The deadline is fixed before the loop, so a spurious wake-up does not lengthen the wait.
        // Failed tries wait 100, 200, 400, 800, 1600 and then 2000 ms each time, until a success
        // resets it.
        const auto until = std::chrono::steady_clock::now() + backoff;
        while (!stopping_ && cv_.waitUntil(mu_, until) == std::cv_status::no_timeout) {
        }
        if (stopping_) return;
        backoff = std::min(backoff * 2, std::chrono::milliseconds(2000));
        continue;
      }
      ctx = std::move(*again);
      backoff = std::chrono::milliseconds(100);
      ++subscriptions_;
      lock.unlock();
      log::info("room backplane subscriber resubscribed", {{"channel", channel()}});
    }
    {
      // Checking stopping_ and setting live_ under one lock leaves stop no gap: either the reader
      // sees the flag here, or stop finds the context and shuts its socket.
      MutexLock lock(mu_);
      if (stopping_) return;
      live_ = ctx.get();
    }
    auto reply = redisNextReply(ctx.get());
    {
      MutexLock lock(mu_);
      // Cleared before ctx can be reset below, so stop never touches a freed context.
      live_ = nullptr;
      if (stopping_) return;
    }
    if (!reply) {
      // An error reply from the server leaves the context usable, and reading goes on with the
      // same subscription.
      if (redisContextDead(ctx.get())) {
        log::warn("room backplane subscriber lost its connection; resubscribing", {{"err", reply.error().text()}});
        ctx.reset();
      }
      continue;
    }
    const auto& e = reply->elements;
    // A published message arrives as "message", the channel and the text, so the JSON is element
    // 2.
    if (reply->type != RedisReply::Type::kArray || e.size() != 3 || e[0].str != "message") continue;
    RoomClusterDispatchEvent event;
    if (!json::decodeInto(e[2].str, event)) continue;
    // The payload is an object or nothing; a message whose payload is some other value
    // does not decode as a dispatch.
    if (!event.payload.is_null() && !event.payload.is_object()) continue;
    // Redis also delivers a daemon's own messages back to its subscriber; these are dropped here.
    if (trimSpace(event.originInstanceId) == instanceId_ || isBlank(event.roomKey)) continue;
    queue(std::move(event));
  }
}

void RoomRuntimeCluster::queue(RoomClusterDispatchEvent event) {
  std::string dropped;
  {
    MutexLock lock(mu_);
    // At 10000 waiting dispatches the oldest makes room for the new one, so the size never passes
    // the limit.
    if (pending_.size() >= kMaxPendingDispatches) {
      dropped = pending_.front().roomKey;
      pending_.pop_front();
    }
    pending_.push_back(BackplaneDispatchEvent{event.roomKey, event.excludeClientId, std::move(event.payload)});
  }
  // An empty string can stand for "nothing dropped" because readLoop lets no blank room key
  // through.
  if (!dropped.empty()) {
    log::warn("room backplane queue is full; dropped the oldest dispatch",
              {{"roomKey", dropped}, {"limit", static_cast<int64_t>(kMaxPendingDispatches)}});
  }
  // Called with mu_ released, so the callback may itself drain the queue.
  if (onQueued_) onQueued_();
}

void RoomRuntimeCluster::stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    // The reader blocks without a time-out, so only shutting its socket makes the read return.
    if (live_ != nullptr) shutdownRedisSocket(live_);
    pending_.clear();
  }
  cv_.notifyAll();
  // Joined without mu_, which the reader needs in order to see the flag and leave.
  if (reader_.joinable()) reader_.join();
  commands_.close();
}

Status RoomRuntimeCluster::publishDispatch(const std::string& roomKey, const std::string& excludeClientId,
                                           const json::Value& payload) {
  if (isBlank(roomKey)) return {};
  // An empty object, like a value that is no object, is sent as null.
  RoomClusterDispatchEvent event{instanceId_, roomKey, excludeClientId,
                                 payload.is_object() && !payload.empty() ? payload : json::Value()};
  REREV_ASSIGN_OR_RETURN(auto text, json::toRaw(event));
  return asStatus(commands_.command({"PUBLISH", channel(), text.text}));
}

Status RoomRuntimeCluster::upsertRoomCount(const std::string& roomKey, int64_t count) {
  if (isBlank(roomKey)) return {};
  const std::string key = prefix_ + ":presence:" + roomKey;
  if (count > 0) return asStatus(commands_.command({"HSET", key, instanceId_, std::to_string(count)}));
  // A count of zero or less removes this daemon's field; Redis drops the hash itself with its last
  // field.
  return asStatus(commands_.command({"HDEL", key, instanceId_}));
}

Status RoomRuntimeCluster::refreshOwnerLease(const std::string& roomKey) {
  if (isBlank(roomKey) || instanceId_.empty()) return {};
  const std::string key = prefix_ + ":owner:" + roomKey;
  const std::string ttl = std::to_string(kOwnerLeaseSeconds);
  // With NX, Redis answers nil when the key already exists, whoever holds it.
  REREV_ASSIGN_OR_RETURN(auto set, commands_.command({"SET", key, instanceId_, "NX", "EX", ttl}));
  if (!set.isNil()) return {};  // the lease was free and is now ours
  // The script's 0, meaning another daemon holds the lease, is also returned as success: the
  // status tells whether Redis answered, not who owns the room.
  return asStatus(commands_.command({"EVAL", kRefreshLeaseScript, "1", key, instanceId_, ttl}));
}

Status RoomRuntimeCluster::releaseOwnerLease(const std::string& roomKey) {
  if (isBlank(roomKey) || instanceId_.empty()) return {};
  const std::string key = prefix_ + ":owner:" + roomKey;
  return asStatus(commands_.command({"EVAL", kReleaseLeaseScript, "1", key, instanceId_}));
}

std::vector<roomview::RoomRuntimeRepoRoomInfo> RoomRuntimeCluster::listRepoRooms(const std::string& authorTag,
                                                                       const std::string& repoName) {
  const std::string author = trimSpace(authorTag);
  const std::string repo = trimSpace(repoName);
  if (author.empty() || repo.empty()) return {};
  const std::string presence = prefix_ + ":presence:";
  // Names go into MATCH escaped, and every key must carry the literal prefix too, so
  // that no other repository's rooms can match.
  const std::string literal = presence + author + ":" + repo + ":";
  // A repository named "a*b" becomes "a\*b" here, so only the final star is a wildcard.
  const std::string pattern = escapeGlob(presence) + escapeGlob(author) + ":" + escapeGlob(repo) + ":*";
  // One 1500 ms budget covers the whole scan, and each command gets only what is left of it.
  const auto deadline = Clock::now() + kRedisTimeout;
  auto remaining = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  };
  std::map<std::string, int64_t> totals;
  std::string cursor = "0";
  do {
    // Running out of time, or a failed page, gives an empty list rather than a partial one.
    if (remaining().count() <= 0) return {};
    auto page = commands_.command({"SCAN", cursor, "MATCH", pattern, "COUNT", "100"}, remaining());
    if (!page || page->type != RedisReply::Type::kArray || page->elements.size() != 2) return {};
    cursor = page->elements[0].str;
    for (const RedisReply& k : page->elements[1].elements) {
      if (!hasPrefix(k.str, literal)) continue;
      if (remaining().count() <= 0) return {};
      auto hash = commands_.command({"HGETALL", k.str}, remaining());
      if (!hash || hash->type != RedisReply::Type::kArray) continue;
      int64_t total = 0;
      // HGETALL answers field, value, field, value, so counts sit at odd indexes: "d1", "2", "d2",
      // "3" adds up to 5.
      for (size_t i = 1; i < hash->elements.size(); i += 2) total = saturatingAdd(total, safeAtoi(hash->elements[i].str));
      const std::string roomKey = k.str.substr(presence.size());
      if (total > 0) {
        // SCAN may return a key more than once, so the newest total replaces the earlier one
        // instead of being added, and a zero removes it.
        totals[roomKey] = total;
      } else {
        totals.erase(roomKey);
      }
    }
  } while (cursor != "0");
  std::vector<roomview::RoomRuntimeRepoRoomInfo> out;
  out.reserve(totals.size());
  for (const auto& [key, count] : totals) out.push_back(roomview::RoomRuntimeRepoRoomInfo{key, count});
  return out;
}

std::vector<BackplaneDispatchEvent> RoomRuntimeCluster::drainDispatches() {
  MutexLock lock(mu_);
  // Moves the events out in arrival order and empties the queue under the same lock, so each is
  // handed out once.
  std::vector<BackplaneDispatchEvent> out(std::make_move_iterator(pending_.begin()),
                                          std::make_move_iterator(pending_.end()));
  pending_.clear();
  return out;
}

bool RoomRuntimeCluster::hasPendingDispatches() {
  MutexLock lock(mu_);
  return !pending_.empty();
}

BackplaneFactory redisBackplaneFactory() {
  return [](const std::string& instanceId, const std::string& redisUrl,
            const std::string& channelPrefix) -> Result<std::shared_ptr<RoomBackplane>> {
    const std::string url = trimSpace(redisUrl);
    // A blank URL is a success holding a null pointer, which callers must tell apart from an
    // error.
    if (url.empty()) return std::shared_ptr<RoomBackplane>();
    REREV_ASSIGN_OR_RETURN(auto ep, parseRedisUrl(url));
    return std::make_shared<RoomRuntimeCluster>(instanceId, std::move(ep), channelPrefix);
  };
}

}  // namespace rerev::rooms
