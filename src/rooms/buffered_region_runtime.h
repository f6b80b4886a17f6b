#pragma once
// The debounce buffer of region updates: each update is applied to the region engine at
// once (duplicates and warnings are known immediately) and then held for 50 ms under its
// room, client and file; a newer update for the same key replaces the held one. Updates
// are taken out under the buffer's lock, so whichever caller takes one out owns it.
// The engine's lock and the buffer's are never held together.
#include <cstdint>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "rooms/region_engine.h"
#include "rooms/region_records.h"

namespace rerev::rooms {

inline constexpr int64_t kRegionDebounceMs = 50;

struct BufferedRegionUpdate {
  RegionUpdateRequest request;  // symbol, taskId, baselineCommit, regionUpdateId trimmed; nowMs set
  std::vector<mapping::RangeWithChangeType> normalizedRangesWithTypes;
  std::optional<RegionBroadcastPayload> broadcastPayload;
  int64_t deadlineMs = 0;
  // Its place in the order updates were enqueued, by which the writes of one key are ordered.
  uint64_t sequence = 0;
  // The collaboration database the enqueueing call named (or the daemon's default): the
  // one it is written to, whichever call or cycle takes it out. Empty when there was
  // none, and then the flush's own database is used.
  std::string databaseUrl;
};

struct EnqueueOutcome {
  bool duplicate = false;
  std::vector<RegionWarningTransition> warningTransitions;
  std::vector<BufferedRegionUpdate> persistNow;  // the update itself when acknowledged
  int64_t nextWakeDelayMs = -1;
};

// Taken-out updates with the delay until the next held one falls due (-1: none held).
struct FlushOutcome {
  std::vector<BufferedRegionUpdate> updates;
  int64_t nextWakeDelayMs = -1;
};

// Room key, client id and file path, each trimmed, joined by 0x1F.
std::string bufferedRegionKey(const std::string& roomKey, const std::string& clientId, const std::string& filePath);

class BufferedRegionRuntime {
 public:
  explicit BufferedRegionRuntime(MillisClock clock = systemMillisClock());
  BufferedRegionRuntime(const BufferedRegionRuntime&) = delete;
  BufferedRegionRuntime& operator=(const BufferedRegionRuntime&) = delete;

  // `databaseUrl`: where the update is to be written (BufferedRegionUpdate::databaseUrl).
  Result<EnqueueOutcome> enqueue(RegionEngine& engine, bool ackRequired, const RegionUpdateRequest& req,
                                 std::string databaseUrl) EXCLUDES(mu_);
  FlushOutcome flushDue(int64_t nowMs) EXCLUDES(mu_);
  // Every held update, due or not.
  FlushOutcome flushAll() EXCLUDES(mu_);
  // The client's updates (trimmed ids compared); an empty room key selects every room.
  FlushOutcome flushClient(const std::string& roomKey, const std::string& clientId, int64_t nowMs) EXCLUDES(mu_);
  // Only the update held for this room, client and file; the others stay as they are.
  FlushOutcome flushFile(const std::string& roomKey, const std::string& clientId, const std::string& filePath,
                         int64_t nowMs) EXCLUDES(mu_);
  int64_t dropFile(const std::string& roomKey, const std::string& clientId, const std::string& filePath, int64_t nowMs)
      EXCLUDES(mu_);
  int64_t dropClient(const std::string& roomKey, const std::string& clientId, int64_t nowMs) EXCLUDES(mu_);
  int64_t nextWakeDelayMs(int64_t nowMs) EXCLUDES(mu_);
  // Puts back updates whose persistence failed, each unless a newer one for its key
  // arrived meanwhile or was written; they keep their deadlines, so they are due again
  // at once.
  void restore(std::vector<BufferedRegionUpdate> updates) EXCLUDES(mu_);

  // The write order of taken-out updates. Two threads take updates out and write them
  // (a call and the poll cycle), so an update taken out by one can reach the writes after
  // a newer update of its key that the other took out later. The writer asks, under the
  // lock that orders its writes, whether its update is superseded (a newer update of the
  // key was written) and then skips it, and settles every update it was handed: written
  // or not. Updates no one will write go back with restore() or are let go with release().
  bool superseded(const BufferedRegionUpdate& u) EXCLUDES(mu_);
  void settle(const BufferedRegionUpdate& u, bool written) EXCLUDES(mu_);
  void release(const std::vector<BufferedRegionUpdate>& updates) EXCLUDES(mu_);

  size_t pendingCount() EXCLUDES(mu_);

 private:
  int64_t nextWakeDelayMsLocked(int64_t now) const REQUIRES(mu_);
  template <class Pred>
  std::vector<BufferedRegionUpdate> takeLocked(Pred pred) REQUIRES(mu_);
  // pending_ is changed only through these, which keep deadlines_ in step.
  void putLocked(const std::string& key, BufferedRegionUpdate u) REQUIRES(mu_);
  std::map<std::string, BufferedRegionUpdate>::iterator eraseLocked(
      std::map<std::string, BufferedRegionUpdate>::iterator it) REQUIRES(mu_);
  void eraseKeyLocked(const std::string& key) REQUIRES(mu_);
  // Counts updates handed to a writer, until they are settled.
  void handOutLocked(const std::vector<BufferedRegionUpdate>& updates) REQUIRES(mu_);
  void settleLocked(const std::string& key, const BufferedRegionUpdate& u, bool written) REQUIRES(mu_);

  const MillisClock clock_;
  Mutex mu_;
  std::map<std::string, BufferedRegionUpdate> pending_ GUARDED_BY(mu_);
  // The deadline of every held update, so the next wake-up is known without a scan.
  std::multiset<int64_t> deadlines_ GUARDED_BY(mu_);
  uint64_t lastSequence_ GUARDED_BY(mu_) = 0;
  // Keys with updates handed out and not settled: the newest sequence written for the
  // key meanwhile, which supersedes older ones. An entry goes when its last update is
  // settled, as no older update of the key is then left to write.
  struct KeyWrites {
    uint64_t newestWritten = 0;
    size_t handedOut = 0;
  };
  std::map<std::string, KeyWrites> writes_ GUARDED_BY(mu_);
};

}  // namespace rerev::rooms
