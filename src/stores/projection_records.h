#pragma once
// The records of the projection store: the outcome of an update, the digests of a
// room's and a file's projection row, and the projection-first read of a room.
// Active entries (the JSON objects a file projection keeps) are free JSON objects.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/record.h"
#include "stores/active_entries.h"

namespace rerev::stores {

inline constexpr const char* kMissingProjectionScope = "missing_projection_scope";
inline constexpr const char* kVersionConflict = "version_conflict";
inline constexpr const char* kProjectionUpdateFailed = "projection_update_failed";

inline constexpr const char* kRoomProjectionSource = "zenk_context_room_projection";
inline constexpr const char* kFileProjectionSource = "zenk_context_file_projection";

// Whether an update wrote the projections, and why not.
struct ApplyResult {
  bool ok = false;
  std::string reason;  // kMissingProjectionScope, kVersionConflict or kProjectionUpdateFailed

  static constexpr auto fields() {
    using R = ApplyResult;
    return json::Fields{json::field("ok", &R::ok), json::field("reason", &R::reason, json::kOmitEmpty)};
  }
};

// One room projection row.
struct RoomDigest {
  std::string repoId;
  std::string roomKey;
  int64_t projectionVersion = 0;
  json::Value digestJson = json::Value::object();  // {} when the column held no object
  int64_t activeClaimCount = 0;
  int64_t activeWriterCount = 0;
  int64_t activeReaderCount = 0;
  int64_t pendingCommandCount = 0;
  std::optional<int64_t> latestEventId;
  std::optional<int64_t> updatedAt;    // unix ms
  std::optional<int64_t> stalenessMs;  // now - updatedAt, never negative
  std::string source = kRoomProjectionSource;

  static constexpr auto fields() {
    using R = RoomDigest;
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("repoId", &R::repoId),
                        field("roomKey", &R::roomKey),
                        field("projectionVersion", &R::projectionVersion),
                        field("digestJson", &R::digestJson),
                        field("activeClaimCount", &R::activeClaimCount),
                        field("activeWriterCount", &R::activeWriterCount),
                        field("activeReaderCount", &R::activeReaderCount),
                        field("pendingCommandCount", &R::pendingCommandCount),
                        field("latestEventId", &R::latestEventId, kOmitEmpty),
                        field("updatedAt", &R::updatedAt, kOmitEmpty),
                        field("stalenessMs", &R::stalenessMs, kOmitEmpty),
                        field("source", &R::source)};
  }
};

// One file projection row.
struct FileDigest {
  std::string repoId;
  std::string roomKey;
  std::string filePath;
  int64_t projectionVersion = 0;
  json::Value digestJson = json::Value::object();
  int64_t activeClaimCount = 0;
  int64_t activeWriterCount = 0;
  int64_t activeReaderCount = 0;
  std::optional<std::vector<json::Value>> activeRangesJson;  // unset: no list (null)
  std::optional<std::vector<json::Value>> vacantRangesJson;
  std::optional<int64_t> updatedAt;
  std::optional<int64_t> stalenessMs;
  std::string source = kFileProjectionSource;

  static constexpr auto fields() {
    using R = FileDigest;
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("repoId", &R::repoId),
                        field("roomKey", &R::roomKey),
                        field("filePath", &R::filePath),
                        field("projectionVersion", &R::projectionVersion),
                        field("digestJson", &R::digestJson),
                        field("activeClaimCount", &R::activeClaimCount),
                        field("activeWriterCount", &R::activeWriterCount),
                        field("activeReaderCount", &R::activeReaderCount),
                        field("activeRangesJson", &R::activeRangesJson),
                        field("vacantRangesJson", &R::vacantRangesJson),
                        field("updatedAt", &R::updatedAt, kOmitEmpty),
                        field("stalenessMs", &R::stalenessMs, kOmitEmpty),
                        field("source", &R::source)};
  }
};

// A room's regions as the file projections hold them.
struct ProjectionReadResult {
  std::optional<std::vector<json::Value>> regions;  // unset (null) when there are none
  std::string source = kFileProjectionSource;

  static constexpr auto fields() {
    using R = ProjectionReadResult;
    return json::Fields{json::field("regions", &R::regions), json::field("source", &R::source)};
  }
};

// The activity of one room and one of its files, collected at one moment (a series of
// separate reads, not a snapshot).
struct ProjectionActivity {
  ActiveEntries fileEntries;  // the file's region entries, then its claim entries
  int64_t roomClaimCount = 0;
  int64_t fileClaimCount = 0;
  int64_t roomWriterCount = 0;  // distinct non-empty client ids of the room's live regions
  int64_t fileWriterCount = 0;  // distinct client ids of the file's live regions, "" included
  int64_t roomReaderCount = 0;  // active sessions beyond the room's writers, >= 0
  int64_t fileReaderCount = 0;  // active sessions beyond the file's writers, >= 0
  int64_t pendingCommandCount = 0;
};

}  // namespace rerev::stores
