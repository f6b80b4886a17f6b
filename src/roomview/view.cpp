/*
 * Assembles the view of a room by one path, build(), which load() runs with regions and
 * getDigest() without. The room key is first expanded to its source rooms; marker offsets and
 * claims are then read for the requested room alone, while versions, projection digests and
 * regions are gathered from each source. The hash is taken once all of this is in place and leaves
 * the regions out, so both entry points give the same digest for the same state. The first read
 * that fails ends the build with its error, so no partial view is returned.
 */
#include "roomview/view.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/propagate.h"
#include "common/text.h"
#include "roomview/dedupe.h"
#include "roomview/room_reads.h"
#include "roomview/source_rooms.h"
#include "roomview/view_digest.h"
#include "stores/projection_store.h"

namespace rerev::roomview {
namespace {

// Source room keys of a room key, nearest first; never empty.
rerev::Result<std::vector<std::string>> deriveSourceRoomKeys(const Context& ctx, const db::Handle& handle,
                                                             roomview::RepoRoomLister& rooms, const std::string& roomKey) {
  ParsedRoomKey parsed = parseRoomKey(roomKey);
  // A key that does not split into three filled parts is its own single source, taken as it
  // stands.
  if (parsed.author.empty() || parsed.repo.empty() || parsed.branch.empty()) return std::vector{roomKey};

  std::vector<std::string> candidates;
  if (isMainBranch(parsed.branch)) {
    // A main room draws on "main" (so a "master" room shares it) and on the repository's
    // unfinished and live task rooms.
    candidates.push_back("main");
    REREV_ASSIGN_OR_RETURN(auto tasks, loadActiveTaskBranches(ctx, handle, parsed.author, parsed.repo));
    for (const auto& branch : tasks) {
      // The branches arrive untrimmed, and a leading space would fail the prefix test below.
      std::string trimmed = trimSpace(branch);
      if (isLiveTaskSource(trimmed)) candidates.push_back(std::move(trimmed));
    }
    // A live room may belong to a task already listed above; roomKeysFromCandidates() drops the
    // second mention, so the place from the database order wins.
    for (const auto& room : rooms.listRepoRooms(parsed.author, parsed.repo)) {
      std::string branch = parseRoomKey(room.roomKey).branch;
      if (isLiveTaskSource(branch)) candidates.push_back(std::move(branch));
    }
  } else if (isTaskFamilyBranch(parsed.branch)) {
    candidates = taskFamilySources(parsed.branch);
  } else {
    candidates.push_back(parsed.branch);
  }
  return roomKeysFromCandidates(parsed, candidates);
}

rerev::Result<Result> build(const Context& ctx, roomview::RepoRoomLister& rooms, const Params& params, bool withRegions) {
  REREV_ASSIGN_OR_RETURN(auto handle, db::open(ctx, params.databaseUrl));
  REREV_ASSIGN_OR_RETURN(auto projections, stores::ProjectionStore::open(ctx, params.databaseUrl));
  const db::Handle& h = *handle;

  REREV_ASSIGN_OR_RETURN(auto sources, deriveSourceRoomKeys(ctx, h, rooms, params.roomKey));
  REREV_ASSIGN_OR_RETURN(auto markers, loadRoomMarkerOffsets(ctx, h, params.roomKey, params.minUpdatedAt));
  // Expiry is judged at this moment, so a claim can leave the view, and with it change the digest,
  // without a write to the database.
  REREV_ASSIGN_OR_RETURN(auto claims, loadRoomClaims(ctx, h, params.roomKey, params.excludeClient, unixMillis()));

  Result view;
  view.roomKey = params.roomKey;
  view.sourceRoomKeys = std::move(sources);
  view.markerOffsets = std::move(markers);
  view.claims = std::move(claims.claims);
  view.claimsSupported = claims.supported;

  std::vector<SourceDigest> sourceDigests;
  std::vector<json::Value> collected;
  for (const auto& key : view.sourceRoomKeys) {
    // Read as the catch-up reads it (the room heads on the full context plane), so a
    // client's versions from either agree. A read that fails is no "version 0": a client
    // would take the view for an empty log and fetch the room again from its start.
    REREV_ASSIGN_OR_RETURN(const int64_t latest, projections.regions().getLatestVersion(ctx, key));

    // A source without a stored digest is still entered below, with version 0 and an empty object,
    // so the list has one entry for each source in the same order.
    REREV_ASSIGN_OR_RETURN(auto digest, projections.getRoomProjectionDigest(ctx, key, params.repoId, params.taskId));
    if (digest) {
      const stores::RoomDigest& d = *digest;
      sourceDigests.push_back(SourceDigest{key, d.projectionVersion, d.digestJson, d.updatedAt});
      // The highest version among the sources, not their sum: sources at 7 and 12 give 12.
      // latestVersion is formed the same way.
      view.projectionVersion = std::max(view.projectionVersion, d.projectionVersion);
    } else {
      sourceDigests.push_back(SourceDigest{key, 0, json::Value::object(), std::nullopt});
    }

    if (withRegions) {
      REREV_ASSIGN_OR_RETURN(auto read,
                             projections.loadRoomRegionsProjectionFirst(ctx, key, params.repoId, params.taskId,
                                                                        params.excludeClient, params.minUpdatedAt));
      if (read.regions) {
        for (auto& r : *read.regions) collected.push_back(std::move(r));
      }
      // Filled just when regions are read, and not part of the hashed payload, so it cannot make
      // the two entry points disagree.
      view.projectionSources[key] = read.source.empty() ? "projection_unavailable" : read.source;
    }
    view.latestVersion = std::max(view.latestVersion, latest);
  }

  // Built after the loop because it needs the final maxima of both versions. Marker offsets and
  // claims in it are already filtered by `minUpdatedAt` and `excludeClient`, so digests are
  // comparable only between calls with the same parameters.
  DigestPayload payload{view.roomKey,  view.sourceRoomKeys, view.latestVersion,   view.projectionVersion,
                        sourceDigests, view.claims,         view.claimsSupported, view.markerOffsets};
  REREV_ASSIGN_OR_RETURN(auto hash, hashRoomViewPayload(payload));
  view.roomDigest = std::move(hash);

  // Regions were collected source by source, nearest first, and are deduplicated across all
  // sources together.
  if (withRegions) view.regions = dedupeRegions(collected);
  return view;
}

}  // namespace

rerev::Result<Result> load(const Context& ctx, roomview::RepoRoomLister& rooms, const Params& params) {
  return build(ctx, rooms, params, true);
}

rerev::Result<DigestResult> getDigest(const Context& ctx, roomview::RepoRoomLister& rooms, const Params& params) {
  REREV_ASSIGN_OR_RETURN(auto view, build(ctx, rooms, params, false));
  return DigestResult{std::move(view.roomKey), std::move(view.sourceRoomKeys), view.latestVersion,
                      view.projectionVersion, std::move(view.roomDigest)};
}

}  // namespace rerev::roomview
