/*
 * Plain parameter records for the room runtime, each pairing its members with JSON names through a
 * static fields() list. Members marked kOmitEmpty are the optional ones, and their defaults are
 * what a caller gets by leaving them out. Nothing is checked here: join and leave refuse an empty
 * client id themselves, and join an empty room key too. BackplaneState goes the other way, as an
 * answer, and has no fields() list.
 */
#pragma once
// What the room runtime's operations take. Times are unix milliseconds; 0 or less
// stands for the runtime's current time. Free objects (auth contexts, payloads) are
// JSON objects, or null when none was given.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/free_object.h"
#include "common/json.h"
#include "common/record.h"

namespace rerev::rooms {

// A join keeps its auth context as decoded: an object with its numbers as float64, or
// nothing.
struct JoinParams {
  std::string clientId;
  std::string roomKey;
  // Decides what a join does to an existing session: the same id only refreshes its activity,
  // another id replaces the session.
  std::string transportId;
  std::string githubUsername;
  json::FreeObject authContext;
  std::string workspaceFolderPath;
  int64_t nowUnixMs = 0;
  // Matters only when a join replaces a session, because it is handed to the leave step that runs
  // first.
  int64_t roomCleanupDelayMs = 0;

  static constexpr auto fields() {
    using R = JoinParams;
    using json::field;
    return json::Fields{field("clientId", &R::clientId),
                        field("roomKey", &R::roomKey),
                        field("transportId", &R::transportId),
                        field("githubUsername", &R::githubUsername, json::kOmitEmpty),
                        field("authContext", &R::authContext, json::kOmitEmpty),
                        field("workspaceFolderPath", &R::workspaceFolderPath, json::kOmitEmpty),
                        field("nowUnixMs", &R::nowUnixMs, json::kOmitEmpty),
                        field("roomCleanupDelayMs", &R::roomCleanupDelayMs, json::kOmitEmpty)};
  }
};

struct LeaveParams {
  std::string clientId;
  // When empty, leave takes the client's session with the smallest room key that matches
  // expectedTransportId.
  std::string roomKey;
  // When set, the leave applies only to a session on this transport, so a late leave from a
  // replaced connection cannot remove its successor.
  std::string expectedTransportId;
  std::string reason;
  int64_t nowUnixMs = 0;
  // Zero is a real delay here: a room that empties is due for clean-up at once. A negative value
  // schedules no clean-up.
  int64_t roomCleanupDelayMs = 0;
  bool closeTransport = false;

  static constexpr auto fields() {
    using R = LeaveParams;
    using json::field;
    return json::Fields{field("clientId", &R::clientId),
                        field("roomKey", &R::roomKey, json::kOmitEmpty),
                        field("expectedTransportId", &R::expectedTransportId, json::kOmitEmpty),
                        field("reason", &R::reason, json::kOmitEmpty),
                        field("nowUnixMs", &R::nowUnixMs, json::kOmitEmpty),
                        field("roomCleanupDelayMs", &R::roomCleanupDelayMs, json::kOmitEmpty),
                        field("closeTransport", &R::closeTransport)};
  }
};

// The payload is an object with its numbers as float64 when decoded, or nothing.
struct DispatchParams {
  std::string roomKey;
  // Empty excludes nobody.
  std::string excludeClientId;
  // Without members it still yields local deliveries, but nothing is published to the backplane.
  json::FreeObject payload;

  static constexpr auto fields() {
    using R = DispatchParams;
    using json::field;
    return json::Fields{field("roomKey", &R::roomKey),
                        field("excludeClientId", &R::excludeClientId, json::kOmitEmpty),
                        field("payload", &R::payload)};
  }
};

// Carries no room key, whereas the runtime keys its pending disconnects by client id and room key
// together.
struct DisconnectCleanupParams {
  std::string clientId;
  std::string expectedTransportId;
  std::string reason;
  int64_t delayMs = 0;
  int64_t roomCleanupDelayMs = 0;
  int64_t nowUnixMs = 0;

  static constexpr auto fields() {
    using R = DisconnectCleanupParams;
    using json::field;
    return json::Fields{field("clientId", &R::clientId),
                        field("expectedTransportId", &R::expectedTransportId, json::kOmitEmpty),
                        field("reason", &R::reason, json::kOmitEmpty),
                        field("delayMs", &R::delayMs, json::kOmitEmpty),
                        field("roomCleanupDelayMs", &R::roomCleanupDelayMs, json::kOmitEmpty),
                        field("nowUnixMs", &R::nowUnixMs, json::kOmitEmpty)};
  }
};

struct RoomCleanupParams {
  std::string roomKey;
  int64_t delayMs = 0;
  int64_t nowUnixMs = 0;

  static constexpr auto fields() {
    using R = RoomCleanupParams;
    using json::field;
    return json::Fields{field("roomKey", &R::roomKey),
                        field("delayMs", &R::delayMs, json::kOmitEmpty),
                        field("nowUnixMs", &R::nowUnixMs, json::kOmitEmpty)};
  }
};

// The answer of startBackplane and stopBackplane.
struct BackplaneState {
  bool enabled = false;
  std::string instanceId;
};

}  // namespace rerev::rooms
