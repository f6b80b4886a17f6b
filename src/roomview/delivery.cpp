/*
 * Turns a room's stored state into deliver actions for one client. A join first computes the
 * room's digest; a matching resume state ends it there with a short answer, and otherwise it
 * becomes a snapshot request that loads the full view. Catch-up takes a separate path and reads
 * the operation log from the region store instead of a view. Load and read errors are not returned
 * to the caller: the payloads are built with fallback values.
 */
#include "roomview/delivery.h"

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/record_value.h"
#include "common/text.h"
#include "roomview/dedupe.h"
#include "roomview/view.h"
#include "stores/region_store.h"

namespace rerev::roomview {
namespace {

// A text, or `fallback` when it is blank; the text itself is returned untrimmed.
std::string nonEmptyString(const std::string& text, const char* fallback) {
  return isBlank(text) ? std::string(fallback) : text;
}

// "projection_unavailable" for no sources; else "key:source" per source room in key
// byte order, joined by ",".
std::string projectionSourceString(const std::map<std::string, std::string>& sources) {
  if (sources.empty()) return "projection_unavailable";
  std::vector<std::string> parts;
  parts.reserve(sources.size());
  for (const auto& [key, source] : sources) parts.push_back(key + ":" + source);
  return join(parts, ",");
}

// All three values must agree: a resume state with versions 12 and 3 fails against a digest with
// 12 and 4, even when the digest text is equal. A blank digest never matches, so two blank texts
// are not taken as proof of an unchanged room.
bool resumeMatchesDigest(const std::optional<ResumeState>& resume, const DigestResult& view) {
  if (!resume || isBlank(view.roomDigest)) return false;
  return resume->roomDigest == view.roomDigest && resume->latestVersion == view.latestVersion &&
         resume->projectionVersion == view.projectionVersion;
}

// Records as a JSON array of mappings, so their keys are written in byte order like
// every other payload member.
template <class T>
json::Value arrayOf(const std::vector<T>& items) {
  json::Value out = json::Value::array();
  for (const auto& item : items) {
    // A record that cannot be converted becomes an empty object, which keeps the array as long as
    // the input.
    auto v = json::toValue(item);
    out.push_back(v ? std::move(*v) : json::Value::object());
  }
  return out;
}

roomview::RoomRuntimeAction deliver(const std::string& clientId, const std::string& transportId, const std::string& roomKey,
                          json::Value payload) {
  roomview::RoomRuntimeAction a;
  a.kind = kActionDeliver;
  a.clientId = clientId;
  a.transportId = transportId;
  a.roomKey = roomKey;
  a.payload = std::move(payload);
  return a;
}

// Used for both the join's digest and the snapshot's view, so the two leave out the same client;
// with different parameters their digests could differ for an unchanged room.
Params viewParams(const std::string& databaseUrl, const std::string& roomKey, const std::string& clientId) {
  Params p;
  p.databaseUrl = databaseUrl;
  p.roomKey = roomKey;
  p.excludeClient = clientId;
  return p;
}

// The view a snapshot is built from when the real one cannot be.
Result failedView(const std::string& roomKey) {
  Result v;
  v.roomKey = roomKey;
  // An empty list is set rather than no value. With the source below, the snapshot for room r
  // reports its projectionSource as r:projection_error.
  v.regions.emplace();
  v.projectionSources[roomKey] = "projection_error";
  return v;
}

}  // namespace

std::vector<roomview::RoomRuntimeAction> buildSnapshotActions(const Context& ctx, roomview::RepoRoomLister& rooms,
                                                    const SnapshotRequest& req) {
  if (isBlank(req.clientId) || isBlank(req.transportId)) return {};
  auto loaded = load(ctx, rooms, viewParams(req.databaseUrl, req.roomKey, req.clientId));
  // A failed load still yields a snapshot, with no regions in it, so the client is answered either
  // way.
  Result view = loaded ? std::move(*loaded) : failedView(req.roomKey);

  json::Value snapshot = json::Value::object();
  snapshot["type"] = nonEmptyString(req.type, kActiveRegions);
  snapshot["timestamp"] = unixMillis();
  snapshot["latestVersion"] = view.latestVersion;
  snapshot["projectionVersion"] = view.projectionVersion;
  snapshot["roomDigest"] = view.roomDigest;
  snapshot["workspaceFolderPath"] = nonEmptyString(req.workspaceFolderPath, "default");
  json::Value regions = json::Value::array();
  // A view without a region list counts as empty. The elements can be moved out because
  // dedupeRegions returns copies of its own.
  for (auto& r : dedupeRegions(view.regions.value_or(std::vector<json::Value>{}))) regions.push_back(std::move(r));
  snapshot["regions"] = std::move(regions);
  snapshot["markerOffsets"] = arrayOf(view.markerOffsets);
  snapshot["projectionSource"] = projectionSourceString(view.projectionSources);

  std::vector<roomview::RoomRuntimeAction> actions;
  actions.push_back(deliver(req.clientId, req.transportId, req.roomKey, std::move(snapshot)));
  // The claims come from the same view as the regions, so both payloads carry the same versions
  // and digest. They follow the snapshot in the list; a room without claim support gets the
  // snapshot alone.
  if (req.includeClaims && view.claimsSupported) {
    json::Value claims = json::Value::object();
    claims["type"] = kClaimsSnapshot;
    claims["timestamp"] = unixMillis();
    claims["roomKey"] = req.roomKey;
    claims["claims"] = arrayOf(view.claims);
    claims["latestVersion"] = view.latestVersion;
    claims["projectionVersion"] = view.projectionVersion;
    claims["roomDigest"] = view.roomDigest;
    actions.push_back(deliver(req.clientId, req.transportId, req.roomKey, std::move(claims)));
  }
  return actions;
}

std::vector<roomview::RoomRuntimeAction> buildJoinActions(const Context& ctx, roomview::RepoRoomLister& rooms, const JoinRequest& req) {
  if (isBlank(req.clientId) || isBlank(req.transportId)) return {};
  // Computed on every join, with or without a resume state.
  auto digest = getDigest(ctx, rooms, viewParams(req.databaseUrl, req.roomKey, req.clientId));
  // A digest that could not be computed is treated like a mismatch and leads to the full snapshot.
  if (digest && resumeMatchesDigest(req.resume, *digest)) {
    json::Value payload = json::Value::object();
    payload["type"] = kJoinResume;
    payload["timestamp"] = unixMillis();
    payload["latestVersion"] = digest->latestVersion;
    payload["projectionVersion"] = digest->projectionVersion;
    payload["roomDigest"] = digest->roomDigest;
    payload["claimsIncluded"] = false;
    return {deliver(req.clientId, req.transportId, req.roomKey, std::move(payload))};
  }
  SnapshotRequest snap;
  snap.databaseUrl = req.databaseUrl;
  snap.roomKey = req.roomKey;
  snap.clientId = req.clientId;
  snap.transportId = req.transportId;
  snap.workspaceFolderPath = req.workspaceFolderPath;
  snap.type = kActiveRegions;
  snap.includeClaims = true;
  snap.maxAgeSeconds = req.maxAgeSeconds;
  return buildSnapshotActions(ctx, rooms, snap);
}

roomview::RoomRuntimeAction buildCatchUpAction(const Context& ctx, const CatchUpRequest& req) {
  // The empty answer is filled in first, so a blank id or a store that does not open still leaves
  // a complete payload to deliver.
  json::Value payload = json::Value::object();
  payload["type"] = kCatchUpResponse;
  payload["timestamp"] = unixMillis();
  payload["operations"] = json::Value::array();
  payload["latestVersion"] = 0;

  if (!isBlank(req.clientId) && !isBlank(req.transportId)) {
    // The store borrows the process-wide handle; dropping it closes nothing.
    auto store = stores::RegionStore::open(ctx, req.databaseUrl);
    if (store) {
      // FIXME(62): a failed version read answers 0, which a client cannot tell from an empty room.
      if (auto latest = store->getLatestVersion(ctx, req.roomKey)) payload["latestVersion"] = *latest;
      // This read does not depend on the version read above, so one member may be filled while the
      // other keeps its default.
      if (auto ops = store->getOperationsSince(ctx, req.roomKey, req.sinceVersion, req.limit)) {
        payload["operations"] = arrayOf(*ops);
      }
    }
  }
  return deliver(req.clientId, req.transportId, req.roomKey, std::move(payload));
}

}  // namespace rerev::roomview
