#pragma once
// Deliveries that bring a room's content to one client: a short "join_resume" when
// the client comes back to an unchanged room, else the full snapshot (with the room's
// claims on a join), and the operations a client missed. Each is a "deliver" action
// addressed to the client's transport. Nothing here fails: failures below are folded
// into the payloads.
//
// The view behind a join or a snapshot is always built with the asking client
// excluded, so while the room does not change the digest a client keeps from a
// snapshot or a "join_resume" is the one its next join computes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/record.h"
#include "roomview/repo_rooms.h"
#include "roomview/room_actions.h"

namespace rerev::roomview {

// What a client keeps from its last "join_resume" or snapshot and sends back as
// `resume` when it joins again.
struct ResumeState {
  int64_t latestVersion = 0;
  int64_t projectionVersion = 0;
  std::string roomDigest;

  static constexpr auto fields() {
    using R = ResumeState;
    return json::Fields{json::field("latestVersion", &R::latestVersion),
                        json::field("projectionVersion", &R::projectionVersion),
                        json::field("roomDigest", &R::roomDigest)};
  }
};

// Payload type words.
inline constexpr const char* kJoinResume = "join_resume";
inline constexpr const char* kActiveRegions = "active_regions";
inline constexpr const char* kMarkerSyncResponse = "marker_sync_response";
inline constexpr const char* kClaimsSnapshot = "claims_snapshot";
inline constexpr const char* kCatchUpResponse = "catch_up_response";

struct JoinRequest {
  std::string databaseUrl;
  std::string roomKey;
  std::string clientId;
  std::string transportId;
  std::string workspaceFolderPath;
  std::optional<ResumeState> resume;
  int64_t maxAgeSeconds = 0;  // handed on to the snapshot; limits nothing
};

struct SnapshotRequest {
  std::string databaseUrl;
  std::string roomKey;
  std::string clientId;
  std::string transportId;
  std::string workspaceFolderPath;
  std::string type;  // blank gives "active_regions"
  bool includeClaims = false;
  int64_t maxAgeSeconds = 0;  // limits nothing
};

struct CatchUpRequest {
  std::string databaseUrl;
  std::string roomKey;
  std::string clientId;
  std::string transportId;
  int64_t sinceVersion = 0;
  int64_t limit = 0;  // 0 or less: 1000
};

// No action for a blank client or transport id; one "join_resume" when the resume
// state matches the room's digest and versions; otherwise the join's snapshot.
std::vector<RoomRuntimeAction> buildJoinActions(const Context& ctx, RepoRoomLister& rooms, const JoinRequest& req);

// No action for a blank client or transport id; else the snapshot, followed by a
// "claims_snapshot" when claims are included and the room supports them.
std::vector<RoomRuntimeAction> buildSnapshotActions(const Context& ctx, RepoRoomLister& rooms,
                                                    const SnapshotRequest& req);

// Always exactly one "catch_up_response"; the operation log is read only when both
// ids are non-blank.
RoomRuntimeAction buildCatchUpAction(const Context& ctx, const CatchUpRequest& req);

}  // namespace rerev::roomview
