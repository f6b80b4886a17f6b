#pragma once
// The room digest: SHA-1 over the canonical JSON text of everything in a view but
// its regions, so a client coming back can tell whether what it holds is current.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json.h"
#include "roomview/view.h"

namespace rerev::roomview {

// The room projection digest of one source room as the view hashes it; a source room
// without a projection row has version 0, an empty object and no time.
struct SourceDigest {
  std::string roomKey;
  int64_t projectionVersion = 0;
  json::Value digestJson;            // an object
  std::optional<int64_t> updatedAt;  // unix milliseconds, or null
};

struct DigestPayload {
  std::string roomKey;
  std::vector<std::string> sourceRoomKeys;
  int64_t latestVersion = 0;
  int64_t projectionVersion = 0;
  std::vector<SourceDigest> sourceDigests;
  std::vector<Claim> claims;
  bool claimsSupported = false;
  std::vector<MarkerOffset> markerOffsets;
};

// The payload as compact JSON text with the keys of every object ascending.
rerev::Result<std::string> canonicalPayloadText(const DigestPayload& payload);
// 40 lowercase hex characters: the SHA-1 of canonicalPayloadText.
rerev::Result<std::string> hashRoomViewPayload(const DigestPayload& payload);

}  // namespace rerev::roomview
