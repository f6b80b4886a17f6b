/*
 * Plain records that nest into one JSON document, with RoomRuntimeSnapshot at the root. Its rooms
 * map is keyed by room key and lists all members, while the other maps are keyed by client id and
 * describe one session each. The records hold values of their own, not pointers into the runtime's
 * state. Ordered maps keep the entries in ascending key order.
 */
#pragma once
// The room runtime's full picture as snapshot, debugSnapshot and reset write it. The
// five per-client maps hold one entry per client id, taken from the client's session
// with the smallest room key.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/record.h"

namespace rerev::rooms {

// Wraps the list in an object, so a room reads as {"clientIds":["a","b"]} and not as a bare array.
struct RoomSnapshotEntry {
  std::vector<std::string> clientIds;  // ascending; [] for a room awaiting clean-up

  static constexpr auto fields() {
    using R = RoomSnapshotEntry;
    return json::Fields{json::field("clientIds", &R::clientIds)};
  }
};

// Counts and activity times are written even at zero, while a zero lastPingUnixMs or an empty
// username is left out. A session that has just joined thus shows messageCount 0 and pingCount 0
// but no lastPingUnixMs.
struct ConnectionMetrics {
  std::string clientId;
  std::string roomKey;
  int64_t connectedAtUnixMs = 0;
  int64_t lastActivityUnixMs = 0;
  int64_t lastPingUnixMs = 0;
  int64_t messageCount = 0;
  int64_t pingCount = 0;
  std::string githubUsername;

  static constexpr auto fields() {
    using R = ConnectionMetrics;
    using json::field;
    return json::Fields{field("clientId", &R::clientId),
                        field("roomKey", &R::roomKey),
                        field("connectedAtUnixMs", &R::connectedAtUnixMs),
                        field("lastActivityUnixMs", &R::lastActivityUnixMs),
                        field("lastPingUnixMs", &R::lastPingUnixMs, json::kOmitEmpty),
                        field("messageCount", &R::messageCount),
                        field("pingCount", &R::pingCount),
                        field("githubUsername", &R::githubUsername, json::kOmitEmpty)};
  }
};

// Holds who the client is and how it is connected; its times and counts are in ConnectionMetrics
// under the same client id.
struct SessionSnapshot {
  std::string clientId;
  std::string roomKey;
  std::string transportId;
  std::string githubUsername;
  json::Value authContext;  // left out when null or without members
  std::string workspaceFolderPath;

  static constexpr auto fields() {
    using R = SessionSnapshot;
    using json::field;
    return json::Fields{field("clientId", &R::clientId),
                        field("roomKey", &R::roomKey),
                        field("transportId", &R::transportId),
                        field("githubUsername", &R::githubUsername, json::kOmitEmpty),
                        field("authContext", &R::authContext, json::kOmitEmpty),
                        field("workspaceFolderPath", &R::workspaceFolderPath, json::kOmitEmpty)};
  }
};

struct RoomRuntimeSnapshot {
  std::map<std::string, RoomSnapshotEntry> rooms;
  // Names one room per client: a client in rooms "a" and "b" is listed under both in rooms, but
  // only "a" appears here.
  std::map<std::string, std::string> clientRooms;
  std::map<std::string, std::string> clientGithubUsers;
  std::map<std::string, json::Value> clientAuthStates;
  std::map<std::string, ConnectionMetrics> connectionMetrics;
  // Keyed by client id alone, unlike the runtime's own sessions, which are keyed by client id and
  // room key.
  std::map<std::string, SessionSnapshot> sessions;

  static constexpr auto fields() {
    using R = RoomRuntimeSnapshot;
    using json::field;
    // No member is marked kOmitEmpty, so a runtime without rooms still writes all six maps, each
    // empty.
    return json::Fields{field("rooms", &R::rooms),
                        field("clientRooms", &R::clientRooms),
                        field("clientGithubUsers", &R::clientGithubUsers),
                        field("clientAuthStates", &R::clientAuthStates),
                        field("connectionMetrics", &R::connectionMetrics),
                        field("sessions", &R::sessions)};
  }
};

}  // namespace rerev::rooms
