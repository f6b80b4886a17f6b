#include "markers/remote_projection.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <unordered_map>

#include "common/digest.h"
#include "common/text.h"
#include "markers/marker_content.h"

namespace rerev::markers {
namespace {


// Products wrap around like sums (wrapAdd).
int64_t wrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

void appendInt(std::string& out, int64_t v) {
  if (v >= 0 && v < 10) {  // stack sizes and places, mostly
    out.push_back(static_cast<char>('0' + v));
    return;
  }
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, static_cast<size_t>(res.ptr - buf));  // the counted form: no iterator range
}

// Writes into room made beforehand: short parts are copied inline, without a call per
// part, which is what the many short texts of a marker cost most.
class RawWriter {
 public:
  explicit RawWriter(char* at) : p_(at) {}
  char* end() const { return p_; }
  void put(char c) { *p_++ = c; }
  [[gnu::always_inline]] void put(std::string_view s) {
    const size_t n = s.size();
    const char* q = s.data();
    if (n >= 8 && n <= 16) {
      uint64_t a, b;
      std::memcpy(&a, q, 8);
      std::memcpy(&b, q + n - 8, 8);
      std::memcpy(p_, &a, 8);
      std::memcpy(p_ + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
      uint32_t a, b;
      std::memcpy(&a, q, 4);
      std::memcpy(&b, q + n - 4, 4);
      std::memcpy(p_, &a, 4);
      std::memcpy(p_ + n - 4, &b, 4);
    } else if (n < 4) {
      for (size_t i = 0; i < n; ++i) p_[i] = q[i];
    } else {
      std::memcpy(p_, q, n);
    }
    p_ += n;
  }
  [[gnu::always_inline]] void putInt(int64_t v) {
    if (v >= 0 && v < 10) {
      *p_++ = static_cast<char>('0' + v);
      return;
    }
    p_ = std::to_chars(p_, p_ + kIntRoom, v).ptr;
  }
  void putOpt(const std::optional<int64_t>& v) {
    if (v) putInt(*v);
  }
  void putBool(bool b) { put(b ? std::string_view("true") : std::string_view("false")); }
  static constexpr size_t kIntRoom = 20;  // "-9223372036854775808"

 private:
  char* p_;
};

// The marker order over anything that carries the ordering fields.
template <class A, class B>
bool orderedBefore(const A& a, const B& b) {
  if (a.anchorBaselineBefore != b.anchorBaselineBefore) return a.anchorBaselineBefore < b.anchorBaselineBefore;
  if (a.orderKey != b.orderKey) return a.orderKey < b.orderKey;
  if (a.markerRev != b.markerRev) return a.markerRev < b.markerRev;
  if (a.clientId() != b.clientId()) return a.clientId() < b.clientId();
  if (a.markerId != b.markerId) return a.markerId < b.markerId;
  return a.lookupKey < b.lookupKey;
}

// A projected marker's ordering fields, seen the way those of a marker still being
// worked on are.
struct OrderView {
  const RenderableRemoteMarker& m;
  int64_t anchorBaselineBefore, orderKey, markerRev;
  const std::string& markerId;
  const std::string& lookupKey;
  explicit OrderView(const RenderableRemoteMarker& r)
      : m(r),
        anchorBaselineBefore(r.anchorBaselineBefore),
        orderKey(r.orderKey),
        markerRev(r.markerRev),
        markerId(r.markerId),
        lookupKey(r.lookupKey) {}
  const std::string& clientId() const { return m.clientId; }
};

bool markerLess(const RenderableRemoteMarker& a, const RenderableRemoteMarker& b) {
  return orderedBefore(OrderView(a), OrderView(b));
}

// What the fill gives a marker: its anchors, revision, order key and the two
// identities, taken from the input where it has them, and its lookup key.
struct Identity {
  int64_t anchorBaselineBefore = 0;
  int64_t anchorBaselineAfter = 0;
  int64_t markerRev = 0;
  int64_t orderKey = 0;
  std::string markerId;
  std::string anchorContextHash;
  std::string lookupKey;
};

Identity identityOf(const RenderableRemoteMarkerInput& m, std::string_view normalizedPath) {
  Identity id;
  const bool insertion = m.changeKind == kChangeInsertion;
  id.anchorBaselineBefore = m.anchorBaselineBefore;
  if (id.anchorBaselineBefore < 1) {
    if (insertion && m.baselineStart >= 0) {
      id.anchorBaselineBefore = m.baselineStart;
    } else {
      id.anchorBaselineBefore = m.baselineStart >= 1 ? m.baselineStart : 0;
    }
  }
  id.anchorBaselineAfter = m.anchorBaselineAfter;
  if (id.anchorBaselineAfter < 1) {
    if (insertion) {
      id.anchorBaselineAfter = wrapAdd(id.anchorBaselineBefore, 1);
    } else {
      id.anchorBaselineAfter = m.baselineEnd >= 1 ? m.baselineEnd : id.anchorBaselineBefore;
    }
  }
  // The lookup key is written whole into room made for its longest form; its head
  // (path|client|kind|start|end|before|after) is the text the identity is derived from.
  std::string& key = id.lookupKey;
  key.resize(normalizedPath.size() + m.clientId.size() + m.changeKind.size() + std::max<size_t>(m.markerId.size(), 24) +
             8 + 5 * RawWriter::kIntRoom);
  RawWriter w(key.data());
  w.put(normalizedPath);
  w.put('|');
  w.put(m.clientId);
  w.put('|');
  w.put(m.changeKind);
  for (int64_t v : {m.baselineStart, m.baselineEnd, id.anchorBaselineBefore, id.anchorBaselineAfter}) {
    w.put('|');
    w.putInt(v);
  }
  const std::string_view head(key.data(), static_cast<size_t>(w.end() - key.data()));
  if (isBlank(m.markerId)) {
    id.markerId = sha256HexText(head).text().substr(0, 24);
  } else {
    id.markerId = m.markerId;
  }
  id.markerRev = m.markerRev < 1 ? 1 : m.markerRev;
  id.orderKey = m.orderKey;
  if (id.orderKey < 1) id.orderKey = wrapAdd(wrapMul(id.anchorBaselineBefore, 1000000), wrapMul(m.baselineEnd, 1000));
  w.put('|');
  w.put(id.markerId);
  w.put('|');
  w.putInt(id.orderKey);
  key.resize(static_cast<size_t>(w.end() - key.data()));
  if (isBlank(m.anchorContextHash)) {
    // kind|start|end|markerId, written on the stack when it fits (it does unless the
    // client sent a long identity).
    char buf[192];
    const size_t need = m.changeKind.size() + id.markerId.size() + 3 + 2 * 20;
    std::string longText;
    std::string_view text;
    if (need <= sizeof buf) {
      char* p = buf;
      auto put = [&](std::string_view part) {
        std::memcpy(p, part.data(), part.size());
        p += part.size();
      };
      put(m.changeKind);
      for (int64_t v : {m.baselineStart, m.baselineEnd}) {
        *p++ = '|';
        p = std::to_chars(p, buf + sizeof buf, v).ptr;
      }
      *p++ = '|';
      put(id.markerId);
      text = std::string_view(buf, static_cast<size_t>(p - buf));
    } else {
      longText.append(m.changeKind);
      for (int64_t v : {m.baselineStart, m.baselineEnd}) {
        longText.push_back('|');
        appendInt(longText, v);
      }
      longText.push_back('|');
      longText.append(id.markerId);
      text = longText;
    }
    id.anchorContextHash = sha256HexText(text).text().substr(0, 12);
  } else {
    id.anchorContextHash = m.anchorContextHash;
  }
  return id;
}

// One marker between its projection and its record.
struct Projected : Identity {
  const RenderableRemoteMarkerInput* input = nullptr;
  std::optional<int64_t> displayStart, displayEnd, anchorDisplayLine, insertionDisplayLine;
  ProjectionOutcome outcome;

  const std::string& clientId() const { return input->clientId; }
};

// Fills a new record in place: moving a record copies every short text it holds.
void fillRecord(RenderableRemoteMarker& r, Projected&& p, const std::string& path) {
  const RenderableRemoteMarkerInput& in = *p.input;
  r.lookupKey = std::move(p.lookupKey);
  r.filePath = path;
  r.clientId = in.clientId;
  r.sourceBranch = in.sourceBranch;
  r.sourceRevision = in.sourceRevision;
  r.changeKind = in.changeKind;
  r.baselineStart = in.baselineStart;
  r.baselineEnd = in.baselineEnd;
  r.anchorBaselineBefore = p.anchorBaselineBefore;
  r.anchorBaselineAfter = p.anchorBaselineAfter;
  r.markerId = std::move(p.markerId);
  r.markerRev = p.markerRev;
  r.orderKey = p.orderKey;
  r.anchorLineUuidBefore = in.anchorLineUuidBefore;
  r.anchorLineUuidAfter = in.anchorLineUuidAfter;
  r.anchorContextHash = std::move(p.anchorContextHash);
  r.displayStart = p.displayStart;
  r.displayEnd = p.displayEnd;
  r.anchorDisplayLine = p.anchorDisplayLine;
  r.insertionDisplayLine = p.insertionDisplayLine;
  r.projectionMethod = p.outcome.projectionMethod;
  r.projectionConfidence = p.outcome.projectionConfidence;
  r.isRenderable = p.outcome.isRenderable;
  r.isMaterializedInTarget = p.outcome.isMaterializedInTarget;
  r.staleReason = p.outcome.staleReason;
}

// Insertion stacking over markers visited in marker order (`order`): each stack's
// members come in that order.
void stackInOrder(std::vector<RenderableRemoteMarker>& markers, const std::vector<size_t>& order) {
  // The renderable insertions brought together by what their stack key is made of (the
  // normalised path and the two anchors; the key is one text per such triple); the
  // stable sort keeps each stack's members in marker order. Stacks are independent of
  // each other, so the order they are visited in does not matter.
  struct Member {
    std::string path;
    int64_t before, after;
    size_t index;
    bool sameStack(const Member& o) const { return before == o.before && after == o.after && path == o.path; }
  };
  std::vector<Member> members;
  for (size_t i : order) {
    const auto& m = markers[i];
    if (m.changeKind == kChangeInsertion && m.isRenderable) {
      members.push_back({normalizeStashMarkerPath(m.filePath), m.anchorBaselineBefore, m.anchorBaselineAfter, i});
    }
  }
  std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
    if (a.before != b.before) return a.before < b.before;
    if (a.after != b.after) return a.after < b.after;
    return a.path < b.path;
  });
  std::vector<std::string> children;
  for (size_t from = 0; from < members.size();) {
    size_t to = from + 1;
    while (to < members.size() && members[to].sameStack(members[from])) ++to;
    const size_t size = to - from;
    const std::string key = remoteInsertionStackKey(markers[members[from].index]);
    bool composite = size > 1 && std::none_of(members.begin() + static_cast<std::ptrdiff_t>(from),
                                              members.begin() + static_cast<std::ptrdiff_t>(to), [&](const Member& g) {
                                                const auto& m = markers[g.index];
                                                return !isBlank(m.anchorLineUuidBefore) ||
                                                       !isBlank(m.anchorLineUuidAfter);
                                              });
    children.clear();
    for (size_t k = from; k < to; ++k) children.push_back(markers[members[k].index].lookupKey);
    for (size_t place = 0; place < size; ++place) {
      auto& m = markers[members[from + place].index];
      m.stackKey = key;
      m.stackSize = static_cast<int64_t>(size);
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
    from = to;
  }
}

template <class T, class Less>
std::vector<size_t> stableOrder(const std::vector<T>& items, Less less) {
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return less(items[a], items[b]); });
  return order;
}

std::vector<size_t> markerOrder(const std::vector<RenderableRemoteMarker>& markers) {
  return stableOrder(markers, markerLess);
}

}  // namespace

RenderableRemoteMarkerInput fillRemoteMarkerMetadata(RenderableRemoteMarkerInput m) {
  Identity id = identityOf(m, normalizeStashMarkerPath(m.filePath));
  m.anchorBaselineBefore = id.anchorBaselineBefore;
  m.anchorBaselineAfter = id.anchorBaselineAfter;
  m.markerId = std::move(id.markerId);
  m.markerRev = id.markerRev;
  m.orderKey = id.orderKey;
  m.anchorContextHash = std::move(id.anchorContextHash);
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
  std::string key = normalizeStashMarkerPath(m.filePath);
  key.push_back('|');
  appendInt(key, m.anchorBaselineBefore);
  key.push_back('|');
  appendInt(key, m.anchorBaselineAfter);
  return key;
}

void sortRenderableRemoteMarkers(std::vector<RenderableRemoteMarker>& markers) {
  // The records are large: order their places, then move each once.
  std::vector<size_t> order = markerOrder(markers);
  std::vector<RenderableRemoteMarker> sorted;
  sorted.reserve(markers.size());
  for (size_t i : order) sorted.push_back(std::move(markers[i]));
  markers = std::move(sorted);
}

void applyRemoteInsertionStacking(std::vector<RenderableRemoteMarker>& markers) {
  stackInOrder(markers, markerOrder(markers));
}

std::string renderRevisionForRemoteFile(const std::vector<RenderableRemoteMarker>& markers,
                                        const std::string& currentBranch) {
  // The text is hashed as it is written, a few thousand bytes at a time: a long list
  // never has it whole. Each marker's line is written into room made for its longest
  // form, then the text is cut to what was written.
  constexpr size_t kChunk = 16 * 1024;
  Sha256Stream digest;
  std::string text = currentBranch;
  text.reserve(kChunk + 2048);
  for (const auto& m : markers) {
    if (text.size() >= kChunk) {
      digest.update(text);
      text.clear();
    }
    size_t room = 1 + 21 + 6 * RawWriter::kIntRoom + 4 * 5;
    for (const std::string* part : {&m.lookupKey, &m.filePath, &m.clientId, &m.sourceBranch, &m.sourceRevision,
                                    &m.changeKind, &m.projectionMethod, &m.projectionConfidence, &m.stackKey,
                                    &m.compositeReason, &m.staleReason}) {
      room += part->size();
    }
    for (const auto& k : m.stackChildLookupKeys) room += k.size() + 1;
    const size_t at = text.size();
    text.resize(at + room);
    RawWriter w(text.data() + at);
    w.put(';');
    w.put(m.lookupKey);
    w.put('|');
    w.put(m.filePath);
    w.put('|');
    w.put(m.clientId);
    w.put('|');
    w.put(m.sourceBranch);
    w.put('|');
    w.put(m.sourceRevision);
    w.put('|');
    w.put(m.changeKind);
    w.put('|');
    w.putOpt(m.displayStart);
    w.put('|');
    w.putOpt(m.displayEnd);
    w.put('|');
    w.putOpt(m.anchorDisplayLine);
    w.put('|');
    w.putOpt(m.insertionDisplayLine);
    w.put('|');
    w.put(m.projectionMethod);
    w.put('|');
    w.put(m.projectionConfidence);
    w.put('|');
    w.put(m.stackKey);
    w.put('|');
    w.putInt(m.stackSize);
    w.put('|');
    w.putInt(m.stackIndex);
    w.put('|');
    w.putBool(m.isStackLeader);
    w.put('|');
    w.putBool(m.isCompositeCompatibility);
    w.put('|');
    w.put(m.compositeReason);
    w.put('|');
    for (size_t k = 0; k < m.stackChildLookupKeys.size(); ++k) {
      if (k > 0) w.put(',');
      w.put(m.stackChildLookupKeys[k]);
    }
    w.put('|');
    w.putBool(m.isRenderable);
    w.put('|');
    w.putBool(m.isMaterializedInTarget);
    w.put('|');
    w.put(m.staleReason);
    text.resize(static_cast<size_t>(w.end() - text.data()));
  }
  digest.update(text);
  return std::string(digest.finish().text().substr(0, 16));
}

Result<RenderableRemoteMarkersResponse> getRenderableRemoteMarkers(const Context& ctx, const MarkerServices& svc,
                                                                   const RemoteProjectionRequest& request) {
  const std::string& root = request.workspaceRoot;
  const auto visible = fileSet(request.visibleFiles);
  DocumentStates states(request.documentStates);
  const std::string purpose = normalizeProjectionPurpose(request.projectionPurpose);
  WorkingTreeFileCache cache;
  MarkerMapping mapping(ctx, svc.mappers, root);
  // The projected markers in input order, and which of them each path has; their
  // records are made once their order is known, so that no record is moved.
  std::vector<Projected> projected;
  projected.reserve(request.markers.size());
  std::map<std::string, std::vector<size_t>> byPath;
  std::vector<size_t>* lastList = nullptr;
  std::string lastPath;

  for (const auto& m : request.markers) {
    std::string path = normalizeStashMarkerPath(m.filePath);
    if (path.empty() || (visible && !visible->contains(path))) continue;
    if (lastList == nullptr || path != lastPath) {
      lastList = &byPath[path];
      lastPath = path;
    }
    // The content hash a fill would derive only ever meets the materialisation test,
    // where it says no more than comparing the content itself: it is not computed.
    const DocumentStates::Buffer buffer = states.of(path);
    lastList->push_back(projected.size());
    Projected& p = projected.emplace_back();
    p.input = &m;
    static_cast<Identity&>(p) = identityOf(m, path);
    const Identity& id = p;
    OutcomeInputs in = markerOutcomeInputs(purpose, m);
    if (m.changeKind == kChangeInsertion) {
      int64_t anchor = id.anchorBaselineBefore;
      int64_t next = id.anchorBaselineAfter > anchor ? id.anchorBaselineAfter : wrapAdd(anchor, 1);
      ProjectedInsertion placed = mapping.placeInsertion(path, m.sourceBranch, m.sourceRevision, request.currentBranch,
                                                         anchor, next, m.offset, buffer, in);
      p.anchorDisplayLine = placed.anchorLine;
      p.insertionDisplayLine = placed.insertionLine;
      p.displayStart = placed.insertionLine;
      p.displayEnd = placed.insertionLine;
      in.invalidAnchor = id.anchorBaselineAfter <= id.anchorBaselineBefore;
    } else {
      in.invalidPayload = m.baselineStart < 1 || m.baselineEnd < 1;
      int64_t start = std::max<int64_t>(m.baselineStart, 1);
      int64_t end = std::max(m.baselineEnd, start);
      ClampedRange c =
          mapping.placeRange(path, m.sourceBranch, m.sourceRevision, request.currentBranch, start, end, buffer, in);
      p.displayStart = c.start;
      p.displayEnd = c.end;
      // A range raised to line 1 or to its start was clamped too.
      in.clamped = in.clamped || m.baselineStart < 1 || m.baselineEnd < start;
    }
    in.displayStart = p.displayStart;
    in.displayEnd = p.displayEnd;
    p.outcome = gradeProjectedMarker(in, root, path, &cache);
  }

  RenderableRemoteMarkersResponse response;
  response.workspaceRoot = root;
  response.currentBranch = request.currentBranch;
  response.files.reserve(byPath.size());
  for (auto& [path, list] : byPath) {
    // Sorted on the numbers first, held beside each place; the texts only break ties,
    // and the input order last, as a stable sort would keep it.
    struct Key {
      int64_t anchorBaselineBefore, orderKey, markerRev;
      size_t index;
    };
    std::vector<Key> keys;
    keys.reserve(list.size());
    for (size_t i : list) {
      const Projected& p = projected[i];
      keys.push_back(Key{p.anchorBaselineBefore, p.orderKey, p.markerRev, i});
    }
    std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
      if (a.anchorBaselineBefore != b.anchorBaselineBefore) return a.anchorBaselineBefore < b.anchorBaselineBefore;
      if (a.orderKey != b.orderKey) return a.orderKey < b.orderKey;
      if (a.markerRev != b.markerRev) return a.markerRev < b.markerRev;
      const Projected& x = projected[a.index];
      const Projected& y = projected[b.index];
      if (orderedBefore(x, y)) return true;
      if (orderedBefore(y, x)) return false;
      return a.index < b.index;
    });
    for (size_t k = 0; k < keys.size(); ++k) list[k] = keys[k].index;
    RenderableRemoteFileMarkers& file = response.files.emplace_back();
    file.filePath = path;
    file.markers.reserve(list.size());
    for (size_t i : list) fillRecord(file.markers.emplace_back(), std::move(projected[i]), path);
    // Stacking changes no ordering field: the sorted records are in marker order for it.
    std::vector<size_t> order(list.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    stackInOrder(file.markers, order);
    file.renderRevision = renderRevisionForRemoteFile(file.markers, request.currentBranch);
    response.markerCount += static_cast<int64_t>(file.markers.size());
  }
  response.fileCount = static_cast<int64_t>(response.files.size());
  // A mapping the context stopped reads as "no mapper": the markers would stand at
  // their unmapped lines, graded as if git had had no answer.
  if (auto e = ctx.err()) return fail(*e);
  return response;
}

}  // namespace rerev::markers
