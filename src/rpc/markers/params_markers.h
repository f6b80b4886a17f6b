/*
 * Defines what a caller may send for each marker request, as structs whose fields() lists join
 * JSON keys to members. The handlers read members by name and copy them into the library's request
 * types, so the member order here does not have to match theirs. The flag kOmitEmpty separates the
 * entries that may be left empty from those that identify the workspace, branch or file. Because
 * the nested records belong to the markers library, changing their JSON shape there changes these
 * requests as well.
 */
#pragma once
// Parameter records of the stash-marker, marker-projection and path-move handlers. The
// editor's document states and the remote markers decode straight into the markers
// library's own records; the handlers only normalise the change kind.
#include <cstdint>
#include <string>
#include <vector>

#include "common/record.h"
#include "markers/marker_projection.h"
#include "markers/remote_projection.h"

namespace rerev::rpc {

// A file move on a branch.
struct RecordPathMoveParams {
  std::string workspaceRoot;
  std::string sourceBranch;
  std::string sourcePath;
  std::string currentPath;
  std::string moveRevision;

  static constexpr auto fields() {
    using R = RecordPathMoveParams;
    using json::field;
    // The two paths are listed without kOmitEmpty, since a move needs both ends, while the branch
    // and the revision carry it. The handler passes an empty branch or revision on as it is.
    return json::Fields{field("workspaceRoot", &R::workspaceRoot),
                        field("sourceBranch", &R::sourceBranch, json::kOmitEmpty),
                        field("sourcePath", &R::sourcePath),
                        field("currentPath", &R::currentPath),
                        field("moveRevision", &R::moveRevision, json::kOmitEmpty)};
  }
};

// The workspace is the whole request: there is no branch or file to narrow the list by.
struct GetStashMarkersParams {
  std::string workspaceRoot;

  static constexpr auto fields() {
    using R = GetStashMarkersParams;
    using json::field;
    return json::Fields{field("workspaceRoot", &R::workspaceRoot)};
  }
};

// `reason` is accepted and not passed on.
struct RefreshStashMarkerContainersParams {
  std::string workspaceRoot;
  std::string sourceBranch;
  // Listed in fields() although the handler does not read it, so the key stays a known part of the
  // request.
  std::string reason;

  static constexpr auto fields() {
    using R = RefreshStashMarkerContainersParams;
    using json::field;
    // An empty sourceBranch reaches the library unchanged; this layer puts no default in its
    // place.
    return json::Fields{field("workspaceRoot", &R::workspaceRoot),
                        field("sourceBranch", &R::sourceBranch, json::kOmitEmpty),
                        field("reason", &R::reason, json::kOmitEmpty)};
  }
};

struct ClearStashMarkerContainerParams {
  std::string workspaceRoot;
  std::string sourceBranch;

  static constexpr auto fields() {
    using R = ClearStashMarkerContainerParams;
    using json::field;
    // Here sourceBranch is listed without kOmitEmpty, in contrast to the refresh request: clearing
    // concerns one named container.
    return json::Fields{field("workspaceRoot", &R::workspaceRoot), field("sourceBranch", &R::sourceBranch)};
  }
};

// Names no branch, so which containers are pruned is decided by the operation and not by the
// caller.
struct PruneStashMarkerContainersParams {
  std::string workspaceRoot;

  static constexpr auto fields() {
    using R = PruneStashMarkerContainersParams;
    using json::field;
    return json::Fields{field("workspaceRoot", &R::workspaceRoot)};
  }
};

using RenderableStashMarkerDocumentStateParams = markers::RenderableStashMarkerDocumentState;
using RenderableRemoteMarkerInputParams = markers::RenderableRemoteMarkerInput;

struct GetRenderableStashMarkersParams {
  std::string workspaceRoot;
  std::string currentBranch;
  // Separate from currentBranch: one says where the markers are to be shown, the other narrows
  // which source they come from. Only the stash request has this filter.
  std::string sourceBranchFilter;
  std::vector<std::string> visibleFiles;
  std::vector<RenderableStashMarkerDocumentStateParams> documentStates;
  // Free text as far as the record is concerned; the handler passes it on without checking it
  // against a list of purposes.
  std::string projectionPurpose;

  static constexpr auto fields() {
    using R = GetRenderableStashMarkersParams;
    using json::field;
    return json::Fields{field("workspaceRoot", &R::workspaceRoot),
                        field("currentBranch", &R::currentBranch),
                        field("sourceBranchFilter", &R::sourceBranchFilter, json::kOmitEmpty),
                        field("visibleFiles", &R::visibleFiles, json::kOmitEmpty),
                        field("documentStates", &R::documentStates, json::kOmitEmpty),
                        field("projectionPurpose", &R::projectionPurpose, json::kOmitEmpty)};
  }
};

struct GetRenderableRemoteMarkersParams {
  std::string workspaceRoot;
  std::string currentBranch;
  std::vector<std::string> visibleFiles;
  std::vector<RenderableStashMarkerDocumentStateParams> documentStates;
  // Sent by the caller, whereas the stash request has no marker list at all. Change kinds are
  // still spelled as they arrived, so code that uses this list has to go through toRemoteMarkers()
  // first.
  std::vector<RenderableRemoteMarkerInputParams> markers;
  std::string projectionPurpose;

  static constexpr auto fields() {
    using R = GetRenderableRemoteMarkersParams;
    using json::field;
    // An empty markers list is flagged kOmitEmpty like the file and document lists, which leaves
    // the workspace and the branch as the entries without the flag.
    return json::Fields{field("workspaceRoot", &R::workspaceRoot),
                        field("currentBranch", &R::currentBranch),
                        field("visibleFiles", &R::visibleFiles, json::kOmitEmpty),
                        field("documentStates", &R::documentStates, json::kOmitEmpty),
                        field("markers", &R::markers, json::kOmitEmpty),
                        field("projectionPurpose", &R::projectionPurpose, json::kOmitEmpty)};
  }
};

// Has neither visibleFiles nor projectionPurpose, because the handler sets both itself: the file
// list becomes the single filePath and the purpose a fixed string.
struct GetMarkerActionsAtLineParams {
  std::string workspaceRoot;
  std::string currentBranch;
  std::string filePath;
  // Starts at 0 so that a default-initialised record holds a defined value; the handler hands the
  // number on without a range check.
  int64_t line = 0;
  std::vector<RenderableStashMarkerDocumentStateParams> documentStates;
  std::vector<RenderableRemoteMarkerInputParams> markers;

  static constexpr auto fields() {
    using R = GetMarkerActionsAtLineParams;
    using json::field;
    return json::Fields{field("workspaceRoot", &R::workspaceRoot),
                        field("currentBranch", &R::currentBranch),
                        field("filePath", &R::filePath),
                        field("line", &R::line),
                        field("documentStates", &R::documentStates, json::kOmitEmpty),
                        field("markers", &R::markers, json::kOmitEmpty)};
  }
};

}  // namespace rerev::rpc
