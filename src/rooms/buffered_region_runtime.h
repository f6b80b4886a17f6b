#pragma once
// The debounce buffer of region updates: each update is applied to the region engine at
// once (duplicates and warnings are known immediately) and then held for 50 ms under its
// room, client and file; a newer update for the same key replaces the held one. Updates
// are taken out under the buffer's lock, so whichever caller takes one out owns it.
// The engine's lock and the buffer's are never held together.
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "rooms/region_engine.h"
#include "rooms/region_records.h"

namespace rerev::rooms {

inline constexpr int64_t kRegionDebounceMs = 50;

struct BufferedRegionUpdate {
  RegionUpdateRequest request;  // symbol, taskId, baselineCommit, regionUpdateId trimmed; nowMs set
  std::vector<mapping::RangeWithChangeType> normalizedRangesWithTypes;
  std::optional<RegionBroadcastPayload> broadcastPayload;
  int64_t deadlineMs = 0;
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

  Result<EnqueueOutcome> enqueue(RegionEngine& engine, bool ackRequired, const RegionUpdateRequest& req);
  FlushOutcome flushDue(int64_t nowMs);
  // The client's updates (trimmed ids compared); an empty room key selects every room.
  FlushOutcome flushClient(const std::string& roomKey, const std::string& clientId, int64_t nowMs);
  // Only the update held for this room, client and file; the others stay as they are.
  FlushOutcome flushFile(const std::string& roomKey, const std::string& clientId, const std::string& filePath,
                         int64_t nowMs);
  int64_t dropFile(const std::string& roomKey, const std::string& clientId, const std::string& filePath, int64_t nowMs);
  int64_t dropClient(const std::string& roomKey, const std::string& clientId, int64_t nowMs);
  int64_t nextWakeDelayMs(int64_t nowMs);
  // Puts back updates whose persistence failed, each unless a newer one for its key
  // arrived meanwhile; they keep their deadlines, so they are due again at once.
  void restore(std::vector<BufferedRegionUpdate> updates);

  size_t pendingCount();

 private:
  int64_t nextWakeDelayMsLocked(int64_t now) const;
  template <class Pred>
  std::vector<BufferedRegionUpdate> takeLocked(Pred pred);
  // pending_ is changed only through these, which keep deadlines_ in step.
  void putLocked(const std::string& key, BufferedRegionUpdate u);
  std::map<std::string, BufferedRegionUpdate>::iterator eraseLocked(
      std::map<std::string, BufferedRegionUpdate>::iterator it);
  void eraseKeyLocked(const std::string& key);

  const MillisClock clock_;
  std::mutex mu_;
  std::map<std::string, BufferedRegionUpdate> pending_;
  // The deadline of every held update, so the next wake-up is known without a scan.
  std::multiset<int64_t> deadlines_;
};

}  // namespace rerev::rooms
