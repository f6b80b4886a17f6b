/*
 * Answers a query for one line by running the remote projection for a single file and testing the
 * display lines it returns. The request is taken by value because its visible-file list is
 * replaced here before the projection reads it. That list holds the normalised target plus each
 * differing spelling found among the request's markers.
 */
#include "markers/marker_actions.h"

#include <algorithm>

#include "common/propagate.h"
#include "common/text.h"
#include "markers/marker_content.h"

namespace rerev::markers {

Result<std::vector<MarkerActionAtLine>> getMarkerActionsAtLine(const Context& ctx, const MarkerServices& svc,
                                                               const std::string& filePath, int64_t line,
                                                               RemoteProjectionRequest request) {
  std::vector<MarkerActionAtLine> out;
  if (svc.mappers == nullptr) return out;
  const std::string target = normalizeZenkPath(filePath);
  // The one visible file, in every spelling the markers use for it.
  request.visibleFiles.assign(1, target);
  for (const auto& m : request.markers) {
    if (normalizeZenkPath(m.filePath) != target) continue;
    std::string spelled = normalizeStashMarkerPath(m.filePath);
    if (std::find(request.visibleFiles.begin(), request.visibleFiles.end(), spelled) == request.visibleFiles.end()) {
      request.visibleFiles.push_back(std::move(spelled));
    }
  }
  REREV_ASSIGN_OR_RETURN(RenderableRemoteMarkersResponse projected, getRenderableRemoteMarkers(ctx, svc, request));
  for (const auto& file : projected.files) {
    if (normalizeZenkPath(file.filePath) != target) continue;
    for (const auto& m : file.markers) {
      if (!m.isRenderable || m.isMaterializedInTarget) continue;
      int64_t insertionLine = m.insertionDisplayLine.value_or(0);
      // A missing display line and a 0 count alike: the start falls back to the insertion line,
      // the end to the start.
      int64_t start = m.displayStart.value_or(0) != 0 ? *m.displayStart : insertionLine;
      int64_t end = m.displayEnd.value_or(0) != 0 ? *m.displayEnd : start;
      bool match = false;
      if (m.changeKind == kChangeInsertion) {
        // An insertion answers at one line only, however long its range; other kinds answer
        // anywhere in their inclusive range.
        match = line == (insertionLine != 0 ? insertionLine : start);
      } else {
        match = start <= line && line <= end;
      }
      if (!match) continue;
      out.push_back(MarkerActionAtLine{target, trimSpace(m.clientId), m.baselineStart, m.baselineEnd, m.changeKind,
                                       true});
    }
  }
  return out;
}

}  // namespace rerev::markers
