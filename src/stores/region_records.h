#pragma once
// The records the region store takes and gives back.
//
// Times: region times are unix seconds as doubles (`updatedAt`, `minUpdatedAt`),
// except RegionBroadcast::timestamp, which is unix milliseconds.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/line_range.h"
#include "common/record.h"

namespace rerev::stores {

// Input of RegionStore::upsertRegion: one client's claimed lines of one file in a room.
struct RegionRecord {
  std::string repoId;
  std::string roomKey;
  std::string clientId;
  std::string filePath;
  std::optional<std::vector<LineRange>> ranges;  // unset is stored as JSON null
  double updatedAt = 0;                          // stored as given, 0 included
  std::string sourceBranch;
  std::string taskId;
  std::string taskName;
  std::string subtaskId;
  std::string subtaskName;
  std::string authorDisplayName;
  std::string implementationId;
  json::Value content;                                   // null: no content
  std::optional<std::vector<json::Value>> rangesWithTypes;  // typed-range objects; unset: none

  static constexpr auto fields() {
    using R = RegionRecord;
    return json::Fields{json::field("repoId", &R::repoId),
                        json::field("roomKey", &R::roomKey),
                        json::field("clientId", &R::clientId),
                        json::field("filePath", &R::filePath),
                        json::field("ranges", &R::ranges),
                        json::field("updatedAt", &R::updatedAt),
                        json::field("sourceBranch", &R::sourceBranch),
                        json::field("taskId", &R::taskId),
                        json::field("taskName", &R::taskName),
                        json::field("subtaskId", &R::subtaskId),
                        json::field("subtaskName", &R::subtaskName),
                        json::field("authorDisplayName", &R::authorDisplayName),
                        json::field("implementationId", &R::implementationId),
                        json::field("content", &R::content),
                        json::field("rangesWithTypes", &R::rangesWithTypes)};
  }
};

// Input of the two region reads. loadClientRegions reads repoId, roomKey, clientId and
// taskId; loadRoomRegions reads repoId, roomKey, excludeClient, minUpdatedAt and taskId.
struct RegionQuery {
  std::string repoId;
  std::string roomKey;
  std::string clientId;
  std::string excludeClient;
  std::optional<double> minUpdatedAt;  // unix seconds
  std::string taskId;

  static constexpr auto fields() {
    using R = RegionQuery;
    return json::Fields{json::field("repoId", &R::repoId),
                        json::field("roomKey", &R::roomKey),
                        json::field("clientId", &R::clientId),
                        json::field("excludeClient", &R::excludeClient),
                        json::field("minUpdatedAt", &R::minUpdatedAt),
                        json::field("taskId", &R::taskId)};
  }
};

// One live region of a client (result element of loadClientRegions).
struct ClientRegion {
  std::string filePath;
  std::optional<std::vector<LineRange>> ranges;  // unset when the stored JSON was null
  double updatedAt = 0;                          // unix seconds

  static constexpr auto fields() {
    using R = ClientRegion;
    return json::Fields{json::field("filePath", &R::filePath),
                        json::field("ranges", &R::ranges),
                        json::field("updatedAt", &R::updatedAt)};
  }
};

inline constexpr const char* kRegionBroadcastType = "region_broadcast";

// One client's region in a room as stored and read back (result element of
// loadRoomRegions). `content` and `authorship` are nullopt when absent; they are never
// a JSON null inside the optional.
struct RegionBroadcast {
  std::string type = kRegionBroadcastType;
  int64_t timestamp = 0;  // unix ms of the row's last update
  std::string clientId;
  std::string filePath;
  std::optional<std::vector<LineRange>> ranges;
  std::string sourceBranch;
  std::string taskId;
  std::string taskName;
  std::string subtaskId;
  std::string subtaskName;
  std::string authorDisplayName;
  std::string implementationId;
  std::optional<json::Value> content;
  std::vector<json::Value> rangesWithTypes;  // typed-range objects in typed-range order
  std::optional<json::Value> authorship;
  std::string baselineCommit;

  static constexpr auto fields() {
    using R = RegionBroadcast;
    return json::Fields{json::field("type", &R::type),
                        json::field("timestamp", &R::timestamp),
                        json::field("clientId", &R::clientId),
                        json::field("filePath", &R::filePath),
                        json::field("ranges", &R::ranges),
                        json::field("sourceBranch", &R::sourceBranch, json::kOmitEmpty),
                        json::field("taskId", &R::taskId, json::kOmitEmpty),
                        json::field("taskName", &R::taskName, json::kOmitEmpty),
                        json::field("subtaskId", &R::subtaskId, json::kOmitEmpty),
                        json::field("subtaskName", &R::subtaskName, json::kOmitEmpty),
                        json::field("authorDisplayName", &R::authorDisplayName, json::kOmitEmpty),
                        json::field("implementationId", &R::implementationId, json::kOmitEmpty),
                        json::field("content", &R::content, json::kOmitEmpty),
                        json::field("rangesWithTypes", &R::rangesWithTypes, json::kOmitEmpty),
                        json::field("authorship", &R::authorship, json::kOmitEmpty),
                        json::field("baselineCommit", &R::baselineCommit, json::kOmitEmpty)};
  }
};

// A room's live regions as the activity of one file counts them: those on the file
// complete, in database order, and of the others the client ids alone.
struct RoomRegionsOfFile {
  std::vector<RegionBroadcast> onFile;
  std::vector<std::string> otherClients;
};

// Live region rows of a room and the distinct clients among them.
struct RoomSummary {
  int64_t regions = 0;
  int64_t clients = 0;

  friend bool operator==(const RoomSummary&, const RoomSummary&) = default;

  static constexpr auto fields() {
    using R = RoomSummary;
    return json::Fields{json::field("regions", &R::regions), json::field("clients", &R::clients)};
  }
};

// One entry of a room's operation log (result element of getOperationsSince).
struct OperationRecord {
  int64_t version = 0;
  std::string clientId;
  std::string filePath;
  std::string operationType;
  json::Value operationData = json::Value::object();  // always an object
  int64_t timestamp = 0;                              // unix ms

  static constexpr auto fields() {
    using R = OperationRecord;
    return json::Fields{json::field("version", &R::version),
                        json::field("clientId", &R::clientId),
                        json::field("filePath", &R::filePath),
                        json::field("operationType", &R::operationType),
                        json::field("operationData", &R::operationData),
                        json::field("timestamp", &R::timestamp)};
  }
};

}  // namespace rerev::stores
