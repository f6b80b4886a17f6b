#pragma once
// The stash marker store: the markers of the auto-stashes, one container per source
// branch, kept in "zenk/stash-markers.json" in the git directory. Plain load, change,
// save; nothing stays in memory between requests. The file is replaced whole, so a
// writer that dies mid-write leaves the old store.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/record.h"
#include "markers/marker_services.h"
#include "markers/stash_marker.h"

namespace rerev::markers {

inline constexpr const char* kStashMarkerSource = "git_stash";
inline constexpr int64_t kStashContainerMaxAgeMs = 7LL * 24 * 60 * 60 * 1000;

// A StashMarker as the store keeps it, with its id and times; its stashRef is left out
// when empty, where the listed marker always writes it.
struct PersistedStashMarker {
  std::string markerId;  // 16 hex digits, stashMarkerId
  std::string filePath;  // normalizeStashMarkerPath form
  std::string changeKind;
  int64_t sourceStart = 0;
  int64_t sourceEnd = 0;
  std::optional<int64_t> sourceAnchor;
  std::string sourceBranch;
  std::string sourceRevision;
  std::string stashRef;
  std::string changeContent;
  std::string changeContentHash;
  int64_t createdAt = 0;
  int64_t updatedAt = 0;

  friend bool operator==(const PersistedStashMarker&, const PersistedStashMarker&) = default;

  static constexpr auto fields() {
    using R = PersistedStashMarker;
    using json::field;
    return json::Fields{field("markerId", &R::markerId),
                        field("filePath", &R::filePath),
                        field("changeKind", &R::changeKind),
                        field("sourceStart", &R::sourceStart),
                        field("sourceEnd", &R::sourceEnd),
                        field("sourceAnchor", &R::sourceAnchor, json::kOmitEmpty),
                        field("sourceBranch", &R::sourceBranch),
                        field("sourceRevision", &R::sourceRevision, json::kOmitEmpty),
                        field("stashRef", &R::stashRef, json::kOmitEmpty),
                        field("changeContent", &R::changeContent, json::kOmitEmpty),
                        field("changeContentHash", &R::changeContentHash, json::kOmitEmpty),
                        field("createdAt", &R::createdAt),
                        field("updatedAt", &R::updatedAt)};
  }
};

struct PersistedStashMarkerContainer {
  std::string sourceBranch;
  std::string sourceRevision;  // the first non-empty revision of its markers
  std::string source;          // "git_stash"
  int64_t updatedAt = 0;
  std::optional<int64_t> resolvedAt;  // never set here; kept until a rebuild
  std::vector<PersistedStashMarker> markers;

  friend bool operator==(const PersistedStashMarkerContainer&, const PersistedStashMarkerContainer&) = default;

  static constexpr auto fields() {
    using R = PersistedStashMarkerContainer;
    using json::field;
    return json::Fields{field("sourceBranch", &R::sourceBranch),
                        field("sourceRevision", &R::sourceRevision, json::kOmitEmpty),
                        field("source", &R::source),
                        field("updatedAt", &R::updatedAt),
                        field("resolvedAt", &R::resolvedAt, json::kOmitEmpty),
                        field("markers", &R::markers)};
  }
};

struct PersistedStashMarkerStore {
  int64_t version = 1;
  std::vector<PersistedStashMarkerContainer> containers;

  static constexpr auto fields() {
    using R = PersistedStashMarkerStore;
    using json::field;
    return json::Fields{field("version", &R::version), field("containers", &R::containers)};
  }
};

struct StashMarkerRefreshSummary {
  std::string workspaceRoot;
  std::string sourceBranch;  // the filter as given
  int64_t refreshedBranches = 0;
  int64_t markerCount = 0;
  std::string source = kStashMarkerSource;

  static constexpr auto fields() {
    using R = StashMarkerRefreshSummary;
    using json::field;
    return json::Fields{field("workspaceRoot", &R::workspaceRoot),
                        field("sourceBranch", &R::sourceBranch, json::kOmitEmpty),
                        field("refreshedBranches", &R::refreshedBranches),
                        field("markerCount", &R::markerCount),
                        field("source", &R::source)};
  }
};

// "<git dir>/zenk/stash-markers.json", or git's error.
Result<std::string> stashMarkerStorePath(const Context& ctx, const git::GitRunner& git, const std::string& workspaceRoot);

// A missing file is an empty store of version 1; any other read error, and text that
// does not decode, is the error (the file is left alone). Version 0 reads as 1.
Result<PersistedStashMarkerStore> loadPersistedStashMarkerStore(const Context& ctx, const git::GitRunner& git,
                                                               const std::string& workspaceRoot);
// Sorts the containers and their markers, sets version 1 and replaces the file
// (two-space indentation, no final line feed, mode 0644).
Status savePersistedStashMarkerStore(const Context& ctx, const git::GitRunner& git, const std::string& workspaceRoot,
                                     PersistedStashMarkerStore& store);
// The store's sort: containers by branch, markers by path, start, end and identifier.
void sortPersistedStashMarkerStore(PersistedStashMarkerStore& store);

// The first 16 hex digits of the SHA-256 of the marker's nine identifying parts.
std::string stashMarkerId(const std::string& filePath, const std::string& changeKind, int64_t sourceStart,
                          int64_t sourceEnd, std::optional<int64_t> sourceAnchor, const std::string& sourceBranch,
                          const std::string& sourceRevision, const std::string& stashRef,
                          const std::string& changeContent, const std::string& changeContentHash);

PersistedStashMarkerContainer buildPersistedContainer(const std::string& sourceBranch,
                                                      const std::vector<StashMarker>& markers, int64_t now);

// Drops the containers built, or resolved, more than seven days before `now`; true
// when any went.
bool prunePersistedStashMarkerStore(PersistedStashMarkerStore& store, int64_t now);

// Rebuilds the containers of the current auto-stashes (all branches, or only
// `sourceBranch`), dropping those whose branch has no auto-stash left.
Result<StashMarkerRefreshSummary> refreshStashMarkerContainers(const Context& ctx, const MarkerServices& svc,
                                                               const std::string& workspaceRoot,
                                                               const std::string& sourceBranch);
// Removes every container of exactly that branch and saves, even when none was there.
Status clearStashMarkerContainer(const Context& ctx, const MarkerServices& svc, const std::string& workspaceRoot,
                                 const std::string& sourceBranch);
// Prunes with the current time; saves only when a container went.
Status pruneStashMarkerContainers(const Context& ctx, const MarkerServices& svc, const std::string& workspaceRoot);

}  // namespace rerev::markers
