/*
 * Places stored stash markers on the lines of the current buffers and groups them by file. The
 * store is loaded first and filled from git when it holds no containers; the branch filter then
 * picks the containers. Each marker of those gets its current path, a mapped line or range, and a
 * grade that depends on the mapped lines. Sorting comes before the render revision, because the
 * revision hashes the markers in list order. The file cache, document states and mapping are
 * shared by all markers of one request.
 */
#include "markers/stash_projection.h"

#include <algorithm>
#include <map>

#include "common/digest.h"
#include "common/text.h"
#include "markers/marker_content.h"
#include "markers/path_lineage_store.h"
#include "markers/stash_marker_store.h"

namespace rerev::markers {
namespace {

// An absent line counts as 0, so such a marker sorts ahead of the positive lines of its kind.
int64_t derefInt(const std::optional<int64_t>& v) { return v.value_or(0); }

// Absent becomes empty text rather than "0", so a line that disappears changes the revision even
// if it was 0.
std::string optText(const std::optional<int64_t>& v) { return v ? formatInt(*v) : std::string(); }


}  // namespace

// An insertion goes by the line it is anchored to, not the one it is drawn at: anchored at 10 and
// drawn at 11, it sorts as 10.
void sortRenderableStashMarkers(std::vector<RenderableStashMarker>& markers) {
  auto line = [](const RenderableStashMarker& m) {
    return m.anchorDisplayLine ? *m.anchorDisplayLine : derefInt(m.displayStart);
  };
  // The identifier as last key makes the order, and with it the render revision, independent of
  // the order in which the containers list the markers.
  std::stable_sort(markers.begin(), markers.end(), [&](const auto& a, const auto& b) {
    if (a.changeKind != b.changeKind) return a.changeKind < b.changeKind;
    int64_t la = line(a), lb = line(b);
    if (la != lb) return la < lb;
    return a.markerId < b.markerId;
  });
}

// Hashes the branch, then ";" and the "|"-joined fields of each marker. The list must already be
// sorted, since the same markers in another order give another revision. A drawn field added to
// the marker has to be added here too, or its changes go unnoticed.
std::string renderRevisionForFile(const std::vector<RenderableStashMarker>& markers, const std::string& currentBranch) {
  if (markers.empty()) return "empty";
  std::string text = currentBranch;
  for (const auto& m : markers) {
    text.push_back(';');
    text += join({m.markerId, m.filePath, m.sourceBranch, m.sourceRevision, m.stashRef, m.changeKind,
                  optText(m.displayStart), optText(m.displayEnd), optText(m.anchorDisplayLine),
                  optText(m.insertionDisplayLine), m.projectionMethod, m.projectionConfidence,
                  formatBool(m.isRenderable), formatBool(m.isMaterializedInTarget), m.staleReason},
                 "|");
  }
  return sha256Hex(text).substr(0, 16);
}

Result<RenderableStashMarkersResponse> getRenderableStashMarkers(const Context& ctx, const MarkerServices& svc,
                                                                 const StashProjectionRequest& request) {
  const git::GitRunner& git = svc.gitRunner();
  const std::string& root = request.workspaceRoot;
  auto store = loadPersistedStashMarkerStore(ctx, git, root);
  if (!store) return std::unexpected(store.error());

  RenderableStashMarkersResponse response;
  response.workspaceRoot = root;
  response.currentBranch = request.currentBranch;
  response.sourceBranchFilter = request.sourceBranchFilter;
  response.source = "persisted";
  // When the refresh fails, the request goes on with the empty store and "source" stays
  // "persisted". After a successful one the store has to be loaded again, because `store` still
  // holds the earlier content; a failure of that second load ends the request.
  if (store->containers.empty()) {
    auto refreshed = refreshStashMarkerContainers(ctx, svc, root, request.sourceBranchFilter);
    if (refreshed) {
      store = loadPersistedStashMarkerStore(ctx, git, root);
      if (!store) return std::unexpected(store.error());
      response.source = kStashMarkerSource;
    }
  }

  // These pointers refer into `store->containers`, so `store` must not be reassigned or changed
  // from here on.
  std::vector<const PersistedStashMarkerContainer*> used;
  for (const auto& c : store->containers) {
    if (request.sourceBranchFilter.empty() || c.sourceBranch == request.sourceBranchFilter) used.push_back(&c);
  }
  // A filter that matches no container selects all of them instead of giving an empty answer: with
  // "dev" asked and only "main" stored, the markers of "main" come back with `fallbackToAll` set.
  if (used.empty() && !request.sourceBranchFilter.empty() && !store->containers.empty()) {
    for (const auto& c : store->containers) used.push_back(&c);
    response.fallbackToAll = true;
  }

  const auto visible = fileSet(request.visibleFiles);
  const std::string purpose = normalizeProjectionPurpose(request.projectionPurpose);
  WorkingTreeFileCache cache;
  std::vector<PathMoveRecord> lineage;
  // A lineage that cannot be loaded is no error here: the paths are then resolved against an empty
  // list of moves. If the context caused it, the check at the end refuses the answer.
  if (auto loaded = loadPathLineageStore(ctx, git, root)) lineage = std::move(loaded->records);
  DocumentStates states(request.documentStates);
  MarkerMapping mapping(ctx, svc.mappers, root);

  std::map<std::string, std::vector<RenderableStashMarker>> byPath;
  for (const PersistedStashMarkerContainer* c : used) {
    for (const PersistedStashMarker& m : c->markers) {
      // The visible-file test, the buffer lookup and the grouping all use the path after moves, so
      // a marker recorded under an old name shows up in the renamed file.
      std::string current = normalizeStashMarkerPath(resolveLineagePath(lineage, m.sourceBranch, m.filePath));
      if (visible && !visible->contains(current)) continue;
      RenderableStashMarker r;
      r.markerId = m.markerId;
      r.filePath = current;
      r.sourceBranch = m.sourceBranch;
      r.sourceRevision = m.sourceRevision;
      r.stashRef = m.stashRef;
      r.changeKind = m.changeKind;

      const DocumentStates::Buffer buffer = states.of(current);

      OutcomeInputs in = markerOutcomeInputs(purpose, m);
      if (m.changeKind == kChangeInsertion) {
        int64_t anchor = m.sourceAnchor ? *m.sourceAnchor : m.sourceStart;
        in.invalidPayload = anchor < 0;
        anchor = std::max<int64_t>(anchor, 0);
        ProjectedInsertion p = mapping.placeInsertion(current, m.sourceBranch, m.sourceRevision, request.currentBranch,
                                                      anchor, wrapAdd(anchor, 1), 0, buffer, in);
        r.anchorDisplayLine = p.anchorLine;
        r.insertionDisplayLine = p.insertionLine;
        // An insertion covers no existing lines, so its start and end are both the insertion line.
        r.displayStart = p.insertionLine;
        r.displayEnd = p.insertionLine;
      } else {
        in.invalidPayload = m.sourceStart < 1 || m.sourceEnd < 1;
        ClampedRange c = mapping.placeRange(current, m.sourceBranch, m.sourceRevision, request.currentBranch,
                                            m.sourceStart, m.sourceEnd, buffer, in);
        r.displayStart = c.start;
        r.displayEnd = c.end;
      }
      // The grade takes the mapped lines into account, so they are copied in after placement and
      // before grading.
      in.displayStart = r.displayStart;
      in.displayEnd = r.displayEnd;
      ProjectionOutcome o = gradeProjectedMarker(in, root, current, &cache);
      r.projectionMethod = o.projectionMethod;
      r.projectionConfidence = o.projectionConfidence;
      r.isRenderable = o.isRenderable;
      r.isMaterializedInTarget = o.isMaterializedInTarget;
      r.staleReason = o.staleReason;
      byPath[current].push_back(std::move(r));
    }
  }

  // The map iterates in path order, which fixes the order of the files in the answer. The revision
  // and the count are taken before the list is moved out.
  for (auto& [filePath, list] : byPath) {
    sortRenderableStashMarkers(list);
    RenderableStashFileMarkers file;
    file.filePath = filePath;
    file.renderRevision = renderRevisionForFile(list, request.currentBranch);
    response.markerCount += static_cast<int64_t>(list.size());
    file.markers = std::move(list);
    response.files.push_back(std::move(file));
  }
  response.fileCount = static_cast<int64_t>(response.files.size());
  // A mapping or lineage read the context stopped reads as "none": no answer.
  if (auto e = ctx.err()) return fail(*e);
  return response;
}

}  // namespace rerev::markers
