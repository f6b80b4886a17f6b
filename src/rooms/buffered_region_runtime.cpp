/*
 * Buffers region updates between the region engine and whoever persists them. An enqueued update
 * goes through the engine first, then is either held until its deadline or handed straight to the
 * caller. Flushes move held updates out and count them per key as handed out; the taker must later
 * settle, restore or release each one, or its key's entry stays. One mutex guards the held
 * updates, their deadlines and the write counts, which have to change together.
 */
#include "rooms/buffered_region_runtime.h"

#include <algorithm>

#include "common/clock.h"
#include "common/text.h"

namespace rerev::rooms {

// The separator keeps neighbouring parts apart: without it, room "ab" with client "c" and room "a"
// with client "bc" would share a key.
std::string bufferedRegionKey(const std::string& roomKey, const std::string& clientId, const std::string& filePath) {
  std::string key = trimSpace(roomKey);
  key.push_back('\x1f');
  key += trimSpace(clientId);
  key.push_back('\x1f');
  key += trimSpace(filePath);
  return key;
}

BufferedRegionRuntime::BufferedRegionRuntime(MillisClock clock) : clock_(std::move(clock)) {}

// With the earliest deadline at 1050, a time of 1020 gives 30 and a time of 1100 gives 0, so
// overdue work asks for an immediate wake-up. The -1 is kept for an empty buffer.
int64_t BufferedRegionRuntime::nextWakeDelayMsLocked(int64_t now) const {
  if (deadlines_.empty()) return -1;
  const int64_t delay = saturatingSub(*deadlines_.begin(), now);
  return delay > 0 ? delay : 0;
}

void BufferedRegionRuntime::putLocked(const std::string& key, BufferedRegionUpdate u) {
  // Read before the update is moved into the map below.
  deadlines_.insert(u.deadlineMs);
  auto [it, inserted] = pending_.try_emplace(key, std::move(u));
  if (!inserted) {
    // Erases through an iterator so that one entry goes; erasing by value would also remove equal
    // deadlines that belong to other keys.
    deadlines_.erase(deadlines_.find(it->second.deadlineMs));
    it->second = std::move(u);  // not moved from: try_emplace left it alone
  }
}

std::map<std::string, BufferedRegionUpdate>::iterator BufferedRegionRuntime::eraseLocked(
    std::map<std::string, BufferedRegionUpdate>::iterator it) {
  // The deadline has to be read from the entry before the map frees it.
  deadlines_.erase(deadlines_.find(it->second.deadlineMs));
  return pending_.erase(it);
}

void BufferedRegionRuntime::eraseKeyLocked(const std::string& key) {
  if (auto it = pending_.find(key); it != pending_.end()) eraseLocked(it);
}

// Must run in the same locked section that takes the updates out, so that no other thread sees an
// update that is neither held nor counted.
void BufferedRegionRuntime::handOutLocked(const std::vector<BufferedRegionUpdate>& updates) {
  for (const auto& u : updates) {
    ++writes_[bufferedRegionKey(u.request.roomKey, u.request.clientId, u.request.filePath)].handedOut;
  }
}

// Say updates 3 and 5 of a key are both out. Settling 5 as written sets newestWritten to 5 and
// leaves one out, so 3 is superseded; settling 3 brings the count to zero and removes the entry.
void BufferedRegionRuntime::settleLocked(const std::string& key, const BufferedRegionUpdate& u, bool written) {
  auto it = u.sequence == 0 ? writes_.end() : writes_.find(key);
  if (it == writes_.end()) return;  // not an update this buffer handed out
  // The maximum is taken because an older update may be settled after a newer one.
  if (written) it->second.newestWritten = std::max(it->second.newestWritten, u.sequence);
  if (--it->second.handedOut == 0) writes_.erase(it);
}

template <class Pred>
std::vector<BufferedRegionUpdate> BufferedRegionRuntime::takeLocked(Pred pred) {
  std::vector<BufferedRegionUpdate> out;
  for (auto it = pending_.begin(); it != pending_.end();) {  // a std::map: ascending by key
    if (pred(it->second)) {
      // The move copies the integer deadline and leaves it readable, which eraseLocked relies on.
      out.push_back(std::move(it->second));
      it = eraseLocked(it);
    } else {
      ++it;
    }
  }
  return out;
}

Result<EnqueueOutcome> BufferedRegionRuntime::enqueue(RegionEngine& engine, bool ackRequired,
                                                      const RegionUpdateRequest& req, std::string databaseUrl) {
  const int64_t now = req.nowMs > 0 ? req.nowMs : clock_();
  auto applied = engine.applyRegionUpdate(req);  // before, and outside of, the buffer's lock
  // An engine failure returns before the buffer is touched, so an update already held for the key
  // stays.
  if (!applied) return std::unexpected(applied.error());
  EnqueueOutcome out;
  // A duplicate neither replaces the held update nor postpones its deadline.
  if (applied->duplicate) {
    MutexLock lock(mu_);
    out.duplicate = true;
    out.nextWakeDelayMs = nextWakeDelayMsLocked(now);
    return out;
  }
  BufferedRegionUpdate u;
  u.request.roomKey = req.roomKey;
  u.request.clientId = req.clientId;
  u.request.filePath = req.filePath;
  u.request.ranges = req.ranges;
  u.request.content = req.content;
  u.request.symbol = trimSpace(req.symbol);
  u.request.taskId = trimSpace(req.taskId);
  u.request.baselineCommit = trimSpace(req.baselineCommit);
  u.request.regionUpdateId = trimSpace(req.regionUpdateId);
  u.request.rangesWithTypes = applied->normalizedRangesWithTypes;
  u.request.authorship = cloneAuthorship(req.authorship);
  u.request.regionTTLSeconds = req.regionTTLSeconds;
  u.request.nowMs = now;
  u.normalizedRangesWithTypes = applied->normalizedRangesWithTypes;
  u.broadcastPayload = std::move(applied->broadcastPayload);
  // Counted from this update's own time, so every replacement restarts the wait: one at 1000 is
  // due at 1050, and a newer one at 1030 moves that to 1080.
  u.deadlineMs = saturatingAdd(now, kRegionDebounceMs);
  u.databaseUrl = std::move(databaseUrl);

  MutexLock lock(mu_);
  // Incremented before use, so real sequences start at 1 and 0 can mark an update that did not
  // come from this buffer.
  u.sequence = ++lastSequence_;
  const std::string key = bufferedRegionKey(req.roomKey, req.clientId, req.filePath);
  if (ackRequired) {
    // The held update is older than the one being returned; left in place, it could be flushed
    // later and written over the newer one.
    eraseKeyLocked(key);
    out.persistNow.push_back(std::move(u));
    handOutLocked(out.persistNow);
  } else {
    putLocked(key, std::move(u));
  }
  out.warningTransitions = std::move(applied->warningTransitions);
  out.nextWakeDelayMs = nextWakeDelayMsLocked(now);
  return out;
}

FlushOutcome BufferedRegionRuntime::flushDue(int64_t nowMs) {
  MutexLock lock(mu_);
  FlushOutcome out;
  // The deadline itself counts as due, matching the delay of 0 reported at that moment.
  out.updates = takeLocked([&](const BufferedRegionUpdate& u) { return u.deadlineMs <= nowMs; });
  handOutLocked(out.updates);
  out.nextWakeDelayMs = nextWakeDelayMsLocked(nowMs);
  return out;
}

FlushOutcome BufferedRegionRuntime::flushAll() {
  MutexLock lock(mu_);
  FlushOutcome out;
  // Nothing stays held, so the outcome keeps its default delay of -1.
  out.updates = takeLocked([](const BufferedRegionUpdate&) { return true; });
  handOutLocked(out.updates);
  return out;
}

FlushOutcome BufferedRegionRuntime::flushClient(const std::string& roomKey, const std::string& clientId,
                                                int64_t nowMs) {
  const std::string client = trimSpace(clientId);
  const std::string room = trimSpace(roomKey);
  // Tested before trimming: a room key of blanks selects updates whose room trims to empty, not
  // every room.
  const bool anyRoom = roomKey.empty();
  MutexLock lock(mu_);
  FlushOutcome out;
  out.updates = takeLocked([&](const BufferedRegionUpdate& u) {
    return trimSpace(u.request.clientId) == client && (anyRoom || trimSpace(u.request.roomKey) == room);
  });
  handOutLocked(out.updates);
  out.nextWakeDelayMs = nextWakeDelayMsLocked(nowMs);
  return out;
}

FlushOutcome BufferedRegionRuntime::flushFile(const std::string& roomKey, const std::string& clientId,
                                              const std::string& filePath, int64_t nowMs) {
  MutexLock lock(mu_);
  FlushOutcome out;
  auto it = pending_.find(bufferedRegionKey(roomKey, clientId, filePath));
  if (it != pending_.end()) {
    out.updates.push_back(std::move(it->second));
    eraseLocked(it);
    handOutLocked(out.updates);
  }
  out.nextWakeDelayMs = nextWakeDelayMsLocked(nowMs);
  return out;
}

// Discards a held update without counting it as handed out. An update already taken out for this
// file is not affected and can still be written.
int64_t BufferedRegionRuntime::dropFile(const std::string& roomKey, const std::string& clientId,
                                        const std::string& filePath, int64_t nowMs) {
  MutexLock lock(mu_);
  eraseKeyLocked(bufferedRegionKey(roomKey, clientId, filePath));
  return nextWakeDelayMsLocked(nowMs);
}

int64_t BufferedRegionRuntime::dropClient(const std::string& roomKey, const std::string& clientId, int64_t nowMs) {
  const std::string client = trimSpace(clientId);
  const std::string room = trimSpace(roomKey);
  const bool anyRoom = roomKey.empty();
  MutexLock lock(mu_);
  // The taken updates are thrown away here, so there is nothing for anyone to settle.
  takeLocked([&](const BufferedRegionUpdate& u) {
    return trimSpace(u.request.clientId) == client && (anyRoom || trimSpace(u.request.roomKey) == room);
  });
  return nextWakeDelayMsLocked(nowMs);
}

int64_t BufferedRegionRuntime::nextWakeDelayMs(int64_t nowMs) {
  MutexLock lock(mu_);
  return nextWakeDelayMsLocked(nowMs);
}

void BufferedRegionRuntime::restore(std::vector<BufferedRegionUpdate> updates) {
  MutexLock lock(mu_);
  for (auto& u : updates) {
    // Copied first, since the update may be moved into the map before its deadline is recorded.
    const int64_t deadline = u.deadlineMs;
    std::string key = bufferedRegionKey(u.request.roomKey, u.request.clientId, u.request.filePath);
    auto w = writes_.find(key);
    // Worked out before settling, which may remove the entry that w points to.
    const bool stale = w != writes_.end() && w->second.newestWritten > u.sequence;
    settleLocked(key, u, false);
    // An update already held for the key wins, and the deadline is added only if the insertion
    // took place, which keeps the two containers in step.
    if (!stale && pending_.try_emplace(std::move(key), std::move(u)).second) deadlines_.insert(deadline);
  }
}

bool BufferedRegionRuntime::superseded(const BufferedRegionUpdate& u) {
  if (u.sequence == 0) return false;  // not an update this buffer handed out
  MutexLock lock(mu_);
  auto w = writes_.find(bufferedRegionKey(u.request.roomKey, u.request.clientId, u.request.filePath));
  // A missing entry means no write order is being tracked for the key, so the answer is false.
  return w != writes_.end() && w->second.newestWritten > u.sequence;
}

void BufferedRegionRuntime::settle(const BufferedRegionUpdate& u, bool written) {
  MutexLock lock(mu_);
  settleLocked(bufferedRegionKey(u.request.roomKey, u.request.clientId, u.request.filePath), u, written);
}

void BufferedRegionRuntime::release(const std::vector<BufferedRegionUpdate>& updates) {
  MutexLock lock(mu_);
  for (const auto& u : updates) {
    // Settled as unwritten, so newestWritten stays as it is and older updates of the key are not
    // superseded by these.
    settleLocked(bufferedRegionKey(u.request.roomKey, u.request.clientId, u.request.filePath), u, false);
  }
}

// Counts held updates alone; those handed out and not yet settled are not included.
size_t BufferedRegionRuntime::pendingCount() {
  MutexLock lock(mu_);
  return pending_.size();
}

}  // namespace rerev::rooms
