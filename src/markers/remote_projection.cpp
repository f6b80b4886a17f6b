#include "markers/remote_projection.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <unordered_map>

#include "common/digest.h"
#include "common/text.h"
#include "markers/marker_content.h"

namespace rerev::markers {
namespace {


// Go's int64 arithmetic wraps; so does this.
int64_t wrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, res.ptr);
}

void appendOpt(std::string& out, const std::optional<int64_t>& v) {
  if (v) appendInt(out, *v);
}

bool markerLess(const RenderableRemoteMarker& a, const RenderableRemoteMarker& b) {
  if (a.anchorBaselineBefore != b.anchorBaselineBefore) return a.anchorBaselineBefore < b.anchorBaselineBefore;
  if (a.orderKey != b.orderKey) return a.orderKey < b.orderKey;
  if (a.markerRev != b.markerRev) return a.markerRev < b.markerRev;
  if (a.clientId != b.clientId) return a.clientId < b.clientId;
  if (a.markerId != b.markerId) return a.markerId < b.markerId;
  return a.lookupKey < b.lookupKey;
}

RenderableRemoteMarker startFrom(RenderableRemoteMarkerInput&& in, std::string lookupKey, std::string path) {
  RenderableRemoteMarker r;
  r.lookupKey = std::move(lookupKey);
  r.filePath = std::move(path);
  r.clientId = std::move(in.clientId);
  r.sourceBranch = std::move(in.sourceBranch);
  r.sourceRevision = std::move(in.sourceRevision);
  r.changeKind = std::move(in.changeKind);
  r.baselineStart = in.baselineStart;
  r.baselineEnd = in.baselineEnd;
  r.anchorBaselineBefore = in.anchorBaselineBefore;
  r.anchorBaselineAfter = in.anchorBaselineAfter;
  r.markerId = std::move(in.markerId);
  r.markerRev = in.markerRev;
  r.orderKey = in.orderKey;
  r.anchorLineUuidBefore = std::move(in.anchorLineUuidBefore);
  r.anchorLineUuidAfter = std::move(in.anchorLineUuidAfter);
  r.anchorContextHash = std::move(in.anchorContextHash);
  return r;
}

}  // namespace

namespace {

// Steps 1 to 6 of the fill: everything but the content hash.
void fillRemoteMarkerIdentity(RenderableRemoteMarkerInput& m) {
  const bool insertion = m.changeKind == kChangeInsertion;
  if (m.anchorBaselineBefore < 1) {
    if (insertion && m.baselineStart >= 0) {
      m.anchorBaselineBefore = m.baselineStart;
    } else {
      m.anchorBaselineBefore = m.baselineStart >= 1 ? m.baselineStart : 0;
    }
  }
  if (m.anchorBaselineAfter < 1) {
    if (insertion) {
      m.anchorBaselineAfter = wrapAdd(m.anchorBaselineBefore, 1);
    } else {
      m.anchorBaselineAfter = m.baselineEnd >= 1 ? m.baselineEnd : m.anchorBaselineBefore;
    }
  }
  if (isBlank(m.markerId)) {
    std::string text = join({normalizeStashMarkerPath(m.filePath), m.clientId, m.changeKind, formatInt(m.baselineStart),
                             formatInt(m.baselineEnd), formatInt(m.anchorBaselineBefore),
                             formatInt(m.anchorBaselineAfter)},
                            "|");
    m.markerId = sha256Hex(text).substr(0, 24);
  }
  if (m.markerRev < 1) m.markerRev = 1;
  if (m.orderKey < 1) m.orderKey = wrapAdd(wrapMul(m.anchorBaselineBefore, 1000000), wrapMul(m.baselineEnd, 1000));
  if (isBlank(m.anchorContextHash)) {
    std::string text =
        join({m.changeKind, formatInt(m.baselineStart), formatInt(m.baselineEnd), m.markerId}, "|");
    m.anchorContextHash = sha256Hex(text).substr(0, 12);
  }
}

}  // namespace

RenderableRemoteMarkerInput fillRemoteMarkerMetadata(RenderableRemoteMarkerInput m) {
  fillRemoteMarkerIdentity(m);
  if (isBlank(m.changeContentHash) && !isBlank(m.changeContent)) {
    m.changeContentHash = markerContentHash(normalizeMarkerContent(m.changeContent));
  }
  return m;
}

std::string remoteLookupKey(const RenderableRemoteMarkerInput& m) {
  std::string key = normalizeStashMarkerPath(m.filePath);
  key.reserve(key.size() + m.clientId.size() + m.markerId.size() + 96);
  for (std::string_view part : {std::string_view(m.clientId), std::string_view(m.changeKind)}) {
    key.push_back('|');
    key.append(part);
  }
  for (int64_t v : {m.baselineStart, m.baselineEnd, m.anchorBaselineBefore, m.anchorBaselineAfter}) {
    key.push_back('|');
    appendInt(key, v);
  }
  key.push_back('|');
  key.append(m.markerId);
  key.push_back('|');
  appendInt(key, m.orderKey);
  return key;
}

std::string remoteInsertionStackKey(const RenderableRemoteMarker& m) {
  return join({normalizeStashMarkerPath(m.filePath), formatInt(m.anchorBaselineBefore),
               formatInt(m.anchorBaselineAfter)},
              "|");
}

void sortRenderableRemoteMarkers(std::vector<RenderableRemoteMarker>& markers) {
  // The records are large: order their places, then move each once.
  std::vector<size_t> order(markers.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return markerLess(markers[a], markers[b]); });
  std::vector<RenderableRemoteMarker> sorted;
  sorted.reserve(markers.size());
  for (size_t i : order) sorted.push_back(std::move(markers[i]));
  markers = std::move(sorted);
}

void applyRemoteInsertionStacking(std::vector<RenderableRemoteMarker>& markers) {
  std::map<std::string, std::vector<size_t>> groups;
  for (size_t i = 0; i < markers.size(); ++i) {
    const auto& m = markers[i];
    if (m.changeKind == kChangeInsertion && m.isRenderable) groups[remoteInsertionStackKey(m)].push_back(i);
  }
  for (auto& [key, members] : groups) {
    std::stable_sort(members.begin(), members.end(),
                     [&](size_t a, size_t b) { return markerLess(markers[a], markers[b]); });
    bool composite = members.size() > 1 && std::none_of(members.begin(), members.end(), [&](size_t i) {
                       return !isBlank(markers[i].anchorLineUuidBefore) || !isBlank(markers[i].anchorLineUuidAfter);
                     });
    std::vector<std::string> children;
    children.reserve(members.size());
    for (size_t i : members) children.push_back(markers[i].lookupKey);
    for (size_t place = 0; place < members.size(); ++place) {
      auto& m = markers[members[place]];
      m.stackKey = key;
      m.stackSize = static_cast<int64_t>(members.size());
      m.stackIndex = static_cast<int64_t>(place);
      m.stackChildLookupKeys = children;
      m.isStackLeader = place == 0;
      m.isCompositeCompatibility = composite;
      if (composite) m.compositeReason = kCompositeLegacyAnchorIdsMissing;
      if (place > 0) {
        m.isRenderable = false;
        m.staleReason = composite ? kStaleCompatibilityCollapsed : kStaleStackCollapsed;
      }
    }
  }
}

std::string renderRevisionForRemoteFile(const std::vector<RenderableRemoteMarker>& markers,
                                        const std::string& currentBranch) {
  std::string text = currentBranch;
  text.reserve(currentBranch.size() + markers.size() * 256);
  for (const auto& m : markers) {
    text.push_back(';');
    text += m.lookupKey;
    text.push_back('|');
    text += m.filePath;
    text.push_back('|');
    text += m.clientId;
    text.push_back('|');
    text += m.sourceBranch;
    text.push_back('|');
    text += m.sourceRevision;
    text.push_back('|');
    text += m.changeKind;
    text.push_back('|');
    appendOpt(text, m.displayStart);
    text.push_back('|');
    appendOpt(text, m.displayEnd);
    text.push_back('|');
    appendOpt(text, m.anchorDisplayLine);
    text.push_back('|');
    appendOpt(text, m.insertionDisplayLine);
    text.push_back('|');
    text += m.projectionMethod;
    text.push_back('|');
    text += m.projectionConfidence;
    text.push_back('|');
    text += m.stackKey;
    text.push_back('|');
    appendInt(text, m.stackSize);
    text.push_back('|');
    appendInt(text, m.stackIndex);
    text.push_back('|');
    text += m.isStackLeader ? "true" : "false";
    text.push_back('|');
    text += m.isCompositeCompatibility ? "true" : "false";
    text.push_back('|');
    text += m.compositeReason;
    text.push_back('|');
    for (size_t k = 0; k < m.stackChildLookupKeys.size(); ++k) {
      if (k > 0) text.push_back(',');
      text += m.stackChildLookupKeys[k];
    }
    text.push_back('|');
    text += m.isRenderable ? "true" : "false";
    text.push_back('|');
    text += m.isMaterializedInTarget ? "true" : "false";
    text.push_back('|');
    text += m.staleReason;
  }
  return sha256Hex(text).substr(0, 16);
}

RenderableRemoteMarkersResponse getRenderableRemoteMarkers(const Context& ctx, const MarkerServices& svc,
                                                           const RemoteProjectionRequest& request) {
  const std::string& root = request.workspaceRoot;
  const auto visible = fileSet(request.visibleFiles);
  DocumentStates states(request.documentStates);
  const std::string purpose = normalizeProjectionPurpose(request.projectionPurpose);
  WorkingTreeFileCache cache;
  MarkerMapping mapping(ctx, svc.mappers, root);
  std::map<std::string, std::vector<RenderableRemoteMarker>> byPath;

  for (const auto& input : request.markers) {
    // The content hash a fill would derive only ever meets the materialisation test,
    // where it says no more than comparing the content itself: it is not computed.
    RenderableRemoteMarkerInput m = input;
    fillRemoteMarkerIdentity(m);
    std::string path = normalizeStashMarkerPath(m.filePath);
    if (path.empty() || (visible && !visible->contains(path))) continue;
    const auto [mutations, lineCount] = states.of(path);
    std::optional<int64_t> displayStart, displayEnd, anchorDisplayLine, insertionDisplayLine;
    OutcomeInputs in;
    in.purpose = purpose;
    in.changeKind = m.changeKind;
    in.changeContent = m.changeContent;
    in.changeContentHash = m.changeContentHash;
    if (m.changeKind == kChangeInsertion) {
      int64_t anchor = m.anchorBaselineBefore;
      int64_t next = m.anchorBaselineAfter > anchor ? m.anchorBaselineAfter : wrapAdd(anchor, 1);
      auto a = mapping.mapSourceLineToDisplay(path, m.sourceBranch, m.sourceRevision, request.currentBranch, anchor,
                                              *mutations);
      auto n = mapping.mapSourceLineToDisplay(path, m.sourceBranch, m.sourceRevision, request.currentBranch, next,
                                              *mutations);
      ProjectedInsertion p = normalizeProjectedInsertion(a.start, n.start, m.offset, lineCount);
      anchorDisplayLine = p.anchorLine;
      insertionDisplayLine = p.insertionLine;
      displayStart = p.insertionLine;
      displayEnd = p.insertionLine;
      in.clamped = p.clamped;
      in.invalidAnchor = m.anchorBaselineAfter <= m.anchorBaselineBefore;
      in.crossBranchMiss = (a.attempted && !a.mapped) || (n.attempted && !n.mapped);
      in.workingTreeMiss = !a.workingTreeOk || !n.workingTreeOk;
    } else {
      in.invalidPayload = m.baselineStart < 1 || m.baselineEnd < 1;
      int64_t start = std::max<int64_t>(m.baselineStart, 1);
      int64_t end = std::max(m.baselineEnd, start);
      auto d = mapping.mapSourceRangeToDisplay(path, m.sourceBranch, m.sourceRevision, request.currentBranch, start,
                                               end, *mutations);
      ClampedRange c = clampDisplayRange(d.start, d.end, lineCount);
      displayStart = c.start;
      displayEnd = c.end;
      in.clamped = c.clamped || m.baselineStart < 1 || m.baselineEnd < start;
      in.crossBranchMiss = d.attempted && !d.mapped;
      in.workingTreeMiss = !d.workingTreeOk;
    }
    in.displayStart = displayStart;
    in.displayEnd = displayEnd;
    ProjectionOutcome o = gradeProjectedMarker(in, root, path, &cache);

    std::string lookupKey = remoteLookupKey(m);
    RenderableRemoteMarker r = startFrom(std::move(m), std::move(lookupKey), path);
    r.displayStart = displayStart;
    r.displayEnd = displayEnd;
    r.anchorDisplayLine = anchorDisplayLine;
    r.insertionDisplayLine = insertionDisplayLine;
    r.projectionMethod = std::move(o.projectionMethod);
    r.projectionConfidence = std::move(o.projectionConfidence);
    r.isRenderable = o.isRenderable;
    r.isMaterializedInTarget = o.isMaterializedInTarget;
    r.staleReason = std::move(o.staleReason);
    byPath[path].push_back(std::move(r));
  }

  RenderableRemoteMarkersResponse response;
  response.workspaceRoot = root;
  response.currentBranch = request.currentBranch;
  for (auto& [path, list] : byPath) {
    applyRemoteInsertionStacking(list);
    sortRenderableRemoteMarkers(list);
    RenderableRemoteFileMarkers file;
    file.filePath = path;
    file.renderRevision = renderRevisionForRemoteFile(list, request.currentBranch);
    response.markerCount += static_cast<int64_t>(list.size());
    file.markers = std::move(list);
    response.files.push_back(std::move(file));
  }
  response.fileCount = static_cast<int64_t>(response.files.size());
  return response;
}

}  // namespace rerev::markers
