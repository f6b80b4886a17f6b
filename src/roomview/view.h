#pragma once
// The view of one room from the collaboration database: its source rooms, the regions
// their file projections hold, the room's marker offsets and active claims, the
// latest operation and projection versions, and a digest over everything but the
// regions. Rebuilt from the database on every call; nothing is cached.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/record.h"
#include "roomview/repo_rooms.h"

namespace rerev::roomview {

// The request of load() and getDigest(), and the parameters of the two rpc methods.
struct Params {
  std::string databaseUrl;
  std::string repoId;                  // handed to the projection reads; empty lets them resolve it
  std::string roomKey;                 // author:repository:branch
  std::string taskId;                  // handed to the projection reads
  std::string excludeClient;           // whose claims and regions stay out of the view
  std::optional<double> minUpdatedAt;  // unix seconds: lower bound on marker offsets' update time

  static constexpr auto fields() {
    using R = Params;
    return json::Fields{json::field("databaseUrl", &R::databaseUrl),
                        json::field("repoId", &R::repoId, json::kOmitEmpty),
                        json::field("roomKey", &R::roomKey),
                        json::field("taskId", &R::taskId, json::kOmitEmpty),
                        json::field("excludeClient", &R::excludeClient, json::kOmitEmpty),
                        json::field("minUpdatedAt", &R::minUpdatedAt, json::kOmitEmpty)};
  }
};

// One insertion-marker offset of the room; `updatedAt` in unix milliseconds.
// Written as a plain JSON object, so its members are declared in ascending key order.
struct MarkerOffset {
  std::string filePath;
  std::string targetClientId;
  int64_t baselineStart = 0;
  int64_t baselineEnd = 0;
  std::string markerId;
  int64_t markerRev = 0;
  int64_t orderKey = 0;
  int64_t offset = 0;
  int64_t updatedAt = 0;

  static constexpr auto fields() {
    using R = MarkerOffset;
    return json::Fields{json::field("baselineEnd", &R::baselineEnd),
                        json::field("baselineStart", &R::baselineStart),
                        json::field("filePath", &R::filePath),
                        json::field("markerId", &R::markerId),
                        json::field("markerRev", &R::markerRev),
                        json::field("offset", &R::offset),
                        json::field("orderKey", &R::orderKey),
                        json::field("targetClientId", &R::targetClientId),
                        json::field("updatedAt", &R::updatedAt)};
  }
};

// One active line claim of the room; times in unix seconds (0 for no expiry).
// Written as a plain JSON object, so its members are declared in ascending key order.
struct Claim {
  int64_t id = 0;
  std::string clientId;
  std::string filePath;
  int64_t startLine = 0;
  int64_t endLine = 0;
  std::string taskId;
  double expiresAt = 0;
  double createdAt = 0;

  static constexpr auto fields() {
    using R = Claim;
    return json::Fields{json::field("clientId", &R::clientId),
                        json::field("createdAt", &R::createdAt),
                        json::field("endLine", &R::endLine),
                        json::field("expiresAt", &R::expiresAt),
                        json::field("filePath", &R::filePath),
                        json::field("id", &R::id),
                        json::field("startLine", &R::startLine),
                        json::field("taskId", &R::taskId)};
  }
};

// The whole view. Every member is always written; `regions` is null only in a view
// built without regions.
struct Result {
  std::string roomKey;
  std::vector<std::string> sourceRoomKeys;
  std::optional<std::vector<json::Value>> regions;
  std::vector<MarkerOffset> markerOffsets;
  std::vector<Claim> claims;
  bool claimsSupported = false;
  int64_t latestVersion = 0;
  int64_t projectionVersion = 0;
  std::string roomDigest;
  std::map<std::string, std::string> projectionSources;  // source room key -> source name

  static constexpr auto fields() {
    using R = Result;
    return json::Fields{json::field("roomKey", &R::roomKey),
                        json::field("sourceRoomKeys", &R::sourceRoomKeys),
                        json::field("regions", &R::regions),
                        json::field("markerOffsets", &R::markerOffsets),
                        json::field("claims", &R::claims),
                        json::field("claimsSupported", &R::claimsSupported),
                        json::field("latestVersion", &R::latestVersion),
                        json::field("projectionVersion", &R::projectionVersion),
                        json::field("roomDigest", &R::roomDigest),
                        json::field("projectionSources", &R::projectionSources)};
  }
};

// The view without regions, reduced to its versions and digest.
struct DigestResult {
  std::string roomKey;
  std::vector<std::string> sourceRoomKeys;
  int64_t latestVersion = 0;
  int64_t projectionVersion = 0;
  std::string roomDigest;

  static constexpr auto fields() {
    using R = DigestResult;
    return json::Fields{json::field("roomKey", &R::roomKey), json::field("sourceRoomKeys", &R::sourceRoomKeys),
                        json::field("latestVersion", &R::latestVersion),
                        json::field("projectionVersion", &R::projectionVersion),
                        json::field("roomDigest", &R::roomDigest)};
  }
};

// The view with regions. `rooms` lists the live rooms of a repository (a main room
// draws on the live task rooms). Errors are those of the database layer and the stores.
rerev::Result<Result> load(const Context& ctx, RepoRoomLister& rooms, const Params& params);
// The view without regions: the same digest and versions as load() for the same state.
rerev::Result<DigestResult> getDigest(const Context& ctx, RepoRoomLister& rooms, const Params& params);

}  // namespace rerev::roomview
