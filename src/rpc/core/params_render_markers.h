/*
 * Declares the records that marker and explorer calls decode their params into. Each type pairs
 * JSON names with its members in a static fields() tuple, and the generic record code follows that
 * tuple to fill or encode it. Small records are building blocks: line mutations nest in a document
 * state, and document states and remote markers nest in the query records. A change to a nested
 * record therefore alters several calls at once. The records only carry data; they do no range or
 * consistency checks of their own.
 */
#pragma once
// Parameter records of the render-marker handlers.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/record.h"
#include "rpc/core/params.h"

namespace rerev::rpc {

// A file move on a branch.
struct RecordPathMoveParams {
  std::string workspaceRoot;
  // May be left out of the request, as may moveRevision; both then read as empty strings, which is
  // also what an explicit empty string gives.
  std::string sourceBranch;
  std::string sourcePath;
  std::string currentPath;
  std::string moveRevision;

  static constexpr auto fields() {
    using R = RecordPathMoveParams;
    using json::field;
    // A new member has to be listed here as well as declared above, or it stays at its default
    // whatever the request holds. The strings are the wire names, so renaming one breaks existing
    // callers, while renaming the C++ member does not.
    return std::tuple{field("workspaceRoot", &R::workspaceRoot),
                      field("sourceBranch", &R::sourceBranch, json::kOmitEmpty),
                      field("sourcePath", &R::sourcePath),
                      field("currentPath", &R::currentPath),
                      field("moveRevision", &R::moveRevision, json::kOmitEmpty)};
  }
};

struct GetStashMarkersParams {
  std::string workspaceRoot;

  static constexpr auto fields() {
    using R = GetStashMarkersParams;
    using json::field;
    return std::tuple{field("workspaceRoot", &R::workspaceRoot)};
  }
};

// `reason` is accepted and not passed on.
struct RefreshStashMarkerContainersParams {
  std::string workspaceRoot;
  // Marked kOmitEmpty below, so a refresh can come without a branch and the handler then sees an
  // empty string.
  std::string sourceBranch;
  std::string reason;

  static constexpr auto fields() {
    using R = RefreshStashMarkerContainersParams;
    using json::field;
    return std::tuple{field("workspaceRoot", &R::workspaceRoot),
                      field("sourceBranch", &R::sourceBranch, json::kOmitEmpty),
                      field("reason", &R::reason, json::kOmitEmpty)};
  }
};

struct ClearStashMarkerContainerParams {
  std::string workspaceRoot;
  // Not marked kOmitEmpty, in contrast to the refresh record: the branch appears in the encoded
  // form even when it is empty.
  std::string sourceBranch;

  static constexpr auto fields() {
    using R = ClearStashMarkerContainerParams;
    using json::field;
    return std::tuple{field("workspaceRoot", &R::workspaceRoot),
                      field("sourceBranch", &R::sourceBranch)};
  }
};

// Has the same single member as GetStashMarkersParams but is a type of its own. Decoded params are
// matched by record type, so one is not accepted in place of the other.
struct PruneStashMarkerContainersParams {
  std::string workspaceRoot;

  static constexpr auto fields() {
    using R = PruneStashMarkerContainersParams;
    using json::field;
    return std::tuple{field("workspaceRoot", &R::workspaceRoot)};
  }
};

// One unsaved edit in the editor's buffer, as a request carries it.
struct DocumentLineMutationParams {
  // An edit is described by counts alone, without its text. Lines after it shift by
  // insertedLineCount minus removedLineCount: with 2 removed and 5 inserted, they move down by 3;
  // with 4 removed and 1 inserted, they move up by 3.
  int64_t startLine = 0;
  int64_t removedLineCount = 0;
  int64_t insertedLineCount = 0;
  // Marked kOmitEmpty here but not in the document state below. A mutation without a version reads
  // as 0, the same as one that sends 0.
  int64_t documentVersion = 0;

  static constexpr auto fields() {
    using R = DocumentLineMutationParams;
    using json::field;
    return std::tuple{field("startLine", &R::startLine),
                      field("removedLineCount", &R::removedLineCount),
                      field("insertedLineCount", &R::insertedLineCount),
                      field("documentVersion", &R::documentVersion, json::kOmitEmpty)};
  }
};

// The editor's state of one open document.
struct RenderableStashMarkerDocumentStateParams {
  std::string filePath;
  int64_t documentVersion = 0;
  int64_t lineCount = 0;
  // Keeps the order of the JSON array. That order matters to whoever replays the edits, since each
  // one can shift the lines that a later one refers to.
  std::vector<DocumentLineMutationParams> documentMutations;

  static constexpr auto fields() {
    using R = RenderableStashMarkerDocumentStateParams;
    using json::field;
    return std::tuple{field("filePath", &R::filePath),
                      field("documentVersion", &R::documentVersion),
                      field("lineCount", &R::lineCount),
                      field("documentMutations", &R::documentMutations, json::kOmitEmpty)};
  }
};

// Another room member's marker, as a request carries it.
struct RenderableRemoteMarkerInputParams {
  std::string filePath;
  std::string clientId;
  std::string sourceBranch;
  std::string sourceRevision;
  std::string changeKind;
  // The baseline range is always written on encoding, even when it is 0, because 0 is a value of
  // its own there. The anchor numbers below are dropped at 0, so an absent anchor and an anchor of
  // 0 read the same.
  int64_t baselineStart = 0;
  int64_t baselineEnd = 0;
  int64_t anchorBaselineBefore = 0;
  int64_t anchorBaselineAfter = 0;
  std::string markerId;
  // Zero is both the default and what an absent member gives, so a marker sent without a revision
  // cannot be told from one at revision 0. The same holds for orderKey and offset.
  int64_t markerRev = 0;
  int64_t orderKey = 0;
  std::string anchorLineUuidBefore;
  std::string anchorLineUuidAfter;
  std::string anchorContextHash;
  int64_t offset = 0;
  std::string changeContent;
  std::string changeContentHash;

  static constexpr auto fields() {
    using R = RenderableRemoteMarkerInputParams;
    using json::field;
    // Only the file, client, change kind and baseline range are written unconditionally. The other
    // members are marked kOmitEmpty, so a marker in its shortest encoded form has just these five
    // keys.
    return std::tuple{field("filePath", &R::filePath),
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

// Carries no markers, in contrast to the remote query below: the request only says which
// workspace, branch and files are asked about, so the markers themselves must come from elsewhere.
struct GetRenderableStashMarkersParams {
  std::string workspaceRoot;
  std::string currentBranch;
  std::string sourceBranchFilter;
  // An absent list and an empty one both arrive as an empty vector, so the handler cannot tell
  // "not given" from "no files".
  std::vector<std::string> visibleFiles;
  // Each state names its own file, so entries are matched to visibleFiles by path and not by
  // position. The two lists need not have the same length.
  std::vector<RenderableStashMarkerDocumentStateParams> documentStates;
  std::string projectionPurpose;

  static constexpr auto fields() {
    using R = GetRenderableStashMarkersParams;
    using json::field;
    return std::tuple{field("workspaceRoot", &R::workspaceRoot),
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
  // The markers travel with the request itself. Each one names its own file and client, so a
  // single list can mix several of both.
  std::vector<RenderableRemoteMarkerInputParams> markers;
  std::string projectionPurpose;

  static constexpr auto fields() {
    using R = GetRenderableRemoteMarkersParams;
    using json::field;
    return std::tuple{field("workspaceRoot", &R::workspaceRoot),
                      field("currentBranch", &R::currentBranch),
                      field("visibleFiles", &R::visibleFiles, json::kOmitEmpty),
                      field("documentStates", &R::documentStates, json::kOmitEmpty),
                      field("markers", &R::markers, json::kOmitEmpty),
                      field("projectionPurpose", &R::projectionPurpose, json::kOmitEmpty)};
  }
};

// Asks about one line of one file, so it has no visibleFiles or projectionPurpose. It reuses the
// document state and remote marker records of the queries above, which lets a caller send the same
// data to both.
struct GetMarkerActionsAtLineParams {
  std::string workspaceRoot;
  std::string currentBranch;
  std::string filePath;
  int64_t line = 0;
  // A list although the query names a single file, so it can hold states for other paths; the one
  // that applies is found by its filePath.
  std::vector<RenderableStashMarkerDocumentStateParams> documentStates;
  std::vector<RenderableRemoteMarkerInputParams> markers;

  static constexpr auto fields() {
    using R = GetMarkerActionsAtLineParams;
    using json::field;
    return std::tuple{field("workspaceRoot", &R::workspaceRoot),
                      field("currentBranch", &R::currentBranch),
                      field("filePath", &R::filePath),
                      field("line", &R::line),
                      field("documentStates", &R::documentStates, json::kOmitEmpty),
                      field("markers", &R::markers, json::kOmitEmpty)};
  }
};

// Both members are written on encoding even when empty, so an empty directoryPath stays visible as
// a value and is not dropped.
struct ListExplorerDirectoryParams {
  std::string workspaceRoot;
  std::string directoryPath;

  static constexpr auto fields() {
    using R = ListExplorerDirectoryParams;
    using json::field;
    return std::tuple{field("workspaceRoot", &R::workspaceRoot),
                      field("directoryPath", &R::directoryPath)};
  }
};

struct StatExplorerPathParams {
  std::string workspaceRoot;
  std::string nodePath;

  static constexpr auto fields() {
    using R = StatExplorerPathParams;
    using json::field;
    return std::tuple{field("workspaceRoot", &R::workspaceRoot),
                      field("nodePath", &R::nodePath)};
  }
};

// Matches StatExplorerPathParams member for member, yet stays a separate type: the tag that
// identifies a decoded record is per type, and either call can gain a field without affecting the
// other.
struct InvalidateExplorerPathParams {
  std::string workspaceRoot;
  std::string nodePath;

  static constexpr auto fields() {
    using R = InvalidateExplorerPathParams;
    using json::field;
    return std::tuple{field("workspaceRoot", &R::workspaceRoot),
                      field("nodePath", &R::nodePath)};
  }
};

struct FilterRepoFilePathsParams {
  std::string workspaceRoot;
  // Not marked kOmitEmpty, so an empty list is encoded as an empty array and the key is still
  // present. Duplicates are kept as sent, since a vector does not merge them.
  std::vector<std::string> relativePaths;

  static constexpr auto fields() {
    using R = FilterRepoFilePathsParams;
    using json::field;
    return std::tuple{field("workspaceRoot", &R::workspaceRoot),
                      field("relativePaths", &R::relativePaths)};
  }
};

}  // namespace rerev::rpc
