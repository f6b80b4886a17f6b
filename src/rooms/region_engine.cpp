// Region updates, clears, snapshots and the marker metadata of typed ranges.
#include "rooms/region_engine.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/digest.h"
#include "common/propagate.h"
#include "common/text.h"

namespace rerev::rooms {

// Null entries are dropped, so the result can be shorter than the input and its positions need not
// match. Each kept object is deep-copied, which lets the copy outlive or differ from the request
// it came from.
std::vector<json::FreeObject> cloneAuthorship(const std::vector<json::FreeObject>& authorship) {
  std::vector<json::FreeObject> out;
  out.reserve(authorship.size());
  for (const auto& a : authorship) {
    if (!a.value.is_null()) out.push_back(json::FreeObject{json::deepCopy(a.value)});
  }
  return out;
}

// Filters nulls as cloneAuthorship does but without the FreeObject wrapper, because
// RegionBroadcastPayload holds plain values.
std::vector<json::Value> authorshipValues(const std::vector<json::FreeObject>& authorship) {
  std::vector<json::Value> out;
  out.reserve(authorship.size());
  for (const auto& a : authorship) {
    if (!a.value.is_null()) out.push_back(json::deepCopy(a.value));
  }
  return out;
}

namespace {

// '|' and a part (numbers in decimal) after the first part of a hashed text: marker ids
// and context hashes are built without a format string since every typed range makes two.
void appendPart(std::string& out, std::string_view text) {
  out.push_back('|');
  out.append(text);
}
void appendPart(std::string& out, int64_t n) {
  // The longest int64_t, "-9223372036854775808", takes 20 characters, so the conversion always
  // fits and the error code needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  appendPart(out, std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
}

}  // namespace

std::string normalizeChangeKind(std::string_view kind) {
  // The kinds a normalised range already carries need no trimming or case folding.
  if (kind == mapping::kChangeEdit || kind == mapping::kChangeInsertion || kind == mapping::kChangeDeletion) return std::string(kind);
  std::string k = toLower(trimSpace(kind));
  if (k == mapping::kChangeDeletion || k == mapping::kChangeInsertion) return k;
  // Every other word, the empty one included, counts as an edit: " Deletion " gives "deletion",
  // while "rename" gives "edit".
  return mapping::kChangeEdit;
}

std::string shortHash(std::string_view text, int n) {
  std::string h = sha1Hex(text);
  // A length of 0 or less, or of 40 and up, leaves the full 40-digit digest.
  if (n > 0 && n < static_cast<int>(h.size())) h.resize(static_cast<size_t>(n));
  return h;
}

// Works on a copy of each range and fills only what is unset, meaning numbers of 0 or less (for
// the order key, exactly 0) and empty strings; the change kind alone is rewritten each time.
// Derived marker ids do not depend on the time, so sending the same ranges again gives the same
// ids, while derived revisions start from nowMs.
std::vector<mapping::RangeWithChangeType> normalizeRangesWithMarkerMetadata(const std::string& filePath,
                                                                   const std::string& clientId,
                                                                   const std::vector<mapping::RangeWithChangeType>& ranges,
                                                                   int64_t nowMs,
                                                                   const std::vector<RangeContent>& content) {
  std::vector<mapping::RangeWithChangeType> out;
  if (ranges.empty()) return out;
  // Content by its lines ("start:end" in the rule; the pair of numbers is the same key).
  std::map<std::pair<int64_t, int64_t>, const std::string*> byLines;
  for (const auto& c : content) {
    // Entries with a negative line are ignored, and of two entries with the same lines the later
    // one wins. The map points into `content` instead of copying the text.
    if (c.start >= 0 && c.end >= 0) byLines[{c.start, c.end}] = &c.content;
  }
  // Stands in for ranges without a content entry, so missing text and empty text hash alike.
  const std::string emptyHash = shortHash("", 16);
  // Revisions of 0 or less count as unset, so the counter has to start at 1 or above.
  int64_t next = nowMs < 1 ? 1 : nowMs;
  std::string key;  // the text hashed into an id, reused across ranges
  out.reserve(ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    mapping::RangeWithChangeType r = ranges[i];
    const std::string kind = normalizeChangeKind(r.changeKind);
    const int64_t bs = r.baselineStart > 0 ? r.baselineStart : (r.start > 0 ? r.start : 1);
    const int64_t be = r.baselineEnd > 0 ? r.baselineEnd : (r.end > 0 ? r.end : bs);
    const int64_t before = r.anchorBaselineBefore > 0 ? r.anchorBaselineBefore : bs;
    // An insertion sits between two neighbouring lines, so its far anchor is the line after its
    // start: for 10-12 the anchors are 10 and 11, whereas an edit of 10-12 gets 10 and 12.
    const int64_t after =
        r.anchorBaselineAfter > 0 ? r.anchorBaselineAfter : (kind == mapping::kChangeInsertion ? saturatingAdd(bs, 1) : be);
    // The lookup uses the resolved baseline lines and needs both to match exactly; an entry for
    // 10-11 is not found for a range 10-12.
    auto text = byLines.find({bs, be});
    const std::string contentHash = text == byLines.end() ? emptyHash : shortHash(*text->second, 16);
    r.changeKind = kind;
    r.baselineStart = bs;
    r.baselineEnd = be;
    r.anchorBaselineBefore = before;
    r.anchorBaselineAfter = after;
    if (r.markerId.empty()) {
      key.assign(filePath);
      appendPart(key, clientId);
      appendPart(key, kind);
      // The order of the parts and the separator are part of the id, so changing either changes
      // every derived id. An edit of 10-12 hashes "path|client|edit|10|12|10|12|" followed by the
      // content hash.
      for (int64_t n : {bs, be, before, after}) appendPart(key, n);
      appendPart(key, contentHash);
      r.markerId = shortHash(key, 24);
    }
    if (r.markerRev <= 0) r.markerRev = next;
    if (r.orderKey == 0) {
      // Orders by anchor, then end line, then input position: anchor 10, end 12 and index 3 give
      // 10,000,000 + 12,000 + 3 = 10,012,003. Products and sums that overflow stick at the int64_t
      // limit instead of wrapping.
      r.orderKey = saturatingAdd(saturatingAdd(mulInt64(before, 1000000).value_or(before < 0 ? INT64_MIN : INT64_MAX),
                                               mulInt64(be, 1000).value_or(be < 0 ? INT64_MIN : INT64_MAX)),
                                 static_cast<int64_t>(i));
    }
    // Leaves out the path, the client and the anchors, so the same kind, lines and text give the
    // same hash in any file and for any client.
    if (r.anchorContextHash.empty()) {
      key.assign(kind);
      appendPart(key, bs);
      appendPart(key, be);
      appendPart(key, contentHash);
      r.anchorContextHash = shortHash(key, 12);
    }
    // Keeps the counter above each revision seen so far. With the counter at 100, a range carrying
    // revision 500 moves it to 501, and one carrying 7 moves it to 101.
    next = r.markerRev >= next ? saturatingAdd(r.markerRev, 1) : saturatingAdd(next, 1);
    out.push_back(std::move(r));
  }
  return out;
}

// Sorts small keys instead of the ranges themselves, then moves each range once into its place.
std::vector<mapping::RangeWithChangeType> sortRangeWithTypes(std::vector<mapping::RangeWithChangeType> ranges) {
  struct Key {
    int64_t first, second, orderKey;
    // Points into `ranges`, so no range may be moved before the sort is done.
    const std::string* markerId;
    size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    const auto& r = ranges[i];
    // Unset anchors fall back to the baseline lines and then to 0, which puts ranges with neither
    // first.
    keys.push_back(Key{r.anchorBaselineBefore > 0 ? r.anchorBaselineBefore : (r.baselineStart > 0 ? r.baselineStart : 0),
                       r.anchorBaselineAfter > 0 ? r.anchorBaselineAfter : (r.baselineEnd > 0 ? r.baselineEnd : 0),
                       r.orderKey, &r.markerId, i});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    // Marker ids are compared by their text, not by pointer. Ranges equal in all four parts keep
    // their input order because the sort is stable.
    return std::tie(a.first, a.second, a.orderKey, *a.markerId) < std::tie(b.first, b.second, b.orderKey, *b.markerId);
  });
  std::vector<mapping::RangeWithChangeType> out;
  out.reserve(ranges.size());
  for (const auto& k : keys) out.push_back(std::move(ranges[k.index]));
  return out;
}

// The payload carries the request's plain ranges as sent next to the normalised typed ones.
// Symbol, commit and task id are trimmed, but client id and file path are not, so they still equal
// the keys the engine stores under.
std::optional<RegionBroadcastPayload> buildRegionBroadcastPayload(const std::vector<mapping::RangeWithChangeType>& typed,
                                                                  const RegionUpdateRequest& req) {
  if (isBlank(req.roomKey) || isBlank(req.clientId) || isBlank(req.filePath) || req.ranges.empty()) return std::nullopt;
  RegionBroadcastPayload p;
  p.clientId = req.clientId;
  p.filePath = req.filePath;
  p.ranges = req.ranges;
  p.symbol = trimSpace(req.symbol);
  p.content = req.content;
  p.rangesWithTypes = typed;  // already in typed-range order
  p.authorship = authorshipValues(req.authorship);
  p.baselineCommit = trimSpace(req.baselineCommit);
  p.taskId = trimSpace(req.taskId);
  return p;
}

Status checkRegionRangeLengths(const std::vector<LineRange>& ranges,
                               const std::vector<mapping::RangeWithChangeType>& normalizedTyped) {
  auto tooLong = [](int64_t start, int64_t end) {
    // Both ends count, so 1 to 1,000,000 passes and 1 to 1,000,001 is refused. Saturating
    // arithmetic keeps extreme ends from wrapping round to a small span.
    return saturatingAdd(saturatingSub(end, start), 1) > kMaxRegionRangeLines;
  };
  for (const auto& r : ranges) {
    if (tooLong(r.start, r.end)) {
      return fail(fmt::format("region range {}-{} spans more than {} lines", r.start, r.end, kMaxRegionRangeLines));
    }
  }
  // Typed ranges are measured by their baseline lines, which the overlap intervals are built from,
  // so they must be normalised before this check.
  for (const auto& r : normalizedTyped) {
    if (tooLong(r.baselineStart, r.baselineEnd)) {
      return fail(fmt::format("region range {}-{} spans more than {} lines", r.baselineStart, r.baselineEnd,
                              kMaxRegionRangeLines));
    }
  }
  return {};
}

RegionEngine::RegionEngine(MillisClock clock) : clock_(std::move(clock)) {}

Result<RegionUpdateResult> RegionEngine::applyRegionUpdate(const RegionUpdateRequest& req) {
  const int64_t now = normalizeNowMs(req.nowMs);
  if (isBlank(req.roomKey) || isBlank(req.clientId) || isBlank(req.filePath)) {
    return fail("roomKey, clientId, and filePath are required");
  }
  if (req.ranges.empty()) return fail("at least one range is required");
  // Normalising depends only on the request, so it and the length check run before the
  // lock and before anything changes.
  std::vector<mapping::RangeWithChangeType> typed = sortRangeWithTypes(
      normalizeRangesWithMarkerMetadata(req.filePath, req.clientId, req.rangesWithTypes, now, req.content));
  REREV_RETURN_IF_ERROR(checkRegionRangeLengths(req.ranges, typed));

  MutexLock lock(mu_);
  // Creates the room on first use. Refused requests have returned by now and leave no empty room
  // behind.
  RoomState& room = rooms_[req.roomKey];
  if (!req.regionUpdateId.empty()) {
    // Update ids are remembered per room and client, so two clients may use the same id. A repeat
    // returns before the region, symbol or warnings are touched.
    auto& ids = room.processedUpdateIds[req.clientId];
    if (ids.contains(req.regionUpdateId)) {
      RegionUpdateResult dup;
      dup.duplicate = true;
      return dup;
    }
    ids.insert(req.regionUpdateId);
    // Bounds the memory per client: the 1001st id empties the set and stays as its only entry,
    // after which the older ids count as new again.
    if (ids.size() > kMaxProcessedUpdateIds) {
      ids.clear();
      ids.insert(req.regionUpdateId);
    }
  }
  // Replaces the client's earlier region on this file rather than merging with it. It has to be
  // stored before applyOverlapState, which is handed the room and the keys but not the new ranges.
  room.clientRegions[req.clientId][req.filePath] =
      makeRegionState(req.filePath, req.ranges, typed, req.content, now);

  RegionUpdateResult result;
  result.warningTransitions = applySymbolState(room, req.roomKey, req.clientId, req.filePath, req.symbol);
  auto overlaps = applyOverlapState(room, req.roomKey, req.clientId, req.filePath, req.regionTTLSeconds, now);
  for (auto& t : overlaps) result.warningTransitions.push_back(std::move(t));
  // Copies `typed`, so it must come before the move below.
  result.broadcastPayload = buildRegionBroadcastPayload(typed, req);
  result.normalizedRangesWithTypes = std::move(typed);
  return result;
}

std::vector<RegionWarningTransition> RegionEngine::clearRegion(const std::string& roomKey, const std::string& clientId,
                                                               const std::string& filePath, int64_t) {
  MutexLock lock(mu_);
  auto it = rooms_.find(roomKey);
  // Clearing in an unknown room does nothing, and find() avoids creating that room.
  if (it == rooms_.end()) return {};
  RoomState& room = it->second;
  if (auto regions = room.clientRegions.find(clientId); regions != room.clientRegions.end()) {
    regions->second.erase(filePath);
    if (regions->second.empty()) room.clientRegions.erase(regions);
  }
  if (auto symbols = room.clientSymbols.find(clientId); symbols != room.clientSymbols.end()) {
    symbols->second.erase(filePath);
    if (symbols->second.empty()) room.clientSymbols.erase(symbols);
  }
  auto transitions = resolveWarningsForFileLocked(roomKey, filePath);
  // Runs after the client's symbol is gone, since a symbol warning stays only while both clients
  // still name the symbol. It returns nothing, so what it drops is not among the transitions.
  pruneInactiveSymbolWarnings(room, filePath);
  return transitions;
}

void RegionEngine::replaceClientSnapshot(const std::string& roomKey, const std::string& clientId,
                                         const std::vector<RegionSnapshotFile>& files, int64_t regionTTLSeconds,
                                         int64_t nowMs) {
  const int64_t now = normalizeNowMs(nowMs);
  MutexLock lock(mu_);
  RoomState& room = rooms_[roomKey];
  // The new state is built aside and then put in place whole, so files absent from the snapshot
  // lose their region and symbol.
  std::map<std::string, RegionState> regions;
  std::map<std::string, std::string> symbols;
  for (const auto& f : files) {
    if (isBlank(f.filePath)) continue;
    // A file's own time also seeds the revisions of its typed ranges; files without one share the
    // snapshot's time.
    const int64_t t = f.updatedAtMs > 0 ? f.updatedAtMs : now;
    auto typed = sortRangeWithTypes(normalizeRangesWithMarkerMetadata(f.filePath, clientId, f.rangesWithTypes, t, f.content));
    regions[f.filePath] = makeRegionState(f.filePath, f.ranges, std::move(typed), f.content, t);
    if (std::string s = trimSpace(f.symbol); !s.empty()) symbols[f.filePath] = std::move(s);
  }
  room.clientRegions[clientId] = std::move(regions);
  // Clients without symbols have no entry at all, as clearRegion also ensures.
  if (symbols.empty()) {
    room.clientSymbols.erase(clientId);
  } else {
    room.clientSymbols[clientId] = std::move(symbols);
  }
  // Must follow both replacements, because it judges the warnings by what the room now holds.
  pruneSnapshotWarningState(room, clientId, regionTTLSeconds, now);
}

// Drops regions, symbols, warnings and remembered update ids together, without reporting
// transitions. A later update under the same key starts a fresh room, where old update ids are
// accepted again.
void RegionEngine::removeRoom(const std::string& roomKey) {
  MutexLock lock(mu_);
  rooms_.erase(roomKey);
}

}  // namespace rerev::rooms
