#pragma once
// The region engine: every client's claimed lines per room and file, with the overlap
// and symbol warnings between pairs of clients. One lock guards all of it; the room
// runtime's room-removed callback calls removeRoom while holding its own lock, so
// nothing here takes the runtime's lock.
//
// Overlaps are computed on merged line intervals, never line by line, so their cost
// grows with the number of ranges and not with their length; a range longer than
// kMaxRegionRangeLines is refused before anything changes.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "rooms/region_records.h"

namespace rerev::rooms {

inline constexpr int64_t kMaxRegionRangeLines = 1'000'000;
inline constexpr size_t kMaxProcessedUpdateIds = 1000;

// Sorted, disjoint, inclusive line intervals (adjacent ones merged).
using LineIntervals = std::vector<std::pair<int64_t, int64_t>>;

// "insertion", "deletion" or "edit" from a kind word (trimmed, any case).
std::string normalizeChangeKind(std::string_view kind);
// The SHA-1 of `text` in lowercase hex, cut to `n` digits when 0 < n < 40.
std::string shortHash(std::string_view text, int n);
// Fills the marker metadata of typed ranges (kinds, baseline lines, anchors, marker
// ids, revisions, order keys, context hashes); a new list in input order.
std::vector<mapping::RangeWithChangeType> normalizeRangesWithMarkerMetadata(const std::string& filePath,
                                                                   const std::string& clientId,
                                                                   const std::vector<mapping::RangeWithChangeType>& ranges,
                                                                   int64_t nowMs,
                                                                   const std::vector<RangeContent>& content);
// A copy sorted by anchor before, anchor after, order key and marker id.
std::vector<mapping::RangeWithChangeType> sortRangeWithTypes(std::vector<mapping::RangeWithChangeType> ranges);
// The broadcast record of an update with its normalised typed ranges (already sorted);
// none when the update lacks its keys or ranges.
std::optional<RegionBroadcastPayload> buildRegionBroadcastPayload(const std::vector<mapping::RangeWithChangeType>& typed,
                                                                  const RegionUpdateRequest& req);
// The lines both sides claim, pairs of two insertions excepted, as intervals.
LineIntervals detectBaselineOverlapIntervals(const std::vector<mapping::RangeWithChangeType>& a,
                                             const std::vector<mapping::RangeWithChangeType>& b);
// An error when a range spans more than kMaxRegionRangeLines lines.
Status checkRegionRangeLengths(const std::vector<LineRange>& ranges,
                               const std::vector<mapping::RangeWithChangeType>& normalizedTyped);
void sortWarningTransitions(std::vector<RegionWarningTransition>& transitions);

class RegionEngine {
 public:
  explicit RegionEngine(MillisClock clock = systemMillisClock());
  RegionEngine(const RegionEngine&) = delete;
  RegionEngine& operator=(const RegionEngine&) = delete;

  Result<RegionUpdateResult> applyRegionUpdate(const RegionUpdateRequest& req) EXCLUDES(mu_);
  std::vector<RegionWarningTransition> clearRegion(const std::string& roomKey, const std::string& clientId,
                                                   const std::string& filePath, int64_t nowMs) EXCLUDES(mu_);
  void replaceClientSnapshot(const std::string& roomKey, const std::string& clientId,
                             const std::vector<RegionSnapshotFile>& files, int64_t regionTTLSeconds, int64_t nowMs)
      EXCLUDES(mu_);
  void removeRoom(const std::string& roomKey) EXCLUDES(mu_);
  std::vector<RegionWarningTransition> resolveWarningsForFile(const std::string& roomKey, const std::string& filePath,
                                                              const std::string& clientId, int64_t nowMs) EXCLUDES(mu_);
  std::vector<RegionWarningTransition> resolveWarningsForClient(const std::string& roomKey, const std::string& filePath,
                                                                const std::string& clientId, int64_t nowMs)
      EXCLUDES(mu_);

  int64_t normalizeNowMs(int64_t nowMs) const { return nowMs > 0 ? nowMs : clock_(); }

 private:
  struct RegionState {
    std::string filePath;
    std::vector<LineRange> ranges;
    std::vector<mapping::RangeWithChangeType> rangesWithTypes;
    std::vector<RangeContent> content;
    int64_t updatedAtMs = 0;
    // The typed baseline lines as intervals: all of them, and those of ranges that are
    // not insertions (two insertions never overlap each other).
    LineIntervals allLines;
    LineIntervals nonInsertionLines;
  };
  struct OverlapWarning {
    std::string roomKey, filePath, clientA, clientB, conflictKey;
    LineIntervals lines;
  };
  struct SymbolWarning {
    std::string filePath, clientA, clientB, symbol, conflictKey;
  };
  // A room's active symbol warnings by conflict key, with the keys of the warnings that
  // name each client on each file: an update of one client's symbol looks at the
  // warnings naming it there, not at every pair of the room (200 members naming one
  // symbol on five files hold some 100,000).
  class SymbolWarnings {
   public:
    using Map = std::map<std::string, SymbolWarning>;
    const Map& all() const { return byKey_; }
    const SymbolWarning* find(const std::string& key) const;
    // Inserts or replaces the warning of `w.conflictKey`.
    void put(SymbolWarning w);
    void erase(const std::string& key);
    // The keys of the warnings on `filePath` that name `clientId`; empty when none.
    std::vector<std::string> naming(const std::string& filePath, const std::string& clientId) const;

   private:
    void unindex(const SymbolWarning& w);
    Map byKey_;
    std::map<std::pair<std::string, std::string>, std::set<std::string>> byFileClient_;
  };
  struct RoomState {
    std::map<std::string, std::map<std::string, RegionState>> clientRegions;
    std::map<std::string, std::map<std::string, std::string>> clientSymbols;
    std::unordered_map<std::string, std::unordered_set<std::string>> processedUpdateIds;
    std::map<std::string, OverlapWarning> activeOverlap;
    SymbolWarnings activeSymbolWarning;
  };

  static RegionState makeRegionState(const std::string& filePath, const std::vector<LineRange>& ranges,
                                     std::vector<mapping::RangeWithChangeType> typed, const std::vector<RangeContent>& content,
                                     int64_t updatedAtMs);
  static const RegionState* regionOf(const RoomState& room, const std::string& clientId, const std::string& filePath);
  static bool regionStateIsActive(const RegionState* region, int64_t ttlSeconds, int64_t now);
  static LineIntervals overlapOf(const RegionState& a, const RegionState& b);
  std::vector<RegionWarningTransition> applySymbolState(RoomState& room, const std::string& roomKey,
                                                        const std::string& clientId, const std::string& filePath,
                                                        const std::string& symbol) REQUIRES(mu_);
  std::vector<RegionWarningTransition> applyOverlapState(RoomState& room, const std::string& roomKey,
                                                         const std::string& clientId, const std::string& filePath,
                                                         int64_t ttlSeconds, int64_t now) REQUIRES(mu_);
  std::vector<RegionWarningTransition> resolveWarningsForFileLocked(const std::string& roomKey,
                                                                    const std::string& filePath) REQUIRES(mu_);
  // Drops the symbol warnings on `filePath` (those naming `namingClient`, when given)
  // whose two clients no longer both name the warned symbol there.
  static void pruneInactiveSymbolWarnings(RoomState& room, const std::string& filePath,
                                          const std::string* namingClient = nullptr);
  static void pruneSnapshotWarningState(RoomState& room, const std::string& clientId, int64_t ttlSeconds,
                                        int64_t now);

  const MillisClock clock_;
  Mutex mu_;
  std::unordered_map<std::string, RoomState> rooms_ GUARDED_BY(mu_);
};

}  // namespace rerev::rooms
