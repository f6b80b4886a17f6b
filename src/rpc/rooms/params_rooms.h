/*
 * Describes what the room and region calls take in: plain structs with default values, each paired
 * with a static fields() table that ties a JSON key to a member. The route table names one such
 * record, or an alias of a runtime request, per call, and the handler receives it as its second
 * argument. Several records wrap a runtime or region request together with databaseUrl; the
 * embedded part shares one flat object with the wrapper. Key strings and member names are
 * separate, so renaming a member leaves the wire format alone, while changing a key string alters
 * it.
 */
#pragma once
// Parameter records of the room handlers. Embedded records (kEmbed) take their members
// from the same level as the outer record's own.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/record.h"
#include "rpc/core/params.h"
#include "roomview/delivery.h"
#include "rpc/core/params_shared.h"
#include "rooms/region_records.h"
#include "rooms/room_requests.h"

namespace rerev::rpc {

// What a client keeps from its last join or snapshot delivery; the room view reads it.
using roomview::ResumeState;
// The text of one claimed range, as the region engine keeps it.
using rooms::RangeContent;
// A leave and the two clean-up schedules decode straight into the room runtime's own
// requests.
using RoomRuntimeLeaveParams = rooms::LeaveParams;
using RoomRuntimeDisconnectCleanupParams = rooms::DisconnectCleanupParams;
using RoomRuntimeRoomCleanupParams = rooms::RoomCleanupParams;
// So do a join and a dispatch, whose free objects (auth context, payload) decode as
// FreeObject does: objects only, with their numbers as float64.
using RoomRuntimeJoinParams = rooms::JoinParams;
using RoomRuntimeDispatchParams = rooms::DispatchParams;
// The region engine's requests: an update (its authorship entries free objects as well),
// a clear and a client's snapshot, with the files it is made of.
using rooms::RegionClearRequest;
using rooms::RegionSnapshotFile;
using rooms::RegionUpdateRequest;
using rooms::ReplaceClientRegionSnapshotRequest;

// The join request shares its level with the three outer keys, so a member added to
// rooms::JoinParams must not reuse databaseUrl, resume or activeRegionsMaxAgeSeconds, or one key
// would serve two members.
struct RoomJoinParams {
  std::string databaseUrl;
  // An empty optional says that the client sent no resume state at all, which stays distinct from
  // a ResumeState whose members merely hold their defaults.
  std::optional<ResumeState> resume;
  int64_t activeRegionsMaxAgeSeconds = 0;
  RoomRuntimeJoinParams join;

  static constexpr auto fields() {
    using R = RoomJoinParams;
    using json::field;
    return json::Fields{field("databaseUrl", &R::databaseUrl, json::kOmitEmpty),
                        field("resume", &R::resume, json::kOmitEmpty),
                        field("activeRegionsMaxAgeSeconds", &R::activeRegionsMaxAgeSeconds, json::kOmitEmpty),
                        field("join", &R::join, json::kEmbed)};
  }
};

// Two routes decode into this record, roomActiveRegionsSnapshot and roomMarkerSyncSnapshot, so a
// key added, renamed or dropped here changes both calls.
struct RoomSnapshotRequestParams {
  std::string databaseUrl;
  std::string clientId;
  int64_t nowUnixMs = 0;
  // Counted in seconds, while nowUnixMs beside it is in milliseconds: an age of 60 has to become
  // 60000 before it can be subtracted from that time.
  int64_t activeRegionsMaxAgeSeconds = 0;

  static constexpr auto fields() {
    using R = RoomSnapshotRequestParams;
    using json::field;
    return json::Fields{field("databaseUrl", &R::databaseUrl),
                        field("clientId", &R::clientId),
                        field("nowUnixMs", &R::nowUnixMs, json::kOmitEmpty),
                        field("activeRegionsMaxAgeSeconds", &R::activeRegionsMaxAgeSeconds, json::kOmitEmpty)};
  }
};

// Here databaseUrl, clientId and sinceVersion go without kOmitEmpty, while limit and nowUnixMs
// carry it. The record sets no range on its signed numbers, so bounds on limit or sinceVersion are
// a matter for the code that reads them.
struct RoomCatchUpParams {
  std::string databaseUrl;
  std::string clientId;
  int64_t sinceVersion = 0;
  int64_t limit = 0;
  int64_t nowUnixMs = 0;

  static constexpr auto fields() {
    using R = RoomCatchUpParams;
    using json::field;
    return json::Fields{field("databaseUrl", &R::databaseUrl),
                        field("clientId", &R::clientId),
                        field("sinceVersion", &R::sinceVersion),
                        field("limit", &R::limit, json::kOmitEmpty),
                        field("nowUnixMs", &R::nowUnixMs, json::kOmitEmpty)};
  }
};

struct RoomLeaveParams {
  std::string databaseUrl;
  // Embedded like the join, so rooms::LeaveParams must not gain a databaseUrl of its own.
  RoomRuntimeLeaveParams leave;

  static constexpr auto fields() {
    using R = RoomLeaveParams;
    using json::field;
    return json::Fields{field("databaseUrl", &R::databaseUrl, json::kOmitEmpty),
                        field("leave", &R::leave, json::kEmbed)};
  }
};

// Kept apart from databaseUrl so that the poll's own input can be passed on without the database
// address; RoomPollParams adds that.
struct RoomRuntimePollParams {
  int64_t nowUnixMs = 0;

  static constexpr auto fields() {
    using R = RoomRuntimePollParams;
    using json::field;
    return json::Fields{field("nowUnixMs", &R::nowUnixMs, json::kOmitEmpty)};
  }
};

struct RoomPollParams {
  std::string databaseUrl;
  RoomRuntimePollParams poll;

  static constexpr auto fields() {
    using R = RoomPollParams;
    using json::field;
    return json::Fields{field("databaseUrl", &R::databaseUrl, json::kOmitEmpty),
                        field("poll", &R::poll, json::kEmbed)};
  }
};

struct RoomEnqueueRegionUpdateParams {
  std::string databaseUrl;
  // An empty value does not mean that everybody receives the change: dispatchRegionPayload leaves
  // out the sender when its excludeClient is blank, and the named client otherwise.
  std::string excludeClient;
  bool ackRequired = false;
  RegionUpdateRequest update;

  static constexpr auto fields() {
    using R = RoomEnqueueRegionUpdateParams;
    using json::field;
    return json::Fields{field("databaseUrl", &R::databaseUrl),
                        field("excludeClient", &R::excludeClient, json::kOmitEmpty),
                        field("ackRequired", &R::ackRequired, json::kOmitEmpty),
                        field("update", &R::update, json::kEmbed)};
  }
};

// Carries the same two outer keys as the region update but no ackRequired; room, client and file
// details belong to the embedded clear request.
struct RoomClearRegionParams {
  std::string databaseUrl;
  std::string excludeClient;
  RegionClearRequest clear;

  static constexpr auto fields() {
    using R = RoomClearRegionParams;
    using json::field;
    return json::Fields{field("databaseUrl", &R::databaseUrl),
                        field("excludeClient", &R::excludeClient, json::kOmitEmpty),
                        field("clear", &R::clear, json::kEmbed)};
  }
};

struct RoomReplaceClientRegionSnapshotParams {
  std::string databaseUrl;
  std::string excludeClient;
  // The snapshot's members are read beside databaseUrl and excludeClient, so those two names are
  // taken for ReplaceClientRegionSnapshotRequest as well.
  ReplaceClientRegionSnapshotRequest snapshot;

  static constexpr auto fields() {
    using R = RoomReplaceClientRegionSnapshotParams;
    using json::field;
    return json::Fields{field("databaseUrl", &R::databaseUrl),
                        field("excludeClient", &R::excludeClient, json::kOmitEmpty),
                        field("snapshot", &R::snapshot, json::kEmbed)};
  }
};

struct RoomFlushBufferedRegionsParams {
  std::string databaseUrl;
  std::string roomKey;
  std::string clientId;
  std::string filePath;
  // The key is nowMs, not the nowUnixMs of the touch, poll and snapshot records; a caller that
  // mixes them up leaves this member unfilled.
  int64_t nowMs = 0;

  static constexpr auto fields() {
    using R = RoomFlushBufferedRegionsParams;
    using json::field;
    return json::Fields{field("databaseUrl", &R::databaseUrl),
                        field("roomKey", &R::roomKey, json::kOmitEmpty),
                        field("clientId", &R::clientId, json::kOmitEmpty),
                        field("filePath", &R::filePath, json::kOmitEmpty),
                        field("nowMs", &R::nowMs, json::kOmitEmpty)};
  }
};

// Cancelling takes the room key alone, whereas the schedule call decodes the runtime's full
// RoomCleanupParams.
struct RoomCancelCleanupParams {
  std::string roomKey;

  static constexpr auto fields() {
    using R = RoomCancelCleanupParams;
    using json::field;
    return json::Fields{field("roomKey", &R::roomKey)};
  }
};

// The counterpart for a client's clean-up is keyed by clientId, not by room.
struct RoomCancelDisconnectCleanupParams {
  std::string clientId;

  static constexpr auto fields() {
    using R = RoomCancelDisconnectCleanupParams;
    using json::field;
    return json::Fields{field("clientId", &R::clientId)};
  }
};

// Touch, record message, record ping and record pong.
struct RoomRuntimeTouchParams {
  std::string clientId;
  std::string roomKey;
  int64_t nowUnixMs = 0;

  static constexpr auto fields() {
    using R = RoomRuntimeTouchParams;
    using json::field;
    return json::Fields{field("clientId", &R::clientId),
                        field("roomKey", &R::roomKey, json::kOmitEmpty),
                        field("nowUnixMs", &R::nowUnixMs, json::kOmitEmpty)};
  }
};

// These are the first two parts of a room key "<author>:<repo>:<branch>": for "dev:app:main" they
// are "dev" and "app". The branch is absent because the query spans the rooms of a repository.
struct RoomRuntimeRepoRoomsParams {
  std::string authorTag;
  std::string repoName;

  static constexpr auto fields() {
    using R = RoomRuntimeRepoRoomsParams;
    using json::field;
    return json::Fields{field("authorTag", &R::authorTag),
                        field("repoName", &R::repoName)};
  }
};

struct RoomRuntimeClientSessionParams {
  std::string clientId;
  std::string roomKey;

  static constexpr auto fields() {
    using R = RoomRuntimeClientSessionParams;
    using json::field;
    return json::Fields{field("clientId", &R::clientId),
                        field("roomKey", &R::roomKey, json::kOmitEmpty)};
  }
};

// All three texts are marked kOmitEmpty and start empty, so the code that starts the backplane has
// to cope with an empty value in each.
struct RoomRuntimeBackplaneParams {
  std::string instanceId;
  std::string redisUrl;
  std::string channelPrefix;

  static constexpr auto fields() {
    using R = RoomRuntimeBackplaneParams;
    using json::field;
    return json::Fields{field("instanceId", &R::instanceId, json::kOmitEmpty),
                        field("redisUrl", &R::redisUrl, json::kOmitEmpty),
                        field("channelPrefix", &R::channelPrefix, json::kOmitEmpty)};
  }
};

// Only roomKey goes without kOmitEmpty; filePath and clientId may be empty, and the time again
// goes by nowMs.
struct RegionWarningResolutionRequest {
  std::string roomKey;
  std::string filePath;
  std::string clientId;
  int64_t nowMs = 0;

  static constexpr auto fields() {
    using R = RegionWarningResolutionRequest;
    using json::field;
    return json::Fields{field("roomKey", &R::roomKey),
                        field("filePath", &R::filePath, json::kOmitEmpty),
                        field("clientId", &R::clientId, json::kOmitEmpty),
                        field("nowMs", &R::nowMs, json::kOmitEmpty)};
  }
};

}  // namespace rerev::rpc
