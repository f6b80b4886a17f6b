#pragma once
// Projection of the stored stash markers onto the editor's current buffers: per
// visible file, the markers at their display lines with their grade, and a render
// revision that changes whenever anything the editor would draw for the file changes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/record.h"
#include "markers/marker_projection.h"
#include "markers/marker_services.h"

namespace rerev::markers {

struct RenderableStashMarker {
  std::string markerId;
  std::string filePath;  // the current path, after recorded moves
  std::string sourceBranch;
  std::string sourceRevision;
  std::string stashRef;
  std::string changeKind;
  std::optional<int64_t> displayStart;
  std::optional<int64_t> displayEnd;
  std::optional<int64_t> anchorDisplayLine;     // insertions only
  std::optional<int64_t> insertionDisplayLine;  // insertions only
  std::string projectionMethod;
  std::string projectionConfidence;
  bool isRenderable = false;
  bool isMaterializedInTarget = false;
  std::string staleReason;

  static constexpr auto fields() {
    using R = RenderableStashMarker;
    using json::field;
    return json::Fields{field("markerId", &R::markerId),
                        field("filePath", &R::filePath),
                        field("sourceBranch", &R::sourceBranch),
                        field("sourceRevision", &R::sourceRevision, json::kOmitEmpty),
                        field("stashRef", &R::stashRef, json::kOmitEmpty),
                        field("changeKind", &R::changeKind),
                        field("displayStart", &R::displayStart, json::kOmitEmpty),
                        field("displayEnd", &R::displayEnd, json::kOmitEmpty),
                        field("anchorDisplayLine", &R::anchorDisplayLine, json::kOmitEmpty),
                        field("insertionDisplayLine", &R::insertionDisplayLine, json::kOmitEmpty),
                        field("projectionMethod", &R::projectionMethod, json::kOmitEmpty),
                        field("projectionConfidence", &R::projectionConfidence, json::kOmitEmpty),
                        field("isRenderable", &R::isRenderable),
                        field("isMaterializedInTarget", &R::isMaterializedInTarget),
                        field("staleReason", &R::staleReason, json::kOmitEmpty)};
  }
};

struct RenderableStashFileMarkers {
  std::string filePath;
  std::string renderRevision;  // 16 hex digits, or "empty"
  std::vector<RenderableStashMarker> markers;

  static constexpr auto fields() {
    using R = RenderableStashFileMarkers;
    using json::field;
    return json::Fields{field("filePath", &R::filePath), field("renderRevision", &R::renderRevision),
                        field("markers", &R::markers)};
  }
};

struct RenderableStashMarkersResponse {
  std::string workspaceRoot;
  std::string currentBranch;
  std::string sourceBranchFilter;
  bool fallbackToAll = false;
  std::string source;  // "git_stash" when just filled from git, else "persisted"
  int64_t markerCount = 0;
  int64_t fileCount = 0;
  std::vector<RenderableStashFileMarkers> files;

  static constexpr auto fields() {
    using R = RenderableStashMarkersResponse;
    using json::field;
    return json::Fields{field("workspaceRoot", &R::workspaceRoot),
                        field("currentBranch", &R::currentBranch, json::kOmitEmpty),
                        field("sourceBranchFilter", &R::sourceBranchFilter, json::kOmitEmpty),
                        field("fallbackToAll", &R::fallbackToAll),
                        field("source", &R::source),
                        field("markerCount", &R::markerCount),
                        field("fileCount", &R::fileCount),
                        field("files", &R::files)};
  }
};

struct StashProjectionRequest {
  std::string workspaceRoot;
  std::string currentBranch;
  std::string sourceBranchFilter;
  std::vector<std::string> visibleFiles;
  std::vector<RenderableStashMarkerDocumentState> documentStates;
  std::string projectionPurpose;
};

// Fails only when the store cannot be loaded; an empty store is first filled from git
// (a failure there just leaves it empty).
Result<RenderableStashMarkersResponse> getRenderableStashMarkers(const Context& ctx, const MarkerServices& svc,
                                                                 const StashProjectionRequest& request);

// One file's order: kind as text, then the anchor line (else the display start), then
// the identifier.
void sortRenderableStashMarkers(std::vector<RenderableStashMarker>& markers);
// "empty" for no markers; else 16 hex digits of the SHA-256 over the current branch
// and every marker's drawn fields.
std::string renderRevisionForFile(const std::vector<RenderableStashMarker>& markers, const std::string& currentBranch);

}  // namespace rerev::markers
