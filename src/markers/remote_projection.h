/*
 * Declares the records and steps that turn markers sent by remote clients into per-file lists with
 * display positions. A RemoteProjectionRequest goes in with its RenderableRemoteMarkerInput
 * values, and a RenderableRemoteMarkersResponse comes out with the markers grouped by file. The
 * smaller functions cover parts of that path: filling an input, building keys, stacking, sorting
 * and deriving a file's revision. Stacking and sorting change the caller's vector in place, while
 * filling returns a new value. The input and output records carry a static fields() table that
 * ties JSON keys to members, so the wire format is set here too.
 */
#pragma once
// Projection of other room members' markers onto the editor's current buffers.
// Nothing is stored: every call works from the request, git, the working tree and the
// process's mapping caches. Markers of older clients get their identities and order
// filled in a fixed way first; insertions at one anchor collapse into a stack with a
// leader.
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

// Reasons are plain text, like the staleReason and compositeReason members, so a changed spelling
// would reach whoever reads the JSON. Compare them through std::string or std::string_view,
// because == between two const char* compares addresses.
inline constexpr const char* kStaleStackCollapsed = "stack_collapsed";
inline constexpr const char* kStaleCompatibilityCollapsed = "compatibility_collapsed";
inline constexpr const char* kCompositeLegacyAnchorIdsMissing = "legacy_anchor_ids_missing";

// One marker as a client describes it. The members are not optional, so a value that was never
// given looks the same as 0 or an empty string, and filling has only those defaults to go by.
struct RenderableRemoteMarkerInput {
  std::string filePath;
  std::string clientId;
  std::string sourceBranch;
  std::string sourceRevision;
  std::string changeKind;  // "insertion", "deletion" or "edit"
  int64_t baselineStart = 0;
  int64_t baselineEnd = 0;
  int64_t anchorBaselineBefore = 0;
  int64_t anchorBaselineAfter = 0;
  std::string markerId;
  int64_t markerRev = 0;
  int64_t orderKey = 0;
  std::string anchorLineUuidBefore;
  std::string anchorLineUuidAfter;
  std::string anchorContextHash;
  // Stays on the input side, as do changeContent and changeContentHash: RenderableRemoteMarker has
  // no member for them, so a step that needs them must run while the input is still at hand.
  int64_t offset = 0;
  std::string changeContent;
  std::string changeContentHash;

  // Pairs each JSON key with a pointer to its member and needs no instance. A new member needs an
  // entry here as well as its declaration; without one the code still compiles, but the member
  // stays out of the JSON.
  static constexpr auto fields() {
    using R = RenderableRemoteMarkerInput;
    using json::field;
    // Keys without kOmitEmpty are written even for a zero value. A marker with baselineStart 0 and
    // offset 0 shows the first key but not the second, so a reader has to take a lacking offset as
    // 0.
    return json::Fields{field("filePath", &R::filePath),
                        field("clientId", &R::clientId),
                        field("sourceBranch", &R::sourceBranch, json::kOmitEmpty),
                        field("sourceRevision", &R::sourceRevision, json::kOmitEmpty),
                        field("changeKind", &R::changeKind),
                        field("baselineStart", &R::baselineStart),
                        field("baselineEnd", &R::baselineEnd),
                        field("anchorBaselineBefore", &R::anchorBaselineBefore, json::kOmitEmpty),
                        field("anchorBaselineAfter", &R::anchorBaselineAfter, json::kOmitEmpty),
                        field("markerId", &R::markerId, json::kOmitEmpty),
                        field("markerRev", &R::markerRev, json::kOmitEmpty),
                        field("orderKey", &R::orderKey, json::kOmitEmpty),
                        field("anchorLineUuidBefore", &R::anchorLineUuidBefore, json::kOmitEmpty),
                        field("anchorLineUuidAfter", &R::anchorLineUuidAfter, json::kOmitEmpty),
                        field("anchorContextHash", &R::anchorContextHash, json::kOmitEmpty),
                        field("offset", &R::offset, json::kOmitEmpty),
                        field("changeContent", &R::changeContent, json::kOmitEmpty),
                        field("changeContentHash", &R::changeContentHash, json::kOmitEmpty)};
  }
};

// The projected form of one input: the source fields carried along, then where the marker lands,
// how it was placed, its stack and whether to draw it.
struct RenderableRemoteMarker {
  std::string lookupKey;
  std::string filePath;
  std::string clientId;
  std::string sourceBranch;
  std::string sourceRevision;
  std::string changeKind;
  int64_t baselineStart = 0;
  int64_t baselineEnd = 0;
  int64_t anchorBaselineBefore = 0;
  int64_t anchorBaselineAfter = 0;
  std::string markerId;
  int64_t markerRev = 0;
  int64_t orderKey = 0;
  std::string anchorLineUuidBefore;
  std::string anchorLineUuidAfter;
  std::string anchorContextHash;
  // The four display positions are optional so that "no position" differs from every line number,
  // zero included. Check for a value before reading one.
  std::optional<int64_t> displayStart;
  std::optional<int64_t> displayEnd;
  std::optional<int64_t> anchorDisplayLine;
  std::optional<int64_t> insertionDisplayLine;
  std::string projectionMethod;
  std::string projectionConfidence;
  std::string stackKey;
  int64_t stackSize = 0;
  int64_t stackIndex = 0;
  // Refers to other markers by lookupKey rather than by position, so the links still hold after
  // the list is sorted.
  std::vector<std::string> stackChildLookupKeys;
  bool isStackLeader = false;
  bool isCompositeCompatibility = false;
  std::string compositeReason;
  // Starts out false, so a marker that no step has approved is not drawn by a reader that honours
  // the flag.
  bool isRenderable = false;
  bool isMaterializedInTarget = false;
  std::string staleReason;

  static constexpr auto fields() {
    using R = RenderableRemoteMarker;
    using json::field;
    using json::kOmitEmpty;
    // isRenderable and isMaterializedInTarget lack kOmitEmpty, so their false value is spelled
    // out, while a false isStackLeader or a stackIndex of 0 is left out and has to be read from
    // the key's absence.
    return json::Fields{field("lookupKey", &R::lookupKey),
                        field("filePath", &R::filePath),
                        field("clientId", &R::clientId),
                        field("sourceBranch", &R::sourceBranch, kOmitEmpty),
                        field("sourceRevision", &R::sourceRevision, kOmitEmpty),
                        field("changeKind", &R::changeKind),
                        field("baselineStart", &R::baselineStart),
                        field("baselineEnd", &R::baselineEnd),
                        field("anchorBaselineBefore", &R::anchorBaselineBefore, kOmitEmpty),
                        field("anchorBaselineAfter", &R::anchorBaselineAfter, kOmitEmpty),
                        field("markerId", &R::markerId, kOmitEmpty),
                        field("markerRev", &R::markerRev, kOmitEmpty),
                        field("orderKey", &R::orderKey, kOmitEmpty),
                        field("anchorLineUuidBefore", &R::anchorLineUuidBefore, kOmitEmpty),
                        field("anchorLineUuidAfter", &R::anchorLineUuidAfter, kOmitEmpty),
                        field("anchorContextHash", &R::anchorContextHash, kOmitEmpty),
                        field("displayStart", &R::displayStart, kOmitEmpty),
                        field("displayEnd", &R::displayEnd, kOmitEmpty),
                        field("anchorDisplayLine", &R::anchorDisplayLine, kOmitEmpty),
                        field("insertionDisplayLine", &R::insertionDisplayLine, kOmitEmpty),
                        field("projectionMethod", &R::projectionMethod, kOmitEmpty),
                        field("projectionConfidence", &R::projectionConfidence, kOmitEmpty),
                        field("stackKey", &R::stackKey, kOmitEmpty),
                        field("stackSize", &R::stackSize, kOmitEmpty),
                        field("stackIndex", &R::stackIndex, kOmitEmpty),
                        field("stackChildLookupKeys", &R::stackChildLookupKeys, kOmitEmpty),
                        field("isStackLeader", &R::isStackLeader, kOmitEmpty),
                        field("isCompositeCompatibility", &R::isCompositeCompatibility, kOmitEmpty),
                        field("compositeReason", &R::compositeReason, kOmitEmpty),
                        field("isRenderable", &R::isRenderable),
                        field("isMaterializedInTarget", &R::isMaterializedInTarget),
                        field("staleReason", &R::staleReason, kOmitEmpty)};
  }
};

// The markers of one path, with a revision string kept beside them for the list as a whole.
struct RenderableRemoteFileMarkers {
  std::string filePath;
  std::string renderRevision;
  std::vector<RenderableRemoteMarker> markers;

  static constexpr auto fields() {
    using R = RenderableRemoteFileMarkers;
    using json::field;
    return json::Fields{field("filePath", &R::filePath), field("renderRevision", &R::renderRevision),
                        field("markers", &R::markers)};
  }
};

struct RenderableRemoteMarkersResponse {
  std::string workspaceRoot;
  std::string currentBranch;
  int64_t markerCount = 0;
  int64_t fileCount = 0;
  std::vector<RenderableRemoteFileMarkers> files;

  static constexpr auto fields() {
    using R = RenderableRemoteMarkersResponse;
    using json::field;
    // Only currentBranch may be left out. With no markers at all, the counts still appear as 0 and
    // files is still present, so a reader need not handle their absence.
    return json::Fields{field("workspaceRoot", &R::workspaceRoot),
                        field("currentBranch", &R::currentBranch, json::kOmitEmpty),
                        field("markerCount", &R::markerCount), field("fileCount", &R::fileCount),
                        field("files", &R::files)};
  }
};

// Has no fields() table, unlike the records above, so the caller fills it member by member.
struct RemoteProjectionRequest {
  std::string workspaceRoot;
  std::string currentBranch;
  std::vector<std::string> visibleFiles;
  std::vector<RenderableStashMarkerDocumentState> documentStates;
  std::vector<RenderableRemoteMarkerInput> markers;
  std::string projectionPurpose;
};

// Mapping failures lower the grade, unusable paths drop the marker; fails only when
// `ctx` ended during the projection, whose mappings it then could not make.
Result<RenderableRemoteMarkersResponse> getRenderableRemoteMarkers(const Context& ctx, const MarkerServices& svc,
                                                                   const RemoteProjectionRequest& request);

// The defaults of markers from older clients: anchors, identity, revision, order key,
// context hash and content hash, each only where missing.
RenderableRemoteMarkerInput fillRemoteMarkerMetadata(RenderableRemoteMarkerInput marker);
// Expects the result of fillRemoteMarkerMetadata. On an unfilled marker from an older client, any
// key part taken from a defaulted field would still be empty or 0, and the key would not match the
// one built after filling.
std::string remoteLookupKey(const RenderableRemoteMarkerInput& filled);
// Works from the output record, so offset and the change content, which that record does not hold,
// cannot tell two stacks apart.
std::string remoteInsertionStackKey(const RenderableRemoteMarker& marker);
// Stack fields for one file's graded markers; followers of a stack stop rendering.
void applyRemoteInsertionStacking(std::vector<RenderableRemoteMarker>& markers);
// Marker order: anchor, order key, revision, then client, identifier and lookup key.
void sortRenderableRemoteMarkers(std::vector<RenderableRemoteMarker>& markers);
// Only reads the list, so any stacking or sorting that should show in the result has to be done
// before the call.
std::string renderRevisionForRemoteFile(const std::vector<RenderableRemoteMarker>& markers,
                                        const std::string& currentBranch);

}  // namespace rerev::markers
