/*
 * Keeps the stash markers in a JSON file between requests. Each operation finds the git directory
 * afresh, loads the whole store into memory, changes it there and writes it back through the one
 * save function, which also sorts. A refresh prunes by age, asks the collector for the current
 * markers, groups them by branch, drops containers without a live stash and puts newly built ones
 * in place of the rest. Pruning and building take the time as an argument, so they touch neither
 * the clock nor the file.
 */
#include "markers/stash_marker_store.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "common/digest.h"
#include "common/path.h"
#include "common/propagate.h"
#include "common/record_stream.h"
#include "common/text.h"
#include "markers/git_dir.h"
#include "markers/marker_content.h"
#include "markers/stash_collector.h"
#include "markers/state_file.h"

namespace rerev::markers {
namespace {

// In the git directory.
constexpr std::string_view kStashMarkerFile = "zenk/stash-markers.json";

}  // namespace

Result<std::string> stashMarkerStorePath(const Context& ctx, const git::GitRunner& git, const std::string& workspaceRoot) {
  REREV_ASSIGN_OR_RETURN(auto dir, resolveGitDir(ctx, git, workspaceRoot));
  return path::join({dir, kStashMarkerFile});
}

Result<PersistedStashMarkerStore> loadPersistedStashMarkerStore(const Context& ctx, const git::GitRunner& git,
                                                               const std::string& workspaceRoot) {
  REREV_ASSIGN_OR_RETURN(auto gitDir, resolveGitDir(ctx, git, workspaceRoot));
  REREV_ASSIGN_OR_RETURN(auto bytes, readStateFile(gitDir, kStashMarkerFile));
  PersistedStashMarkerStore store;
  if (!bytes) return store;
  // Clears the default of 1 so that it cannot stand in for what the file says. A 0 becomes 1
  // below; any other number is kept until the next save sets it to 1.
  store.version = 0;
  REREV_RETURN_IF_ERROR(json::decodeInto(*bytes, store));
  if (store.version == 0) store.version = 1;
  return store;
}

void sortPersistedStashMarkerStore(PersistedStashMarkerStore& store) {
  std::stable_sort(store.containers.begin(), store.containers.end(),
                   [](const auto& a, const auto& b) { return a.sourceBranch < b.sourceBranch; });
  for (auto& c : store.containers) {
    std::stable_sort(c.markers.begin(), c.markers.end(), [](const auto& a, const auto& b) {
      return std::tie(a.filePath, a.sourceStart, a.sourceEnd, a.markerId) <
             std::tie(b.filePath, b.sourceStart, b.sourceEnd, b.markerId);
    });
  }
}

// Changes the caller's store too: it comes back sorted and with version 1. The text is complete
// before the write starts, so a store that fails to encode leaves the file as it was.
Status savePersistedStashMarkerStore(const Context& ctx, const git::GitRunner& git, const std::string& workspaceRoot,
                                     PersistedStashMarkerStore& store) {
  REREV_ASSIGN_OR_RETURN(auto gitDir, resolveGitDir(ctx, git, workspaceRoot));
  store.version = 1;
  sortPersistedStashMarkerStore(store);
  REREV_ASSIGN_OR_RETURN(auto text, json::toText(store, 2));
  return writeStateFile(gitDir, kStashMarkerFile, text);
}

// The stash ref is one of the parts, and git renumbers stashes, so the same change gets another id
// once a newer stash turns its stash@{0} into stash@{1}. A missing anchor counts as 0. Changing
// the parts, their order or the separator gives ids that no longer match those already stored.
std::string stashMarkerId(const std::string& filePath, const std::string& changeKind, int64_t sourceStart,
                          int64_t sourceEnd, std::optional<int64_t> sourceAnchor, const std::string& sourceBranch,
                          const std::string& sourceRevision, const std::string& stashRef,
                          const std::string& changeContent, const std::string& changeContentHash) {
  std::string text = join({normalizeStashMarkerPath(filePath), changeKind, sourceBranch, sourceRevision, stashRef,
                           formatInt(sourceStart), formatInt(sourceEnd), formatInt(sourceAnchor.value_or(0)),
                           effectiveContentHash(changeContent, changeContentHash)},
                          "|");
  return sha256Hex(text).substr(0, 16);
}

// Both times of each marker become `now`, so a rebuild carries over no earlier createdAt.
// resolvedAt stays unset, which is how a rebuild ends a resolved state.
PersistedStashMarkerContainer buildPersistedContainer(const std::string& sourceBranch,
                                                      const std::vector<StashMarker>& markers, int64_t now) {
  PersistedStashMarkerContainer c;
  c.sourceBranch = sourceBranch;
  c.source = kStashMarkerSource;
  c.updatedAt = now;
  c.markers.reserve(markers.size());
  for (const auto& m : markers) {
    PersistedStashMarker p;
    p.markerId = stashMarkerId(m.filePath, m.changeKind, m.sourceStart, m.sourceEnd, m.sourceAnchor, m.sourceBranch,
                               m.sourceRevision, m.stashRef, m.changeContent, m.changeContentHash);
    p.filePath = normalizeStashMarkerPath(m.filePath);
    p.changeKind = m.changeKind;
    p.sourceStart = m.sourceStart;
    p.sourceEnd = m.sourceEnd;
    p.sourceAnchor = m.sourceAnchor;
    p.sourceBranch = m.sourceBranch;
    p.sourceRevision = m.sourceRevision;
    p.stashRef = m.stashRef;
    p.changeContent = normalizeMarkerContent(m.changeContent);
    p.changeContentHash = effectiveContentHash(m.changeContent, m.changeContentHash);
    p.createdAt = now;
    p.updatedAt = now;
    // Stashes of one branch can sit on different commits; the container shows the first known one,
    // while each marker keeps its own.
    if (c.sourceRevision.empty()) c.sourceRevision = m.sourceRevision;
    c.markers.push_back(std::move(p));
  }
  return c;
}

bool prunePersistedStashMarkerStore(PersistedStashMarkerStore& store, int64_t now) {
  // The comparisons below are strict. With `now` at 1,000,000,000 the cutoff is 395,200,000: a
  // container updated at that very millisecond stays, one from the millisecond before goes.
  const int64_t cutoff = now - kStashContainerMaxAgeMs;
  size_t before = store.containers.size();
  std::erase_if(store.containers, [&](const PersistedStashMarkerContainer& c) {
    return c.updatedAt < cutoff || (c.resolvedAt && *c.resolvedAt < cutoff);
  });
  return store.containers.size() != before;
}

Result<StashMarkerRefreshSummary> refreshStashMarkerContainers(const Context& ctx, const MarkerServices& svc,
                                                               const std::string& workspaceRoot,
                                                               const std::string& sourceBranch) {
  const git::GitRunner& git = svc.gitRunner();
  REREV_ASSIGN_OR_RETURN(auto store, loadPersistedStashMarkerStore(ctx, git, workspaceRoot));
  const int64_t now = svc.now();
  if (prunePersistedStashMarkerStore(store, now)) {
    // Saved before git is asked for the stashes, so expired containers stay gone even when the
    // collection below fails and returns early.
    REREV_RETURN_IF_ERROR(savePersistedStashMarkerStore(ctx, git, workspaceRoot, store));
  }
  REREV_ASSIGN_OR_RETURN(auto markers, getZenkStashMarkers(ctx, git, workspaceRoot));

  // Groups by branch, each in collection order.
  std::map<std::string, std::vector<StashMarker>> groups;
  for (auto& m : markers) groups[m.sourceBranch].push_back(std::move(m));
  auto active = [&](const std::string& branch) { return !branch.empty() && groups.contains(branch); };

  bool changed = false;
  size_t before = store.containers.size();
  // Ignores the `sourceBranch` filter: with containers for main and dev, stashes left only on main
  // and the filter main, the dev container still goes.
  std::erase_if(store.containers, [&](const auto& c) { return !active(c.sourceBranch); });
  changed = store.containers.size() != before;

  StashMarkerRefreshSummary summary;
  summary.workspaceRoot = workspaceRoot;
  summary.sourceBranch = sourceBranch;
  for (const auto& [branch, list] : groups) {
    if (branch.empty() || (!sourceBranch.empty() && branch != sourceBranch)) continue;
    PersistedStashMarkerContainer built = buildPersistedContainer(branch, list, now);
    summary.refreshedBranches++;
    summary.markerCount += static_cast<int64_t>(built.markers.size());
    auto it = std::find_if(store.containers.begin(), store.containers.end(),
                           [&](const auto& c) { return c.sourceBranch == branch; });
    if (it != store.containers.end()) {
      *it = std::move(built);
    } else {
      store.containers.push_back(std::move(built));
    }
    // A rebuilt branch needs a save even when its markers are the same, because its times have
    // moved.
    changed = true;
  }
  if (changed) {
    REREV_RETURN_IF_ERROR(savePersistedStashMarkerStore(ctx, git, workspaceRoot, store));
  }
  return summary;
}

// An empty `sourceBranch` does not mean all branches here, as it does in a refresh; it matches
// only containers whose branch is empty.
Status clearStashMarkerContainer(const Context& ctx, const MarkerServices& svc, const std::string& workspaceRoot,
                                 const std::string& sourceBranch) {
  const git::GitRunner& git = svc.gitRunner();
  REREV_ASSIGN_OR_RETURN(auto store, loadPersistedStashMarkerStore(ctx, git, workspaceRoot));
  std::erase_if(store.containers, [&](const auto& c) { return c.sourceBranch == sourceBranch; });
  return savePersistedStashMarkerStore(ctx, git, workspaceRoot, store);
}

Status pruneStashMarkerContainers(const Context& ctx, const MarkerServices& svc, const std::string& workspaceRoot) {
  const git::GitRunner& git = svc.gitRunner();
  REREV_ASSIGN_OR_RETURN(auto store, loadPersistedStashMarkerStore(ctx, git, workspaceRoot));
  // Returning here leaves the file untouched, so pruning does not create a store that does not
  // exist yet.
  if (!prunePersistedStashMarkerStore(store, svc.now())) return ok();
  return savePersistedStashMarkerStore(ctx, git, workspaceRoot, store);
}

}  // namespace rerev::markers
