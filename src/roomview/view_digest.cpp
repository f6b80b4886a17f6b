/*
 * Builds one JSON document from the payload, encodes it as text and hashes that text. Two payloads
 * get the same digest only if their texts match byte for byte, barring a SHA-1 collision, so a
 * member added, renamed or defaulted differently here changes the digests clients already hold. A
 * record that cannot be converted ends the work with its error, and no digest of a partial
 * document is returned.
 */
#include "roomview/view_digest.h"

#include <nlohmann/json.hpp>

#include "common/digest.h"
#include "common/propagate.h"
#include "common/record.h"
#include "common/record_value.h"

namespace rerev::roomview {
namespace {

// A list of records as a JSON array of mappings (keys then ascend when written).
template <class T>
rerev::Result<json::Value> checkedArrayOf(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty list encode as [] and not as null.
  json::Value out = json::Value::array();
  for (const auto& item : items) {
    REREV_ASSIGN_OR_RETURN(auto v, json::toValue(item));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

rerev::Result<std::string> canonicalPayloadText(const DigestPayload& payload) {
  json::Value doc = json::Value::object();
  doc["roomKey"] = payload.roomKey;
  doc["sourceRoomKeys"] = json::Value::array();
  // Keys go in as given, unsorted: ["a","b"] and ["b","a"] hash differently, so the caller must
  // supply a stable order.
  for (const auto& key : payload.sourceRoomKeys) doc["sourceRoomKeys"].push_back(key);
  doc["latestVersion"] = payload.latestVersion;
  doc["projectionVersion"] = payload.projectionVersion;
  json::Value sources = json::Value::array();
  for (const auto& s : payload.sourceDigests) {
    json::Value one = json::Value::object();
    one["roomKey"] = s.roomKey;
    one["projectionVersion"] = s.projectionVersion;
    one["digestJson"] = s.digestJson.is_object() ? s.digestJson : json::Value::object();
    // A missing time is written as null, which keeps it distinct from a time of 0.
    one["updatedAt"] = s.updatedAt ? json::Value(*s.updatedAt) : json::Value(nullptr);
    sources.push_back(std::move(one));
  }
  doc["sourceDigests"] = std::move(sources);
  REREV_ASSIGN_OR_RETURN(auto claims, checkedArrayOf(payload.claims));
  doc["claims"] = std::move(claims);
  doc["claimsSupported"] = payload.claimsSupported;
  REREV_ASSIGN_OR_RETURN(auto markers, checkedArrayOf(payload.markerOffsets));
  doc["markerOffsets"] = std::move(markers);
  return json::encode(doc);
}

rerev::Result<std::string> hashRoomViewPayload(const DigestPayload& payload) {
  REREV_ASSIGN_OR_RETURN(auto text, canonicalPayloadText(payload));
  return sha1Hex(text);
}

}  // namespace rerev::roomview
