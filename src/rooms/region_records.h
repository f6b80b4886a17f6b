/*
 * Plain structs carry region data into the engine and its answers back out, and each one lists its
 * members with their JSON names in a static fields() table. An update request goes through
 * RegionEngine::applyRegionUpdate and comes back as a result that bundles the normalised ranges,
 * the warning transitions and the payload meant for broadcast. Clears and snapshots have smaller
 * requests of their own, and a snapshot holds one entry per file. The structs do no checking
 * themselves: blank keys, missing ranges and unset times are dealt with in the engine.
 */
#pragma once
// The region engine's records: what an update, a clear and a snapshot carry, and what
// the engine answers (its broadcast record and the warning transitions). Times are unix
// milliseconds; 0 or less stands for the engine's current time.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/free_object.h"
#include "common/line_range.h"
#include "common/record.h"
#include "mapping/ranges_with_types.h"

namespace rerev::rooms {

// The text of claimed lines; belongs to the typed range with these baseline lines.
struct RangeContent {
  // The engine matches both lines exactly against a typed range's resolved baseline lines, so text
  // for 10-12 is not used for a range 10-11. Entries with a negative line are skipped there.
  int64_t start = 0;
  int64_t end = 0;
  std::string content;

  // Compares the text as well as the lines, so two entries for the same lines with different text
  // are unequal.
  friend bool operator==(const RangeContent&, const RangeContent&) = default;

  static constexpr auto fields() {
    using R = RangeContent;
    // The quoted names are the JSON keys. Renaming a member leaves the format as it is, while
    // changing a quoted name breaks whoever reads or writes the old one.
    return json::Fields{json::field("start", &R::start), json::field("end", &R::end),
                        json::field("content", &R::content)};
  }
};

// One client's region update for one file.
struct RegionUpdateRequest {
  // Room, client and path must not be blank, yet they are used as map keys untrimmed: "a" and " a"
  // are two different rooms.
  std::string roomKey;
  std::string clientId;
  std::string filePath;
  // At least one is required even when rangesWithTypes is filled. They are length-checked and
  // passed on as sent.
  std::vector<LineRange> ranges;
  std::string symbol;
  std::vector<RangeContent> content;
  // May arrive with metadata missing; the engine fills it in and sorts the list. Overlaps are
  // computed from these baseline lines, not from `ranges`.
  std::vector<mapping::RangeWithChangeType> rangesWithTypes;
  std::vector<json::FreeObject> authorship;  // entries without an object are left out of copies
  std::string taskId;
  std::string baselineCommit;
  // When empty, the update skips the duplicate check and is applied each time it is sent.
  std::string regionUpdateId;
  // Used while this update's overlaps are worked out and not stored with the region, so each
  // update has to bring its own.
  int64_t regionTTLSeconds = 0;
  // Also the starting value for the revisions of typed ranges that have none.
  int64_t nowMs = 0;

  static constexpr auto fields() {
    using R = RegionUpdateRequest;
    using json::field;
    // The four members without kOmitEmpty are the ones applyRegionUpdate refuses to do without.
    return json::Fields{field("roomKey", &R::roomKey),
                        field("clientId", &R::clientId),
                        field("filePath", &R::filePath),
                        field("ranges", &R::ranges),
                        field("symbol", &R::symbol, json::kOmitEmpty),
                        field("content", &R::content, json::kOmitEmpty),
                        field("rangesWithTypes", &R::rangesWithTypes, json::kOmitEmpty),
                        field("authorship", &R::authorship, json::kOmitEmpty),
                        field("taskId", &R::taskId, json::kOmitEmpty),
                        field("baselineCommit", &R::baselineCommit, json::kOmitEmpty),
                        field("regionUpdateId", &R::regionUpdateId, json::kOmitEmpty),
                        field("regionTTLSeconds", &R::regionTTLSeconds, json::kOmitEmpty),
                        field("nowMs", &R::nowMs, json::kOmitEmpty)};
  }
};

// Names a single file; the client's regions on other files stay as they are.
struct RegionClearRequest {
  std::string roomKey;
  std::string clientId;
  std::string filePath;
  int64_t nowMs = 0;

  static constexpr auto fields() {
    using R = RegionClearRequest;
    using json::field;
    return json::Fields{field("roomKey", &R::roomKey),
                        field("clientId", &R::clientId),
                        field("filePath", &R::filePath),
                        field("nowMs", &R::nowMs, json::kOmitEmpty)};
  }
};

// Made by buildRegionBroadcastPayload from a request and its normalised ranges. It holds no room
// key, so the sender has to take the room from the request.
struct RegionBroadcastPayload {
  // The builder leaves this at its default, which marks the kind of message for the receiver.
  std::string type = "region_broadcast";
  std::string clientId;
  std::string filePath;
  std::vector<LineRange> ranges;
  std::string symbol;
  std::vector<RangeContent> content;
  std::vector<mapping::RangeWithChangeType> rangesWithTypes;
  // Deep copies made by authorshipValues, so the payload shares nothing with the request and has
  // no null entries.
  std::vector<json::Value> authorship;
  std::string baselineCommit;
  std::string taskId;

  static constexpr auto fields() {
    using R = RegionBroadcastPayload;
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("type", &R::type),
                        field("clientId", &R::clientId),
                        field("filePath", &R::filePath),
                        field("ranges", &R::ranges),
                        field("symbol", &R::symbol, kOmitEmpty),
                        field("content", &R::content, kOmitEmpty),
                        field("rangesWithTypes", &R::rangesWithTypes, kOmitEmpty),
                        field("authorship", &R::authorship, kOmitEmpty),
                        field("baselineCommit", &R::baselineCommit, kOmitEmpty),
                        field("taskId", &R::taskId, kOmitEmpty)};
  }
};

// The first pair are words for a transition's `kind`, the second pair for its `status`. They are
// text in the JSON, so changing one changes what readers have to match.
inline constexpr const char* kBaselineOverlap = "baseline_overlap";
inline constexpr const char* kSymbolCollision = "symbol_collision";
inline constexpr const char* kWarningActive = "active";
inline constexpr const char* kWarningResolved = "resolved";

// One change of a warning between two clients on one file. The members marked kOmitEmpty are those
// that not every kind of warning has to fill.
struct RegionWarningTransition {
  std::string kind;
  std::string status;
  std::string roomKey;
  std::string filePath;
  std::string conflictKey;
  std::string clientA;
  std::string clientB;
  std::string symbol;
  std::vector<int64_t> baselineLines;
  std::vector<LineRange> baselineRanges;

  static constexpr auto fields() {
    using R = RegionWarningTransition;
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("kind", &R::kind),
                        field("status", &R::status),
                        field("roomKey", &R::roomKey),
                        field("filePath", &R::filePath),
                        field("conflictKey", &R::conflictKey, kOmitEmpty),
                        field("clientA", &R::clientA),
                        field("clientB", &R::clientB),
                        field("symbol", &R::symbol, kOmitEmpty),
                        field("baselineLines", &R::baselineLines, kOmitEmpty),
                        field("baselineRanges", &R::baselineRanges, kOmitEmpty)};
  }
};

// For a repeated update id only `duplicate` is set and the rest stays empty. Otherwise the symbol
// transitions come ahead of the overlap ones.
struct RegionUpdateResult {
  bool duplicate = false;
  std::vector<mapping::RangeWithChangeType> normalizedRangesWithTypes;
  std::vector<RegionWarningTransition> warningTransitions;
  // Present after each applied update, because applyRegionUpdate has by then checked the same keys
  // and ranges the builder asks for; absent for a duplicate.
  std::optional<RegionBroadcastPayload> broadcastPayload;

  static constexpr auto fields() {
    using R = RegionUpdateResult;
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("duplicate", &R::duplicate),
                        field("normalizedRangesWithTypes", &R::normalizedRangesWithTypes, kOmitEmpty),
                        field("warningTransitions", &R::warningTransitions, kOmitEmpty),
                        field("broadcastPayload", &R::broadcastPayload, kOmitEmpty)};
  }
};

// Wraps the list that RegionEngine::clearRegion returns, which is empty when the room is unknown.
struct RegionClearResult {
  std::vector<RegionWarningTransition> warningTransitions;

  static constexpr auto fields() {
    using R = RegionClearResult;
    return json::Fields{json::field("warningTransitions", &R::warningTransitions, json::kOmitEmpty)};
  }
};

// One file of a snapshot; the client and room come from the enclosing request. An entry with a
// blank path is skipped, and if a path repeats, the region of the last entry is kept.
struct RegionSnapshotFile {
  std::string filePath;
  std::vector<LineRange> ranges;
  std::vector<mapping::RangeWithChangeType> rangesWithTypes;
  std::vector<RangeContent> content;
  // Trimmed before it is stored; a blank one is not recorded as a symbol.
  std::string symbol;
  // When 0 or less, the time of the whole snapshot is used instead.
  int64_t updatedAtMs = 0;

  static constexpr auto fields() {
    using R = RegionSnapshotFile;
    using json::field;
    return json::Fields{field("filePath", &R::filePath),
                        field("ranges", &R::ranges),
                        field("rangesWithTypes", &R::rangesWithTypes, json::kOmitEmpty),
                        field("content", &R::content, json::kOmitEmpty),
                        field("symbol", &R::symbol, json::kOmitEmpty),
                        field("updatedAtMs", &R::updatedAtMs, json::kOmitEmpty)};
  }
};

// A client's whole region snapshot: its files replace every region it had in the room.
struct ReplaceClientRegionSnapshotRequest {
  std::string roomKey;
  std::string clientId;
  // An empty list is valid and removes all the client's regions and symbols in the room.
  std::vector<RegionSnapshotFile> files;
  // Used once, to prune the room's warnings after the replacement, and not kept with the regions.
  int64_t regionTTLSeconds = 0;
  int64_t nowMs = 0;

  static constexpr auto fields() {
    using R = ReplaceClientRegionSnapshotRequest;
    using json::field;
    return json::Fields{field("roomKey", &R::roomKey),
                        field("clientId", &R::clientId),
                        field("files", &R::files),
                        field("regionTTLSeconds", &R::regionTTLSeconds, json::kOmitEmpty),
                        field("nowMs", &R::nowMs, json::kOmitEmpty)};
  }
};

// Authorship records as a copy keeps them: each object copied, null entries left out.
std::vector<json::FreeObject> cloneAuthorship(const std::vector<json::FreeObject>& authorship);
// The same copy as the values a broadcast carries.
std::vector<json::Value> authorshipValues(const std::vector<json::FreeObject>& authorship);

}  // namespace rerev::rooms
