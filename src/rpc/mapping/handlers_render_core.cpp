/*
 * Serves diff, line-mapping and line-identity requests for a file compared with a baseline commit.
 * Most requests fetch hunks through the Tracker, turn them into ranges or a compiled mapper, and
 * encode the result; identity requests first generate a line-to-identity map for the commit.
 * Placeholders are worked into a private copy of the hunks or a separate git diff, so the shared
 * cached list is not altered. A failed fetch returns its error at once, before any reply is built.
 */
#include "rpc/mapping/handlers_render_core.h"

#include <algorithm>
#include <type_traits>
#include <unordered_set>

#include "common/propagate.h"
#include "common/text.h"
#include "mapping/diff.h"
#include "mapping/hunk_json.h"
#include "mapping/hunk_mapper.h"
#include "mapping/line_uuid.h"
#include "mapping/ranges_with_types.h"
#include "rpc/mapping/params_render_core.h"
#include "tracker/line_uuids.h"
#include "tracker/tracker.h"

namespace rerev::rpc {
namespace {

// The cached hunks extended by one pure insertion per placeholder anchor that has none
// yet (its current line is not used), then compiled. The cached list stays unchanged.
Result<mapping::CompiledHunkMapper> mapperWithPlaceholders(const Call& call, const std::string& baseline,
                                                  const std::string& filePath, const std::string& workspaceRoot,
                                                  const std::vector<rerev::mapping::PlaceholderInfo>& placeholderInfos) {
  REREV_ASSIGN_OR_RETURN(auto hunks, call.tracker().getDiffHunks(call.ctx, baseline, filePath, workspaceRoot));
  // Copied because the list behind the pointer is the Tracker's cached one, and the placeholder
  // hunks belong to this call only.
  std::vector<rerev::mapping::DiffHunk> extended = *hunks;
  std::unordered_set<int64_t> insertedAfter;  // anchors that already have a pure insertion
  for (const rerev::mapping::DiffHunk& h : extended) {
    // Only a hunk with no old lines counts: {10, 0, 11, 3} marks anchor 10 as taken, while a
    // replacement {10, 2, 10, 3} does not, so a placeholder at 10 is still added.
    if (h.oldCount == 0 && h.newCount > 0) insertedAfter.insert(h.oldStart);
  }
  for (const rerev::mapping::PlaceholderInfo& p : placeholderInfos) {
    const int64_t anchor = p.BaselineAnchor;
    // The insert both tests and records the anchor, so two placeholders on one anchor add a single
    // hunk. Anchor 10 gives {10, 0, 11, 1}: no old lines, one new line at 11.
    if (insertedAfter.insert(anchor).second)
      extended.push_back(rerev::mapping::DiffHunk{anchor, 0, saturatingAdd(anchor, 1), 1});
  }
  return mapping::compileHunks(std::move(extended));
}

}  // namespace

HandlerResult handleGetDiffHunks(const Call& call, const GetDiffHunksParams& p) {
  REREV_ASSIGN_OR_RETURN(auto text,
                         call.tracker().getDiffHunksJson(call.ctx, p.baselineCommit, p.filePath, p.workspaceRoot));
  // The Tracker supplies text that is already encoded, so it is copied into the reply without
  // another encoding pass.
  return Reply(json::RawJson{*text});
}

HandlerResult handleGetRanges(const Call& call, const GetRangesParams& p) {
  REREV_ASSIGN_OR_RETURN(auto hunks,
                         call.tracker().getDiffHunks(call.ctx, p.baselineCommit, p.filePath, p.workspaceRoot));
  std::vector<LineRange> ranges;
  for (const rerev::mapping::RangeWithChangeType& r : mapping::buildRangesWithTypesFromHunks(*hunks)) {
    // A deletion is reported by its first baseline line alone: baselineStart 5 gives {5, 5},
    // however many lines went. Other kinds use current-file lines, so the list mixes two
    // numberings.
    if (r.changeKind == mapping::kChangeDeletion) {
      ranges.push_back(LineRange{r.baselineStart, r.baselineStart});
    } else {
      ranges.push_back(LineRange{r.currentStart, r.currentEnd});
    }
  }
  return reply(ranges);

}

HandlerResult handleGetRangesWithTypes(const Call& call, const GetRangesWithTypesParams& p) {
  // The placeholder variants run git on every call and leave the cache alone; with
  // both lists present only the infos count.
  std::vector<rerev::mapping::DiffHunk> hunks;
  if (!p.placeholderInfos.empty()) {
    REREV_ASSIGN_OR_RETURN(
        auto got, getDiffHunksForPropagationWithBaseline(call.ctx, p.baselineCommit, p.filePath, p.workspaceRoot,
                                                         p.placeholderInfos, call.tracker().git()));
    hunks = std::move(got);
  } else if (!p.placeholderLines.empty()) {
    REREV_ASSIGN_OR_RETURN(auto got,
                           mapping::getDiffHunksForPropagation(call.ctx, p.baselineCommit, p.filePath, p.workspaceRoot,
                                                               p.placeholderLines, call.tracker().git()));
    hunks = std::move(got);
  } else {
    REREV_ASSIGN_OR_RETURN(auto got,
                           call.tracker().getDiffHunks(call.ctx, p.baselineCommit, p.filePath, p.workspaceRoot));
    // Copies the cached list, whereas the git variants above return a list of their own that can
    // be moved.
    hunks = *got;
  }
  auto ranges = mapping::buildRangesWithTypesFromHunks(hunks);
  // Orders by current line; the stable sort keeps ranges that share a currentStart in the order
  // the builder produced them.
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const rerev::mapping::RangeWithChangeType& a, const rerev::mapping::RangeWithChangeType& b) {
                     return a.currentStart < b.currentStart;
                   });
  return reply(ranges);

}

// Works purely from the hunks sent in the request, without consulting the Tracker or git.
HandlerResult handleMapBaselineLine(const Call& call, const MapBaselineLineParams& p) {
  return reply(mapBaselineLineToCurrentLine(p.oldLine, p.hunks));

}

HandlerResult handleMapBaselineLines(const Call& call, const MapBaselineLinesParams& p) {
  REREV_ASSIGN_OR_RETURN(
      auto mapper, mapperWithPlaceholders(call, p.baselineCommit, p.filePath, p.workspaceRoot, p.placeholderInfos));
  return reply(mapper.mapBaselineLines(p.lines));
}

HandlerResult handleMapBaselineRanges(const Call& call, const MapBaselineRangesParams& p) {
  REREV_ASSIGN_OR_RETURN(
      auto mapper, mapperWithPlaceholders(call, p.baselineCommit, p.filePath, p.workspaceRoot, p.placeholderInfos));
  std::vector<LineRange> out;
  out.reserve(p.ranges.size());
  for (const LineRange& r : p.ranges) {
    // Only the two ends are mapped, not the lines between them.
    int64_t a = mapper.mapBaselineLine(r.start);
    int64_t b = mapper.mapBaselineLine(r.end);
    // The ends are put in order after mapping, so results 14 and 12 become {12, 14}, and a
    // reversed request also comes back ascending.
    out.push_back(LineRange{std::min(a, b), std::max(a, b)});
  }
  return reply(out);

}

HandlerResult handleGenerateLineUuids(const Call& call, const GenerateLineUuidsParams& p) {
  REREV_ASSIGN_OR_RETURN(
      auto map, generateLineUuids(call.ctx, call.tracker(), p.fileUuid, p.filePath, p.commitRef, p.workspaceRoot));
  return reply(map);
}

HandlerResult handleResolveLineUuids(const Call& call, const ResolveLineUuidsParams& p) {
  REREV_ASSIGN_OR_RETURN(
      auto map, generateLineUuids(call.ctx, call.tracker(), p.fileUuid, p.filePath, p.commitRef, p.workspaceRoot));
  // The hunks must start from the same commitRef as the identity map, because the map's line
  // numbers are baseline lines that these hunks carry to current positions.
  REREV_ASSIGN_OR_RETURN(auto hunks, call.tracker().getDiffHunks(call.ctx, p.commitRef, p.filePath, p.workspaceRoot));
  return reply(resolveLineUuidsToPositions(&map, *hunks, p.uuids));
}

HandlerResult handleGetLineUuidsForRange(const Call& call, const GetLineUuidsForRangeParams& p) {
  REREV_ASSIGN_OR_RETURN(
      auto map, generateLineUuids(call.ctx, call.tracker(), p.fileUuid, p.filePath, p.commitRef, p.workspaceRoot));
  // Only lines that have an identity can contribute, so the walk goes over those
  // within the range rather than over every number of it.
  std::vector<std::string> out;
  // A reversed range answers with an empty list, though a failure to generate the map has already
  // been returned by then.
  if (p.endLine >= p.startLine) {
    const auto& byLine = map.lineUuids.byLine;
    // Starts at the first identified line not below startLine: for the range 3 to 9 with
    // identities on 1, 4, 9 and 12, it collects those of 4 and 9, in line order.
    for (auto it = byLine.lower_bound(p.startLine); it != byLine.end() && it->first <= p.endLine; ++it) {
      out.push_back(it->second);
    }
  }
  return reply(out);

}

HandlerResult handleClearFile(const Call& call, const ClearFileParams& p) {
  return reply(call.tracker().clearFile(p.filePath));
}

HandlerResult handleClearDiffCacheForFile(const Call& call, const ClearDiffCacheForFileParams& p) {
  call.tracker().clearDiffCacheForFile(p.filePath);
  return noValue();

}

// Takes no parameter record, since the request applies to no particular file.
HandlerResult handleClearAll(const Call& call) {
  call.tracker().clearAll();
  return noValue();
}

HandlerResult handleHasChangedWithRanges(const Call& call, const HasChangedWithRangesParams& p) {
  return reply(call.tracker().hasChangedWithRanges(p.filePath, p.ranges, {p.signature}));

}

// Passes the same file, ranges and signature that handleHasChangedWithRanges asks about, so both
// must keep building them alike.
HandlerResult handleNoteSent(const Call& call, const NoteSentParams& p) {
  call.tracker().noteSent(p.filePath, p.ranges, {p.signature});
  return noValue();

}

}  // namespace rerev::rpc
