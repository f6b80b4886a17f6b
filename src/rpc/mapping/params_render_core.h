/*
 * Gives each request a plain struct and a fields() list that pairs its JSON keys with its members;
 * the handlers then receive the struct by const reference. The requests fall into three groups:
 * those that name a file, a workspace and a commit, one that brings its own hunks and names no
 * file, and the cache and last-sent requests, which know a file by its path alone. Element types
 * such as LineRange and DiffHunk are defined elsewhere, so a change to their JSON shape changes
 * these requests too.
 */
#pragma once
// Parameter records of the render-core handlers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/record.h"
#include "rpc/core/params.h"
#include "rpc/core/params_shared.h"

namespace rerev::rpc {

// Diff hunks of a file against a baseline commit.
struct GetDiffHunksParams {
  std::string baselineCommit;
  std::string filePath;
  std::string workspaceRoot;

  static constexpr auto fields() {
    using R = GetDiffHunksParams;
    using json::field;
    return json::Fields{field("baselineCommit", &R::baselineCommit),
                        field("filePath", &R::filePath),
                        field("workspaceRoot", &R::workspaceRoot)};
  }
};

// Change ranges of a file.
struct GetRangesParams {
  std::string filePath;
  std::string workspaceRoot;
  std::string baselineCommit;
  // Bare line numbers, whereas the two requests that map baseline lines and ranges take
  // PlaceholderInfo records under another key.
  std::vector<int64_t> placeholderLines;

  static constexpr auto fields() {
    using R = GetRangesParams;
    using json::field;
    // The placeholder list is the one entry marked kOmitEmpty; the path, workspace and commit are
    // listed without it, and the same split holds in the typed variant below.
    return json::Fields{field("filePath", &R::filePath),
                        field("workspaceRoot", &R::workspaceRoot),
                        field("baselineCommit", &R::baselineCommit),
                        field("placeholderLines", &R::placeholderLines, json::kOmitEmpty)};
  }
};

// Typed change ranges of a file, optionally without placeholder insertions.
struct GetRangesWithTypesParams {
  std::string filePath;
  std::string workspaceRoot;
  std::string baselineCommit;
  std::vector<int64_t> placeholderLines;
  // Travels beside placeholderLines, not in place of it. The two are independent lists: nothing in
  // the record ties their lengths or their order together.
  std::vector<mapping::PlaceholderInfo> placeholderInfos;

  static constexpr auto fields() {
    using R = GetRangesWithTypesParams;
    using json::field;
    return json::Fields{field("filePath", &R::filePath),
                        field("workspaceRoot", &R::workspaceRoot),
                        field("baselineCommit", &R::baselineCommit),
                        field("placeholderLines", &R::placeholderLines, json::kOmitEmpty),
                        field("placeholderInfos", &R::placeholderInfos, json::kOmitEmpty)};
  }
};

// One baseline line mapped over the hunks the caller sends.
struct MapBaselineLineParams {
  // Signed and unchecked here: zero and negative numbers fit the type, so a range check has to
  // happen where the line is used.
  int64_t oldLine = 0;
  // With no path or commit in the record, these hunks are the whole context of the mapping. They
  // have to describe the same baseline that oldLine is counted in, or the line is shifted by
  // changes that do not apply to it.
  std::vector<mapping::DiffHunk> hunks;

  static constexpr auto fields() {
    using R = MapBaselineLineParams;
    using json::field;
    return json::Fields{field("oldLine", &R::oldLine),
                        field("hunks", &R::hunks)};
  }
};

// Baseline lines mapped to current lines.
struct MapBaselineLinesParams {
  std::string filePath;
  std::string workspaceRoot;
  std::string baselineCommit;
  // A plain list with no keys of its own, so a caller can match results to requests by position at
  // most; repeated lines are not removed here.
  std::vector<int64_t> lines;
  std::vector<mapping::PlaceholderInfo> placeholderInfos;

  static constexpr auto fields() {
    using R = MapBaselineLinesParams;
    using json::field;
    // An empty lines list is not marked kOmitEmpty, while an empty placeholderInfos is: the first
    // is the question itself, the second an addition to it.
    return json::Fields{field("filePath", &R::filePath),
                        field("workspaceRoot", &R::workspaceRoot),
                        field("baselineCommit", &R::baselineCommit),
                        field("lines", &R::lines),
                        field("placeholderInfos", &R::placeholderInfos, json::kOmitEmpty)};
  }
};

// Baseline ranges mapped to current ranges.
struct MapBaselineRangesParams {
  std::string filePath;
  std::string workspaceRoot;
  std::string baselineCommit;
  // Whole LineRange records, not pairs of numbers as in GetLineUuidsForRangeParams, which spreads
  // its single range over startLine and endLine.
  std::vector<LineRange> ranges;
  std::vector<mapping::PlaceholderInfo> placeholderInfos;

  static constexpr auto fields() {
    using R = MapBaselineRangesParams;
    using json::field;
    return json::Fields{field("filePath", &R::filePath),
                        field("workspaceRoot", &R::workspaceRoot),
                        field("baselineCommit", &R::baselineCommit),
                        field("ranges", &R::ranges),
                        field("placeholderInfos", &R::placeholderInfos, json::kOmitEmpty)};
  }
};

// Line identities of a file at a commit.
struct GenerateLineUuidsParams {
  std::string fileUuid;
  std::string filePath;
  // The three identity requests use the key commitRef where the diff and mapping requests use
  // baselineCommit. The keys are not interchangeable, so a value sent under the wrong one has no
  // entry to land in.
  std::string commitRef;
  std::string workspaceRoot;

  static constexpr auto fields() {
    using R = GenerateLineUuidsParams;
    using json::field;
    return json::Fields{field("fileUuid", &R::fileUuid),
                        field("filePath", &R::filePath),
                        field("commitRef", &R::commitRef),
                        field("workspaceRoot", &R::workspaceRoot)};
  }
};

// Line identities resolved to current lines.
struct ResolveLineUuidsParams {
  std::string fileUuid;
  std::string filePath;
  std::string commitRef;
  std::string workspaceRoot;
  // The identities to look up, as strings. They are meant to be read together with fileUuid and
  // commitRef of the same request, which the generating request also carries.
  std::vector<std::string> uuids;

  static constexpr auto fields() {
    using R = ResolveLineUuidsParams;
    using json::field;
    return json::Fields{field("fileUuid", &R::fileUuid),
                        field("filePath", &R::filePath),
                        field("commitRef", &R::commitRef),
                        field("workspaceRoot", &R::workspaceRoot),
                        field("uuids", &R::uuids)};
  }
};

// Line identities of a line range.
struct GetLineUuidsForRangeParams {
  std::string fileUuid;
  std::string filePath;
  std::string commitRef;
  std::string workspaceRoot;
  // Both bounds start at 0 because an int64_t has no default value of its own. The record does not
  // compare them, so a reversed range such as 12 to 4 passes through unchanged.
  int64_t startLine = 0;
  int64_t endLine = 0;

  static constexpr auto fields() {
    using R = GetLineUuidsForRangeParams;
    using json::field;
    return json::Fields{field("fileUuid", &R::fileUuid),
                        field("filePath", &R::filePath),
                        field("commitRef", &R::commitRef),
                        field("workspaceRoot", &R::workspaceRoot),
                        field("startLine", &R::startLine),
                        field("endLine", &R::endLine)};
  }
};

// Cache control for one file.
struct ClearFileParams {
  // There is no workspaceRoot, so the path is the whole key: it has to be spelled in the form
  // under which the file was cached.
  std::string filePath;

  static constexpr auto fields() {
    using R = ClearFileParams;
    using json::field;
    return json::Fields{field("filePath", &R::filePath)};
  }
};

// Cache control for one file's diff entries.
struct ClearDiffCacheForFileParams {
  // The shape equals ClearFileParams, but it is a type of its own, so either request can gain a
  // member without changing the other.
  std::string filePath;

  static constexpr auto fields() {
    using R = ClearDiffCacheForFileParams;
    using json::field;
    return json::Fields{field("filePath", &R::filePath)};
  }
};

// Whether a file's ranges differ from the ones last sent.
struct HasChangedWithRangesParams {
  std::string filePath;
  // Compared as a set of data sent by the caller; the record names no workspace or commit from
  // which the ranges could be worked out again.
  std::vector<LineRange> ranges;
  std::string signature;

  static constexpr auto fields() {
    using R = HasChangedWithRangesParams;
    using json::field;
    // The same three keys as in NoteSentParams, which is the recording half of this question. A
    // change to one list normally has to be made in the other, or the two calls would describe a
    // file differently.
    return json::Fields{field("filePath", &R::filePath),
                        field("ranges", &R::ranges),
                        field("signature", &R::signature, json::kOmitEmpty)};
  }
};

// Records the ranges last sent for a file.
struct NoteSentParams {
  std::string filePath;
  std::vector<LineRange> ranges;
  // Marked kOmitEmpty in fields(), so an empty signature is treated apart from the path and the
  // ranges, which are listed without that flag.
  std::string signature;

  static constexpr auto fields() {
    using R = NoteSentParams;
    using json::field;
    return json::Fields{field("filePath", &R::filePath),
                        field("ranges", &R::ranges),
                        field("signature", &R::signature, json::kOmitEmpty)};
  }
};

}  // namespace rerev::rpc
