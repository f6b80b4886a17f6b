// Overlap and symbol warnings between pairs of clients on one file.
#include <algorithm>
#include <iterator>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "common/text.h"
#include "rooms/region_engine.h"

namespace rerev::rooms {

namespace {

// Merges neighbours of an already sorted list.
LineIntervals mergeSorted(LineIntervals spans) {
  // The list has to be ascending by first line, since each span is compared only with the last one
  // kept. The result is ascending too, with at least one free line between neighbours; intersect
  // relies on that order.
  LineIntervals out;
  out.reserve(spans.size());
  for (const auto& s : spans) {
    // Both ends belong to a span, so touching spans join as well: {1,3} and {4,6} become {1,6}.
    // The saturating add keeps an end at the top of the int64 range from wrapping to a negative
    // number.
    if (!out.empty() && s.first <= saturatingAdd(out.back().second, 1)) {
      // The larger end is kept because a span may lie inside the one before it: {1,10} followed by
      // {2,3} must stay {1,10}.
      out.back().second = std::max(out.back().second, s.second);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

// Drops inverted spans, sorts the rest and merges neighbours.
LineIntervals toIntervals(LineIntervals spans) {
  spans.erase(std::remove_if(spans.begin(), spans.end(), [](const auto& s) { return s.second < s.first; }),
              spans.end());
  std::sort(spans.begin(), spans.end());
  return mergeSorted(std::move(spans));
}

// Only the part of each list that lies within the other's span can meet, so both are cut
// to that window by binary search and then walked side by side: a client with many
// ranges costs little against one with few ranges in a small part of the file.
LineIntervals intersect(const LineIntervals& a, const LineIntervals& b) {
  // The empty checks come first because front() and back() are read right after them. In a merged
  // list the last span also has the highest end, so these two comparisons are enough to tell that
  // the lists lie apart.
  if (a.empty() || b.empty() || a.back().second < b.front().first || b.back().second < a.front().first) return {};
  using It = LineIntervals::const_iterator;
  // Searching by end for the start of the window and by start for its end works only because
  // disjoint ascending spans are ordered by both bounds. A span that merely reaches into lo..hi is
  // kept whole.
  auto window = [](const LineIntervals& list, int64_t lo, int64_t hi) {
    It from = std::lower_bound(list.begin(), list.end(), lo,
                               [](const std::pair<int64_t, int64_t>& x, int64_t v) { return x.second < v; });
    It to = std::upper_bound(from, list.end(), hi,
                             [](int64_t v, const std::pair<int64_t, int64_t>& x) { return v < x.first; });
    return std::pair{from, to};
  };
  auto [ai, aEnd] = window(a, b.front().first, b.back().second);
  auto [bi, bEnd] = window(b, a.front().first, a.back().second);
  LineIntervals out;
  while (ai != aEnd && bi != bEnd) {
    const int64_t lo = std::max(ai->first, bi->first);
    const int64_t hi = std::min(ai->second, bi->second);
    // With a = {1,5},{10,20} and b = {4,12}, the first turn gives {4,5} and moves a, the second
    // gives {10,12} and moves b, which ends the walk.
    if (lo <= hi) out.emplace_back(lo, hi);
    // The interval that ends first meets nothing further on.
    if (ai->second < bi->second) {
      ++ai;
    } else {
      // On equal ends only b moves. Its next span starts beyond a's end, so the following turn
      // finds lo above hi, adds nothing and moves a.
      ++bi;
    }
  }
  return mergeSorted(std::move(out));
}

// Both lists must already be sorted, as std::merge requires. Spans from the two sides may overlap
// or touch, so the merged list still goes through mergeSorted.
LineIntervals unite(const LineIntervals& a, const LineIntervals& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  LineIntervals all;
  all.reserve(a.size() + b.size());
  std::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(all));
  return mergeSorted(std::move(all));
}

// The typed ranges with both baseline bounds above 0, as (all, not insertions).
std::pair<LineIntervals, LineIntervals> extractBaselineIntervals(const std::vector<mapping::RangeWithChangeType>& typed) {
  LineIntervals all, nonInsertion;
  for (const auto& r : typed) {
    // A range without a positive line at both baseline ends has no place in the baseline and takes
    // no part in overlaps.
    if (r.baselineStart <= 0 || r.baselineEnd <= 0) continue;
    all.emplace_back(r.baselineStart, r.baselineEnd);
    // The second list covers a subset of the first. An insertion at 5 and another kind of change
    // at 6 give all = {5,6} and nonInsertion = {6,6}.
    if (normalizeChangeKind(r.changeKind) != mapping::kChangeInsertion) nonInsertion.emplace_back(r.baselineStart, r.baselineEnd);
  }
  return {toIntervals(std::move(all)), toIntervals(std::move(nonInsertion))};
}

// A pair of ranges counts unless both are insertions, so the overlap is
// (A's non-insertions with all of B) together with (all of A with B's non-insertions).
LineIntervals overlapIntervals(const LineIntervals& aAll, const LineIntervals& aNonIns, const LineIntervals& bAll,
                               const LineIntervals& bNonIns) {
  return unite(intersect(aNonIns, bAll), intersect(aAll, bNonIns));
}

// The key depends on the order of a and b, so callers pass the smaller client id first; otherwise
// one pair could hold two warnings.
std::string overlapKey(const std::string& roomKey, const std::string& filePath, const std::string& a,
                       const std::string& b) {
  // Made for every other client on each update, so joined by hand, not formatted.
  std::string key;
  key.reserve(roomKey.size() + filePath.size() + a.size() + b.size() + 3);
  key.append(roomKey).append(1, ':').append(filePath).append(1, ':').append(a).append(1, ':').append(b);
  return key;
}

RegionWarningTransition activeOverlapTransition(const std::string& roomKey, const std::string& filePath,
                                                const std::string& a, const std::string& b, const std::string& key,
                                                const LineIntervals& lines) {
  RegionWarningTransition t;
  t.kind = kBaselineOverlap;
  t.status = kWarningActive;
  t.roomKey = roomKey;
  t.filePath = filePath;
  t.conflictKey = key;
  t.clientA = a;
  t.clientB = b;
  for (const auto& [lo, hi] : lines) {
    for (int64_t line = lo;; ++line) {
      t.baselineLines.push_back(line);
      if (line == hi) break;
    }
    t.baselineRanges.push_back(LineRange{lo, hi});
  }
  return t;
}

}  // namespace

// Applies the same rule as overlapOf, but straight from typed ranges and without any engine state.
// Swapping a and b gives the same lines.
LineIntervals detectBaselineOverlapIntervals(const std::vector<mapping::RangeWithChangeType>& a,
                                             const std::vector<mapping::RangeWithChangeType>& b) {
  auto [aAll, aNonIns] = extractBaselineIntervals(a);
  auto [bAll, bNonIns] = extractBaselineIntervals(b);
  return overlapIntervals(aAll, aNonIns, bAll, bNonIns);
}

// Gives the answer an order that does not depend on how the warnings were stored or found. The
// room is not compared, since each caller here collects transitions of a single room.
void sortWarningTransitions(std::vector<RegionWarningTransition>& transitions) {
  std::stable_sort(transitions.begin(), transitions.end(),
                   [](const RegionWarningTransition& x, const RegionWarningTransition& y) {
                     return std::tie(x.kind, x.filePath, x.conflictKey, x.status, x.clientA, x.clientB) <
                            std::tie(y.kind, y.filePath, y.conflictKey, y.status, y.clientA, y.clientB);
                   });
}

namespace {

// The transition that ends an overlap warning.
template <class Warning>
RegionWarningTransition resolvedOverlapTransition(const Warning& w) {
  // The symbol and both line lists stay empty; the conflict key and the client pair identify the
  // warning that ended.
  return RegionWarningTransition{kBaselineOverlap, kWarningResolved, w.roomKey, w.filePath, w.conflictKey,
                                 w.clientA, w.clientB, "", {}, {}};
}

// Removes the overlap warnings that `ends` selects, with a resolved transition for each.
template <class Overlaps, class Ends>
std::vector<RegionWarningTransition> resolveOverlapsWhere(Overlaps& overlaps, Ends ends) {
  std::vector<RegionWarningTransition> out;
  for (auto it = overlaps.begin(); it != overlaps.end();) {
    if (!ends(it->second)) {
      ++it;
      continue;
    }
    // The transition copies its fields from the warning, so it has to be built before the erase
    // destroys that entry.
    out.push_back(resolvedOverlapTransition(it->second));
    it = overlaps.erase(it);
  }
  sortWarningTransitions(out);
  return out;
}

}  // namespace

RegionEngine::RegionState RegionEngine::makeRegionState(const std::string& filePath,
                                                        const std::vector<LineRange>& ranges,
                                                        std::vector<mapping::RangeWithChangeType> typed,
                                                        const std::vector<RangeContent>& content,
                                                        int64_t updatedAtMs) {
  RegionState s;
  s.filePath = filePath;
  s.ranges = ranges;
  // The intervals are worked out once per stored region, so comparing it with every other client
  // needs no further sorting. This must happen before typed is moved into the state below.
  auto [all, nonIns] = extractBaselineIntervals(typed);
  s.allLines = std::move(all);
  s.nonInsertionLines = std::move(nonIns);
  s.rangesWithTypes = std::move(typed);
  s.content = content;
  s.updatedAtMs = updatedAtMs;
  return s;
}

// An unknown client and an unknown file both give null. The pointer refers to the room's own
// entry, so it must not be used after that entry is removed.
const RegionEngine::RegionState* RegionEngine::regionOf(const RoomState& room, const std::string& clientId,
                                                        const std::string& filePath) {
  auto c = room.clientRegions.find(clientId);
  if (c == room.clientRegions.end()) return nullptr;
  auto f = c->second.find(filePath);
  return f == c->second.end() ? nullptr : &f->second;
}

bool RegionEngine::regionStateIsActive(const RegionState* region, int64_t ttlSeconds, int64_t now) {
  if (region == nullptr) return false;
  // A time to live of zero or less means that a region never expires.
  if (ttlSeconds <= 0) return true;
  // When the multiplication yields no value, the limit becomes the largest int64 instead of a
  // wrapped, possibly negative one.
  const int64_t ttlMs = mulInt64(ttlSeconds, 1000).value_or(INT64_MAX);
  // The limit is inclusive: with 30 seconds and an update at 1000, the region is active up to and
  // including 31000. An update time later than now gives a negative age and counts as active.
  return saturatingSub(now, region->updatedAtMs) <= ttlMs;
}

LineIntervals RegionEngine::overlapOf(const RegionState& a, const RegionState& b) {
  return overlapIntervals(a.allLines, a.nonInsertionLines, b.allLines, b.nonInsertionLines);
}

// Compares the client's region of one file with that of every other client in the room and answers
// only the changes. The caller stores or removes the client's region first, since the comparison
// uses what the room holds now.
std::vector<RegionWarningTransition> RegionEngine::applyOverlapState(RoomState& room, const std::string& roomKey,
                                                                     const std::string& clientId,
                                                                     const std::string& filePath, int64_t ttlSeconds,
                                                                     int64_t now) {
  std::vector<RegionWarningTransition> out;
  // Null when the client has no region for the file; every open overlap of this client on the file
  // that the loop meets is then resolved. Only the other client's region is tested for age below.
  const RegionState* own = regionOf(room, clientId, filePath);
  for (const auto& [otherId, files] : room.clientRegions) {
    if (otherId == clientId) continue;
    // Ordering the ids gives a pair one key whichever side updates: "bob" against "amy" and "amy"
    // against "bob" both give amy, then bob.
    const std::string& a = std::min(clientId, otherId);
    const std::string& b = std::max(clientId, otherId);
    const std::string key = overlapKey(roomKey, filePath, a, b);
    // Without an open warning nothing is answered, so an overlap that has ended is reported as
    // resolved once and not again on later updates.
    auto resolve = [&] {
      auto open = room.activeOverlap.find(key);
      if (open == room.activeOverlap.end()) return;
      out.push_back(resolvedOverlapTransition(open->second));
      room.activeOverlap.erase(open);
    };
    auto otherFile = files.find(filePath);
    const RegionState* other = otherFile == files.end() ? nullptr : &otherFile->second;
    // The activity test comes first because it is false for a null region, which keeps
    // other->allLines from being read through a null pointer.
    if (!regionStateIsActive(other, ttlSeconds, now) || own == nullptr || own->allLines.empty() ||
        other->allLines.empty()) {
      resolve();
      continue;
    }
    LineIntervals lines = overlapOf(*own, *other);
    if (lines.empty()) {
      resolve();
      continue;
    }
    auto open = room.activeOverlap.find(key);
    // Unchanged lines stay silent. If an overlap grows from {4,6} to {4,8}, a new active
    // transition goes out under the same key and the stored lines are replaced, with no resolved
    // transition in between.
    if (open != room.activeOverlap.end() && open->second.lines == lines) continue;
    // The transition reads lines, so it is built before they are moved into the stored warning.
    out.push_back(activeOverlapTransition(roomKey, filePath, a, b, key, lines));
    room.activeOverlap[key] = OverlapWarning{roomKey, filePath, a, b, key, std::move(lines)};
  }
  sortWarningTransitions(out);
  return out;
}

std::vector<RegionWarningTransition> RegionEngine::applySymbolState(RoomState& room, const std::string& roomKey,
                                                                    const std::string& clientId,
                                                                    const std::string& filePath,
                                                                    const std::string& symbol) {
  const std::string s = trimSpace(symbol);
  // The lookup creates an entry for a client that has none, which is why the branch below removes
  // it again when it is left empty. After that erase, mine no longer refers to anything.
  auto& mine = room.clientSymbols[clientId];
  if (s.empty()) {
    mine.erase(filePath);
    if (mine.empty()) room.clientSymbols.erase(clientId);
    // The client's symbol must be gone by now, as pruning compares the symbols currently stored.
    // Warnings dropped this way produce no transition.
    pruneInactiveSymbolWarnings(room, filePath);
    return {};
  }
  mine[filePath] = s;
  std::vector<RegionWarningTransition> out;
  std::set<std::string> kept;
  for (const auto& [otherId, files] : room.clientSymbols) {
    if (otherId == clientId) continue;
    auto f = files.find(filePath);
    if (f == files.end() || trimSpace(f->second) != s) continue;
    const std::string& a = std::min(clientId, otherId);
    const std::string& b = std::max(clientId, otherId);
    const std::string key = fmt::format("{}:{}:{}:{}:{}", roomKey, filePath, a, b, s);
    kept.insert(key);
    const SymbolWarning* open = room.activeSymbolWarning.find(key);
    // A collision that is already open is not announced again, but its key is in kept, so the
    // cleanup below leaves it alone.
    if (open != nullptr && open->symbol == s) continue;
    room.activeSymbolWarning.put(SymbolWarning{filePath, a, b, s, key});
    out.push_back(RegionWarningTransition{kSymbolCollision, kWarningActive, roomKey, filePath, key, a, b, s, {}, {}});
  }
  // When the client moves from symbol "foo" to "bar", its keys ending in "foo" are not in kept and
  // are erased here without a transition. naming returns a copy, so erasing inside the loop is
  // fine.
  for (const std::string& key : room.activeSymbolWarning.naming(filePath, clientId)) {
    if (!kept.contains(key)) room.activeSymbolWarning.erase(key);
  }
  sortWarningTransitions(out);
  return out;
}

// With namingClient only the warnings of the file that name this client are checked, through the
// index; without it, all warnings of the file are found by a full walk.
void RegionEngine::pruneInactiveSymbolWarnings(RoomState& room, const std::string& filePath,
                                               const std::string* namingClient) {
  auto symbolOf = [&](const std::string& clientId) -> std::string {
    auto c = room.clientSymbols.find(clientId);
    if (c == room.clientSymbols.end()) return "";
    auto f = c->second.find(filePath);
    return f == c->second.end() ? "" : trimSpace(f->second);
  };
  // The keys are gathered before anything is erased, because an erase would disturb the walk over
  // the stored warnings.
  std::vector<std::string> considered;
  if (namingClient != nullptr) {
    considered = room.activeSymbolWarning.naming(filePath, *namingClient);
  } else {
    for (const auto& [key, w] : room.activeSymbolWarning.all()) {
      if (w.filePath == filePath) considered.push_back(key);
    }
  }
  for (const std::string& key : considered) {
    const SymbolWarning& w = *room.activeSymbolWarning.find(key);
    const std::string a = symbolOf(w.clientA), b = symbolOf(w.clientB);
    // A warning stays only while both clients still have its own symbol on the file. If both moved
    // together from "foo" to "bar", a equals b but not w.symbol, so the "foo" warning goes.
    if (a.empty() || a != b || a != w.symbol) room.activeSymbolWarning.erase(key);
  }
}

const RegionEngine::SymbolWarning* RegionEngine::SymbolWarnings::find(const std::string& key) const {
  auto it = byKey_.find(key);
  return it == byKey_.end() ? nullptr : &it->second;
}

void RegionEngine::SymbolWarnings::put(SymbolWarning w) {
  // A warning being replaced is taken out of the index first, under its old file and clients, so
  // that no stale index entry is left if those differ.
  if (auto it = byKey_.find(w.conflictKey); it != byKey_.end()) unindex(it->second);
  for (const std::string* client : {&w.clientA, &w.clientB}) byFileClient_[{w.filePath, *client}].insert(w.conflictKey);
  // The key is copied out beforehand because w is moved in the same call that needs it.
  std::string key = w.conflictKey;
  byKey_.insert_or_assign(std::move(key), std::move(w));
}

void RegionEngine::SymbolWarnings::erase(const std::string& key) {
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return;
  // The index is cleared while the warning still exists, since unindex reads its file, clients and
  // key.
  unindex(it->second);
  byKey_.erase(it);
}

std::vector<std::string> RegionEngine::SymbolWarnings::naming(const std::string& filePath,
                                                              const std::string& clientId) const {
  auto it = byFileClient_.find({filePath, clientId});
  if (it == byFileClient_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

void RegionEngine::SymbolWarnings::unindex(const SymbolWarning& w) {
  for (const std::string* client : {&w.clientA, &w.clientB}) {
    auto it = byFileClient_.find({w.filePath, *client});
    if (it == byFileClient_.end()) continue;
    it->second.erase(w.conflictKey);
    // Empty sets are removed so the index does not keep growing with files and clients that no
    // longer have warnings.
    if (it->second.empty()) byFileClient_.erase(it);
  }
}

// The caller must hold mu_. Only overlap warnings end here; symbol warnings are left to the
// caller.
std::vector<RegionWarningTransition> RegionEngine::resolveWarningsForFileLocked(const std::string& roomKey,
                                                                                const std::string& filePath) {
  auto r = rooms_.find(roomKey);
  if (r == rooms_.end()) return {};
  return resolveOverlapsWhere(r->second.activeOverlap,
                              [&](const OverlapWarning& w) { return w.filePath == filePath; });
}

// Drops the client's warnings that no longer hold, without answering any transitions. Here both
// regions are tested for age, and the null-safe activity tests precede the dereferences in
// overlapOf.
void RegionEngine::pruneSnapshotWarningState(RoomState& room, const std::string& clientId, int64_t ttlSeconds,
                                             int64_t now) {
  std::set<std::string> files;
  for (auto it = room.activeOverlap.begin(); it != room.activeOverlap.end();) {
    const OverlapWarning& w = it->second;
    if (w.clientA != clientId && w.clientB != clientId) {
      ++it;
      continue;
    }
    const RegionState* a = regionOf(room, w.clientA, w.filePath);
    const RegionState* b = regionOf(room, w.clientB, w.filePath);
    if (!regionStateIsActive(a, ttlSeconds, now) || !regionStateIsActive(b, ttlSeconds, now) ||
        overlapOf(*a, *b).empty()) {
      it = room.activeOverlap.erase(it);
    } else {
      ++it;
    }
  }
  // The files are collected first because pruning erases from the very collection walked here. The
  // set also makes each file be pruned once, however many warnings it has.
  for (const auto& [key, w] : room.activeSymbolWarning.all()) {
    if (w.clientA == clientId || w.clientB == clientId) files.insert(w.filePath);
  }
  // The pruning rule per file, applied only to the warnings that name the client.
  for (const auto& file : files) pruneInactiveSymbolWarnings(room, file, &clientId);
}

std::vector<RegionWarningTransition> RegionEngine::resolveWarningsForFile(const std::string& roomKey,
                                                                          const std::string& filePath,
                                                                          const std::string&, int64_t) {
  MutexLock lock(mu_);
  // The file's overlaps end even if the regions still meet. The regions themselves stay, so a
  // later applyOverlapState that finds the overlap opens the warning again.
  auto transitions = resolveWarningsForFileLocked(roomKey, filePath);
  // Symbol warnings are only pruned, so those whose clients still share the symbol remain, and the
  // removed ones are not part of the answer.
  if (auto r = rooms_.find(roomKey); r != rooms_.end()) pruneInactiveSymbolWarnings(r->second, filePath);
  return transitions;
}

std::vector<RegionWarningTransition> RegionEngine::resolveWarningsForClient(const std::string& roomKey,
                                                                            const std::string&,
                                                                            const std::string& clientId, int64_t) {
  MutexLock lock(mu_);
  auto r = rooms_.find(roomKey);
  if (r == rooms_.end()) return {};
  // The unnamed second argument plays no part, so the client's overlaps end in every file of the
  // room, whichever side of the pair it is on. Symbol warnings are not touched.
  return resolveOverlapsWhere(r->second.activeOverlap, [&](const OverlapWarning& w) {
    return w.clientA == clientId || w.clientB == clientId;
  });
}

}  // namespace rerev::rooms
