/*
 * Turns the JSON parameters of each region-store call into a typed record that a handler can read.
 * Each record pairs plain members with a static `fields()` table, which ties a JSON key to a
 * member pointer and, on some rows, a flag. The records hold no logic and share no state.
 * `withStore` takes such a record as its `P`, opens the store from its `databaseUrl` member and
 * passes the same record on to the handler's body, so that member's name is part of the contract.
 * The aliases at the end give several calls one shape.
 */
#pragma once
// Parameter records of the region-store handlers. Every record begins with
// `databaseUrl`; optional numbers and booleans tell absence (or null) from 0 or false,
// and optional lists tell absence (or null) from [], which the stores keep apart.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/record.h"
#include "rpc/core/params.h"
#include "common/line_range.h"
#include "stores/realtime_conflict_records.h"

namespace rerev::rpc {

// The identity of a region is spread over the same members that DeleteRegionParams carries; the
// rest is what is stored with it. A new member needs a row in `fields()` as well, since the table
// is what links it to a JSON key.
struct UpsertRegionParams {
  std::string databaseUrl;
  std::string repoId;
  std::string roomKey;
  std::string clientId;
  std::string filePath;
  std::optional<std::vector<LineRange>> ranges;  // absent: stored and read back as null
  // Starts at 0 and is not optional, so a handler cannot tell a time that was never given from a
  // time of 0.
  double updatedAt = 0;
  std::string sourceBranch;
  std::string taskId;
  std::string taskName;
  std::string subtaskId;
  std::string subtaskName;
  std::string authorDisplayName;
  std::string implementationId;
  // Held as a plain json::Value and not as a FreeObject, so this record does not itself demand
  // that the content be an object, as the `payload` members further down do.
  json::Value content;
  // The elements are free objects, while those of `ranges` are decoded as LineRange. The two lists
  // are separate optionals, so one can be present without the other.
  std::optional<std::vector<FreeObject>> rangesWithTypes;

  // The quoted key is the name in the request and the pointer picks the member. Renaming a member
  // forces a matching change here or the build fails, but changing a key compiles and changes what
  // callers must send.
  static constexpr auto fields() {
    using R = UpsertRegionParams;
    using json::field;
    // Of the two optional lists, `rangesWithTypes` carries kOmitEmpty and `ranges` does not,
    // because a null `ranges` is itself a value that is stored and read back. Keep the two rows
    // different.
    return json::Fields{field("databaseUrl", &R::databaseUrl),
                        field("repoId", &R::repoId, json::kOmitEmpty),
                        field("roomKey", &R::roomKey),
                        field("clientId", &R::clientId),
                        field("filePath", &R::filePath),
                        field("ranges", &R::ranges),
                        field("updatedAt", &R::updatedAt),
                        field("sourceBranch", &R::sourceBranch, json::kOmitEmpty),
                        field("taskId", &R::taskId, json::kOmitEmpty),
                        field("taskName", &R::taskName, json::kOmitEmpty),
                        field("subtaskId", &R::subtaskId, json::kOmitEmpty),
                        field("subtaskName", &R::subtaskName, json::kOmitEmpty),
                        field("authorDisplayName", &R::authorDisplayName, json::kOmitEmpty),
                        field("implementationId", &R::implementationId, json::kOmitEmpty),
                        field("content", &R::content, json::kOmitEmpty),
                        field("rangesWithTypes", &R::rangesWithTypes, json::kOmitEmpty)};
  }
};

// Also the parameters of markRegionDeleted.
struct DeleteRegionParams {
  std::string databaseUrl;
  std::string repoId;
  std::string roomKey;
  std::string clientId;
  // Narrows the delete to one file. Without this member the record would have the same shape as
  // DeleteClientRegionsParams, which names a client's regions as a whole.
  std::string filePath;

  static constexpr auto fields() {
    using R = DeleteRegionParams;
    using json::field;
    return json::Fields{field("databaseUrl", &R::databaseUrl),
                        field("repoId", &R::repoId, json::kOmitEmpty),
                        field("roomKey", &R::roomKey),
                        field("clientId", &R::clientId),
                        field("filePath", &R::filePath)};
  }
};

// Also the parameters of markClientRegionsDeleted.
struct DeleteClientRegionsParams {
  // The same members as DeleteRegionParams less `filePath`, so nothing in this record can limit
  // the operation to one file.
  std::string databaseUrl;
  std::string repoId;
  std::string roomKey;
  std::string clientId;

  static constexpr auto fields() {
    using R = DeleteClientRegionsParams;
    using json::field;
    return json::Fields{field("databaseUrl", &R::databaseUrl),
                        field("repoId", &R::repoId, json::kOmitEmpty),
                        field("roomKey", &R::roomKey),
                        field("clientId", &R::clientId)};
  }
};

// Adds a task to the room and client. `taskId` is a plain string, so a request that leaves it out
// and one that sends "" look alike to the handler.
struct LoadClientRegionsParams {
  std::string databaseUrl;
  std::string repoId;
  std::string roomKey;
  std::string clientId;
  std::string taskId;

  static constexpr auto fields() {
    using R = LoadClientRegionsParams;
    using json::field;
    return json::Fields{field("databaseUrl", &R::databaseUrl),
                        field("repoId", &R::repoId, json::kOmitEmpty),
                        field("roomKey", &R::roomKey),
                        field("clientId", &R::clientId),
                        field("taskId", &R::taskId, json::kOmitEmpty)};
  }
};

// Names a room and, instead of the client to load, a client to leave out. `excludeClient` and
// `taskId` are plain strings, so "" stands for not given, whereas the time bound has a real unset
// state.
struct LoadRoomRegionsParams {
  std::string databaseUrl;
  std::string repoId;
  std::string roomKey;
  std::string excludeClient;
  // Optional because 0 is a usable bound: a request with "minUpdatedAt": 0 gives a value holding
  // 0, while one without the key, or with null, leaves it unset. Test for presence before reading
  // it.
  std::optional<double> minUpdatedAt;
  std::string taskId;

  static constexpr auto fields() {
    using R = LoadRoomRegionsParams;
    using json::field;
    return json::Fields{field("databaseUrl", &R::databaseUrl),
                        field("repoId", &R::repoId, json::kOmitEmpty),
                        field("roomKey", &R::roomKey),
                        field("excludeClient", &R::excludeClient, json::kOmitEmpty),
                        field("minUpdatedAt", &R::minUpdatedAt, json::kOmitEmpty),
                        field("taskId", &R::taskId, json::kOmitEmpty)};
  }
};

struct PruneOldRegionsParams {
  std::string databaseUrl;
  // Compared with `minUpdatedAt` this is a plain number, so a missing cutoff cannot be told from
  // 0. It has the same type as a region's `updatedAt`, and its row has no kOmitEmpty.
  double cutoffUpdatedAt = 0;

  static constexpr auto fields() {
    using R = PruneOldRegionsParams;
    using json::field;
    return json::Fields{field("databaseUrl", &R::databaseUrl),
                        field("cutoffUpdatedAt", &R::cutoffUpdatedAt)};
  }
};

// Carries no room, repository or client, so the call can be scoped by the database alone.
struct PersistedRoomSummaryParams {
  std::string databaseUrl;

  static constexpr auto fields() {
    using R = PersistedRoomSummaryParams;
    using json::field;
    return json::Fields{field("databaseUrl", &R::databaseUrl)};
  }
};

// A room's projection (digest and heartbeat).
struct RoomProjectionParams {
  // This shape serves both the digest and the heartbeat through the aliases at the end, so a
  // member added for one of them is accepted by the other too.
  std::string databaseUrl;
  std::string repoId;
  std::string roomKey;
  std::string taskId;

  static constexpr auto fields() {
    using R = RoomProjectionParams;
    using json::field;
    return json::Fields{field("databaseUrl", &R::databaseUrl),
                        field("repoId", &R::repoId, json::kOmitEmpty),
                        field("roomKey", &R::roomKey),
                        field("taskId", &R::taskId, json::kOmitEmpty)};
  }
};

// A file's projection (digest and regions).
struct FileProjectionParams {
  std::string databaseUrl;
  std::string repoId;
  std::string roomKey;
  // The one member that RoomProjectionParams lacks. Its row has no kOmitEmpty, unlike the `taskId`
  // row beside it. This shape is shared as well, by the file digest and the file regions.
  std::string filePath;
  std::string taskId;

  static constexpr auto fields() {
    using R = FileProjectionParams;
    using json::field;
    return json::Fields{field("databaseUrl", &R::databaseUrl),
                        field("repoId", &R::repoId, json::kOmitEmpty),
                        field("roomKey", &R::roomKey),
                        field("filePath", &R::filePath),
                        field("taskId", &R::taskId, json::kOmitEmpty)};
  }
};

// Like LoadRoomRegionsParams but without `minUpdatedAt`, so a caller that needs a time bound has
// no way to pass one here.
struct LoadRoomRegionsFromProjectionParams {
  std::string databaseUrl;
  std::string repoId;
  std::string roomKey;
  std::string taskId;
  std::string excludeClient;

  static constexpr auto fields() {
    using R = LoadRoomRegionsFromProjectionParams;
    using json::field;
    return json::Fields{field("databaseUrl", &R::databaseUrl),
                        field("repoId", &R::repoId, json::kOmitEmpty),
                        field("roomKey", &R::roomKey),
                        field("taskId", &R::taskId, json::kOmitEmpty),
                        field("excludeClient", &R::excludeClient, json::kOmitEmpty)};
  }
};

// The same six members as LoadRoomRegionsParams in another order. The fourth is `taskId` here and
// `excludeClient` there, both strings, so a brace list of four values copied from one to the other
// compiles and changes its meaning. Set these members by name.
struct LoadRoomRegionsProjectionFirstParams {
  std::string databaseUrl;
  std::string repoId;
  std::string roomKey;
  std::string taskId;
  std::string excludeClient;
  std::optional<double> minUpdatedAt;

  static constexpr auto fields() {
    using R = LoadRoomRegionsProjectionFirstParams;
    using json::field;
    return json::Fields{field("databaseUrl", &R::databaseUrl),
                        field("repoId", &R::repoId, json::kOmitEmpty),
                        field("roomKey", &R::roomKey),
                        field("taskId", &R::taskId, json::kOmitEmpty),
                        field("excludeClient", &R::excludeClient, json::kOmitEmpty),
                        field("minUpdatedAt", &R::minUpdatedAt, json::kOmitEmpty)};
  }
};

struct ApplyRegionProjectionUpdateParams {
  std::string databaseUrl;
  std::string repoId;
  std::string roomKey;
  std::string filePath;
  // Unset means that the caller named no version, which differs from expecting version 0. The
  // handler must keep the two apart and not fall back to 0.
  std::optional<int64_t> expectedVersion;
  FreeObject payload;

  static constexpr auto fields() {
    using R = ApplyRegionProjectionUpdateParams;
    using json::field;
    return json::Fields{field("databaseUrl", &R::databaseUrl),
                        field("repoId", &R::repoId, json::kOmitEmpty),
                        field("roomKey", &R::roomKey),
                        field("filePath", &R::filePath),
                        field("expectedVersion", &R::expectedVersion, json::kOmitEmpty),
                        field("payload", &R::payload, json::kOmitEmpty)};
  }
};

// `filePath` carries kOmitEmpty here, while in ApplyRegionProjectionUpdateParams it does not: an
// activity may come without a file, a region update names one.
struct UpsertClaimProjectionActivityParams {
  std::string databaseUrl;
  std::string repoId;
  std::string roomKey;
  std::string filePath;
  std::string commandEventType;
  FreeObject payload;

  static constexpr auto fields() {
    using R = UpsertClaimProjectionActivityParams;
    using json::field;
    return json::Fields{field("databaseUrl", &R::databaseUrl),
                        field("repoId", &R::repoId, json::kOmitEmpty),
                        field("roomKey", &R::roomKey),
                        field("filePath", &R::filePath, json::kOmitEmpty),
                        field("commandEventType", &R::commandEventType),
                        field("payload", &R::payload, json::kOmitEmpty)};
  }
};

// The claim activity's shape without `filePath`, so the activity belongs to a room and any file it
// concerns can travel only inside `payload`.
struct UpsertCoordinationProjectionActivityParams {
  std::string databaseUrl;
  std::string repoId;
  std::string roomKey;
  std::string commandEventType;
  FreeObject payload;

  static constexpr auto fields() {
    using R = UpsertCoordinationProjectionActivityParams;
    using json::field;
    return json::Fields{field("databaseUrl", &R::databaseUrl),
                        field("repoId", &R::repoId, json::kOmitEmpty),
                        field("roomKey", &R::roomKey),
                        field("commandEventType", &R::commandEventType),
                        field("payload", &R::payload, json::kOmitEmpty)};
  }
};

// The conflict record's members sit beside `databaseUrl`.
struct TrackRealtimeConflictParams {
  std::string databaseUrl;
  stores::RealtimeConflictRecord conflict;

  static constexpr auto fields() {
    using R = TrackRealtimeConflictParams;
    using json::field;
    // kEmbed places the record's own members at the same level as `databaseUrl` and not under a
    // nested "conflict" object. A member added to RealtimeConflictRecord therefore becomes a key
    // of this request and must not be named `databaseUrl`.
    return json::Fields{field("databaseUrl", &R::databaseUrl), field("conflict", &R::conflict, json::kEmbed)};
  }
};

// A set of filters: each row but `databaseUrl` carries kOmitEmpty, even `roomKey`, which the other
// records here that have it leave unflagged.
struct GetRealtimeConflictsParams {
  std::string databaseUrl;
  std::string repoId;
  std::string roomKey;
  std::string filePath;
  // Has three states: true, false and unset. A plain bool would turn a request with no filter into
  // one that asks for false.
  std::optional<bool> resolved;
  // Not optional, so a limit that is left out and a limit of 0 reach the handler as the same
  // value.
  int64_t limit = 0;

  static constexpr auto fields() {
    using R = GetRealtimeConflictsParams;
    using json::field;
    return json::Fields{field("databaseUrl", &R::databaseUrl),
                        field("repoId", &R::repoId, json::kOmitEmpty),
                        field("roomKey", &R::roomKey, json::kOmitEmpty),
                        field("filePath", &R::filePath, json::kOmitEmpty),
                        field("resolved", &R::resolved, json::kOmitEmpty),
                        field("limit", &R::limit, json::kOmitEmpty)};
  }
};

struct ResolveRealtimeConflictParams {
  std::string databaseUrl;
  // The id alone names the conflict, with no room or repository beside it. It starts at 0, so a
  // missing id reads as 0.
  int64_t conflictId = 0;

  static constexpr auto fields() {
    using R = ResolveRealtimeConflictParams;
    using json::field;
    return json::Fields{field("databaseUrl", &R::databaseUrl),
                        field("conflictId", &R::conflictId)};
  }
};

// Records that share one shape.
using GetRoomProjectionDigestParams = RoomProjectionParams;
using HeartbeatContextProjectionParams = RoomProjectionParams;
using GetFileProjectionDigestParams = FileProjectionParams;
using LoadFileRegionsFromProjectionParams = FileProjectionParams;

}  // namespace rerev::rpc
