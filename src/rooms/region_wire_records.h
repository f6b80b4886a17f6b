#pragma once
// The records the region service writes and sends: what a region change logs, queues for
// the collaboration service and broadcasts to its room and the mirror rooms. Each is
// turned into a JSON value with json::toValue, whose objects keep their keys in byte
// order, so the text written does not depend on the order a record declares its members
// in. Pointer members borrow from the request being written and must not outlive it; a
// null one is written as null.
#include <cstdint>
#include <string>
#include <vector>

#include "common/free_object.h"
#include "common/json.h"
#include "common/line_range.h"
#include "common/record.h"
#include "rooms/region_records.h"

namespace rerev::rooms {

// A typed range with all eleven members, whatever their values (the engine's own record
// leaves the empty ones out and has more).
struct StoredTypedRange {
  int64_t baselineStart = 0;
  int64_t baselineEnd = 0;
  int64_t currentStart = 0;
  int64_t currentEnd = 0;
  std::string changeKind;
  std::string markerId;
  int64_t markerRev = 0;
  int64_t orderKey = 0;
  int64_t anchorBaselineBefore = 0;
  int64_t anchorBaselineAfter = 0;
  std::string anchorContextHash;

  static constexpr auto fields() {
    using R = StoredTypedRange;
    using json::field;
    return json::Fields{field("baselineStart", &R::baselineStart),
                        field("baselineEnd", &R::baselineEnd),
                        field("currentStart", &R::currentStart),
                        field("currentEnd", &R::currentEnd),
                        field("changeKind", &R::changeKind),
                        field("markerId", &R::markerId),
                        field("markerRev", &R::markerRev),
                        field("orderKey", &R::orderKey),
                        field("anchorBaselineBefore", &R::anchorBaselineBefore),
                        field("anchorBaselineAfter", &R::anchorBaselineAfter),
                        field("anchorContextHash", &R::anchorContextHash)};
  }
};

// The data of a logged "region_update", read from the update it is written for: the
// texts left out when blank, authorship null when there is none.
struct RegionOperationData {
  const std::vector<LineRange>* ranges = nullptr;
  const std::vector<RangeContent>* content = nullptr;
  const std::vector<json::FreeObject>* authorship = nullptr;
  const json::Value* rangesWithTypes = nullptr;
  std::string sourceBranch;
  std::string baselineCommit;
  std::string taskId;
  std::string regionUpdateId;

  static constexpr auto fields() {
    using R = RegionOperationData;
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("ranges", &R::ranges),
                        field("content", &R::content),
                        field("authorship", &R::authorship),
                        field("rangesWithTypes", &R::rangesWithTypes),
                        field("sourceBranch", &R::sourceBranch, kOmitEmpty),
                        field("baselineCommit", &R::baselineCommit, kOmitEmpty),
                        field("taskId", &R::taskId, kOmitEmpty),
                        field("regionUpdateId", &R::regionUpdateId, kOmitEmpty)};
  }
};

// The payload of the "region_update_applied" context command, which the projections
// read as well.
struct RegionUpdateCommandPayload {
  const std::string* filePath = nullptr;
  const std::vector<LineRange>* ranges = nullptr;
  std::string taskId;
  std::string symbol;
  std::string baselineCommit;
  std::string regionUpdateId;
  int64_t version = 0;

  static constexpr auto fields() {
    using R = RegionUpdateCommandPayload;
    using json::field;
    return json::Fields{field("filePath", &R::filePath),
                        field("ranges", &R::ranges),
                        field("taskId", &R::taskId),
                        field("symbol", &R::symbol),
                        field("baselineCommit", &R::baselineCommit),
                        field("regionUpdateId", &R::regionUpdateId),
                        field("version", &R::version)};
  }
};

// The "region_broadcast" payload of one persisted update: the texts left out when blank,
// the lists when empty, the repository's names unless both are known.
struct RegionBroadcastMessage {
  std::string type = "region_broadcast";
  int64_t timestamp = 0;
  int64_t version = 0;
  const std::string* clientId = nullptr;
  const std::string* filePath = nullptr;
  const std::vector<LineRange>* ranges = nullptr;
  std::string symbol;
  const std::vector<RangeContent>* content = nullptr;
  std::vector<StoredTypedRange> rangesWithTypes;
  const std::vector<json::Value>* authorship = nullptr;
  std::string baselineCommit;
  std::string taskId;
  std::string sourceBranch;
  std::string authorTag;
  std::string repoName;
  std::string implementationId;
  std::string authorDisplayName;

  static constexpr auto fields() {
    using R = RegionBroadcastMessage;
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("type", &R::type),
                        field("timestamp", &R::timestamp),
                        field("version", &R::version),
                        field("clientId", &R::clientId),
                        field("filePath", &R::filePath),
                        field("ranges", &R::ranges),
                        field("symbol", &R::symbol, kOmitEmpty),
                        field("content", &R::content),
                        field("rangesWithTypes", &R::rangesWithTypes, kOmitEmpty),
                        field("authorship", &R::authorship),
                        field("baselineCommit", &R::baselineCommit, kOmitEmpty),
                        field("taskId", &R::taskId, kOmitEmpty),
                        field("sourceBranch", &R::sourceBranch, kOmitEmpty),
                        field("authorTag", &R::authorTag, kOmitEmpty),
                        field("repoName", &R::repoName, kOmitEmpty),
                        field("implementationId", &R::implementationId, kOmitEmpty),
                        field("authorDisplayName", &R::authorDisplayName)};
  }
};

// The "room_projection_invalidated" payload a mirror room gets for a change.
struct ProjectionInvalidation {
  std::string type = "room_projection_invalidated";
  int64_t timestamp = 0;
  int64_t version = 0;
  const std::string* roomKey = nullptr;
  const std::string* sourceRoomKey = nullptr;
  std::string sourceBranch;
  std::string authorTag;
  std::string repoName;
  std::vector<const std::string*> filePaths;

  static constexpr auto fields() {
    using R = ProjectionInvalidation;
    using json::field;
    return json::Fields{field("type", &R::type),
                        field("timestamp", &R::timestamp),
                        field("version", &R::version),
                        field("roomKey", &R::roomKey),
                        field("sourceRoomKey", &R::sourceRoomKey),
                        field("sourceBranch", &R::sourceBranch),
                        field("authorTag", &R::authorTag),
                        field("repoName", &R::repoName),
                        field("filePaths", &R::filePaths)};
  }
};

// The "region_clear_broadcast" payload of a clear.
struct RegionClearMessage {
  std::string type = "region_clear_broadcast";
  int64_t timestamp = 0;
  int64_t version = 0;
  const std::string* clientId = nullptr;
  const std::string* filePath = nullptr;
  std::string sourceBranch;

  static constexpr auto fields() {
    using R = RegionClearMessage;
    using json::field;
    return json::Fields{field("type", &R::type),         field("timestamp", &R::timestamp),
                        field("version", &R::version),   field("clientId", &R::clientId),
                        field("filePath", &R::filePath), field("sourceBranch", &R::sourceBranch, json::kOmitEmpty)};
  }
};

// The logged data of a clear, and the projection payload of a cleared file.
struct RegionClearData {
  std::string sourceBranch;
  static constexpr auto fields() { return json::Fields{json::field("sourceBranch", &RegionClearData::sourceBranch)}; }
};
struct ClearedFilePayload {
  const std::string* filePath = nullptr;
  std::vector<LineRange> ranges;
  std::string sourceBranch;
  static constexpr auto fields() {
    using R = ClearedFilePayload;
    return json::Fields{json::field("filePath", &R::filePath), json::field("ranges", &R::ranges),
                        json::field("sourceBranch", &R::sourceBranch)};
  }
};

// What makes two updates without an update id the same command.
struct UpdateIdentity {
  const std::string* roomKey = nullptr;
  const std::string* clientId = nullptr;
  const std::string* filePath = nullptr;
  const std::vector<LineRange>* ranges = nullptr;
  const std::string* taskId = nullptr;
  const std::string* baselineCommit = nullptr;

  static constexpr auto fields() {
    using R = UpdateIdentity;
    using json::field;
    return json::Fields{field("roomKey", &R::roomKey),   field("clientId", &R::clientId),
                        field("filePath", &R::filePath), field("ranges", &R::ranges),
                        field("taskId", &R::taskId),     field("baselineCommit", &R::baselineCommit)};
  }
};

}  // namespace rerev::rooms
