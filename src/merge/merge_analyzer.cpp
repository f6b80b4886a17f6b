#include "merge/merge_analyzer.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "common/logger.h"
#include "common/text.h"
#include "git/ref_guard.h"
#include "mapping/diff.h"
#include "mapping/hunk_parser.h"

namespace rerev::merge {

namespace {

LineRange hunkRange(const mapping::DiffHunk& h) {
  return {h.oldStart, h.oldCount == 0 ? h.oldStart : h.oldStart + h.oldCount - 1};
}

std::vector<std::string> splitPathsZ(std::string_view out) {
  std::vector<std::string> paths;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\0', start);
    if (end == std::string_view::npos) end = out.size();
    if (end > start) paths.emplace_back(out.substr(start, end - start));
    start = end + 1;
  }
  return paths;
}

void logResult(const MergeAnalysisResult& r, const std::string& ours, const std::string& theirs) {
  std::vector<log::Attr> attrs{{"oursBranch", ours},   {"theirsBranch", theirs}, {"ahead", r.ahead},
                               {"behind", r.behind}, {"mergeBase", r.mergeBase}};
  if (!r.error.empty()) {
    attrs.emplace_back("error", r.error);
    log::warn("zenk merge analysis failed", attrs);
  } else if (r.canMerge && r.conflictCount <= 0) {
    log::debug("zenk merge analysis clean", attrs);
  } else {
    attrs.emplace_back("conflictCount", r.conflictCount);
    attrs.emplace_back("conflictFiles", r.conflictFiles);
    attrs.emplace_back("fileConflictCount", static_cast<int64_t>(r.fileConflicts.size()));
    attrs.emplace_back("treeConflictCount", static_cast<int64_t>(r.treeConflicts.size()));
    log::warn("zenk manual merge required", attrs);
  }
}

}  // namespace

std::vector<mapping::DiffHunk> parseHunksFromDiff(std::string_view diff) {
  std::vector<mapping::DiffHunk> hunks;
  size_t start = 0;
  while (start < diff.size()) {
    size_t end = diff.find('\n', start);
    if (end == std::string_view::npos) end = diff.size();
    mapping::DiffHunk h;
    if (parseHunkHeader(diff.substr(start, end - start), h)) hunks.push_back(h);
    start = end + 1;
  }
  return hunks;
}

std::vector<ConflictRange> findOverlappingHunks(const std::vector<mapping::DiffHunk>& ours, const std::vector<mapping::DiffHunk>& theirs) {
  std::vector<ConflictRange> overlaps;
  for (const auto& o : ours) {
    LineRange a = hunkRange(o);
    for (const auto& t : theirs) {
      if (o.oldCount == 0 && t.oldCount == 0) continue;
      LineRange b = hunkRange(t);
      if (a.start <= b.end && b.start <= a.end) {
        overlaps.push_back({std::max(a.start, b.start), std::min(a.end, b.end), a.start, a.end, b.start, b.end});
      }
    }
  }
  return overlaps;
}

MergeAnalyzer::MergeAnalyzer(std::string workspaceRoot, std::chrono::nanoseconds timeout, PathPolicies& policies,
                             git::GitRunner git)
    : workspaceRoot_(std::move(workspaceRoot)), timeout_(timeout), policies_(policies), git_(std::move(git)) {}

MergeAnalysisResult MergeAnalyzer::analyzeMerge(const Context& parent, const std::string& ours,
                                                const std::string& theirs) const {
  Context ctx = Context::withTimeout(parent, timeout_);
  struct Release {
    const Context& c;
    ~Release() { c.cancel(); }
  } release{ctx};
  auto git = [&](const std::vector<std::string>& args) { return git_(ctx, {workspaceRoot_, args}, nullptr); };
  const std::string remoteTheirs = "origin/" + theirs;

  MergeAnalysisResult r;
  auto finish = [&]() -> MergeAnalysisResult {
    logResult(r, ours, theirs);
    return std::move(r);
  };
  // Once the analysis context has ended, every later git run fails (or was killed and
  // printed nothing), so a step that passes over a failure would count what it never
  // looked at as clean: the analysis ends there, and says why.
  auto stopped = [&]() -> std::optional<MergeAnalysisResult> {
    auto e = ctx.err();
    if (!e) return std::nullopt;
    r.canMerge = false;
    r.error = "Merge analysis stopped: " + e->text();
    return finish();
  };

  // A ref that git could read as an option never reaches a command line.
  if (auto st = git::checkRefArgument(ours); !st) {
    r.error = "Failed to get merge base: " + st.error().text();
    return finish();
  }
  if (auto st = git::checkRefArgument(theirs); !st) {
    r.error = "Failed to get merge base: " + st.error().text();
    return finish();
  }

  auto base = git({"merge-base", "--end-of-options", ours, remoteTheirs});
  if (!base) base = git({"merge-base", "--end-of-options", ours, theirs});
  if (!base) {
    r.error = "Failed to get merge base: " + base.error().text();
    return finish();
  }
  r.mergeBase = trimSpace(base->out);

  auto counts = git({"rev-list", "--left-right", "--count", "--end-of-options", ours + "..." + remoteTheirs});
  if (auto end = stopped()) return std::move(*end);
  if (!counts) {
    log::debug("zenk merge divergence unavailable",
               std::vector<log::Attr>{{"oursBranch", ours}, {"theirsBranch", theirs}, {"err", counts.error().text()}});
  } else {
    auto f = fields(trimSpace(counts->out));
    if (f.size() >= 2) {
      r.ahead = parseInt(f[0]).value_or(0);
      r.behind = parseInt(f[1]).value_or(0);
    }
  }
  if (r.behind == 0) return finish();

  auto oursFiles = git({"diff", "--name-only", "-z", "--no-ext-diff", "--end-of-options", r.mergeBase, ours, "--"});
  if (!oursFiles) {
    r.error = "Failed to get ours changes: " + oursFiles.error().text();
    return finish();
  }
  auto theirsFiles = git({"diff", "--name-only", "-z", "--no-ext-diff", "--end-of-options", r.mergeBase, theirs, "--"});
  if (!theirsFiles) {
    r.error = "Failed to get theirs changes: " + theirsFiles.error().text();
    return finish();
  }
  auto oursList = splitPathsZ(oursFiles->out);
  std::unordered_set<std::string> oursSet(oursList.begin(), oursList.end());
  std::vector<std::string> both;
  for (auto& p : splitPathsZ(theirsFiles->out)) {
    if (oursSet.contains(p)) both.push_back(std::move(p));
  }
  if (both.empty()) return finish();

  for (const auto& file : both) {
    auto fileFailed = [&](const Error& err) {
      log::warn("zenk merge file analysis skipped",
                std::vector<log::Attr>{{"oursBranch", ours}, {"theirsBranch", theirs}, {"file", file}, {"err", err.text()}});
    };
    auto oursHunks = mapping::getDiffHunks(ctx, r.mergeBase, file, workspaceRoot_, git_);
    if (auto end = stopped()) return std::move(*end);
    if (!oursHunks) {
      fileFailed(oursHunks.error());
      continue;
    }
    auto diff = git(mapping::zeroContextDiffArgs({r.mergeBase, remoteTheirs}, file));
    if (!diff) diff = git(mapping::zeroContextDiffArgs({r.mergeBase, theirs}, file));
    if (auto end = stopped()) return std::move(*end);
    if (!diff) {
      fileFailed(diff.error());
      continue;
    }
    auto theirsHunks = parseHunksFromDiff(diff->out);
    auto overlaps = findOverlappingHunks(*oursHunks, theirsHunks);
    if (overlaps.empty()) continue;
    FileConflictInfo info;
    info.filePath = file;
    for (const auto& h : *oursHunks) info.oursChanges.push_back(hunkRange(h));
    for (const auto& h : theirsHunks) info.theirsChanges.push_back(hunkRange(h));
    info.overlaps = std::move(overlaps);
    r.canMerge = false;
    ++r.conflictCount;
    r.conflictFiles.push_back(file);
    r.fileConflicts.push_back(std::move(info));
  }

  TreeConflictDetector detector(workspaceRoot_, std::chrono::seconds(30), policies_, git_);
  auto tree = detector.detectTreeConflicts(ctx, r.mergeBase, ours, theirs);
  if (auto end = stopped()) return std::move(*end);
  if (!tree) {
    log::warn("zenk merge tree conflict analysis failed",
              std::vector<log::Attr>{{"oursBranch", ours}, {"theirsBranch", theirs}, {"err", tree.error().text()}});
  } else if (!tree->empty()) {
    r.treeConflicts = std::move(*tree);
    for (const auto& c : r.treeConflicts) {
      if (c.suggestedResolution != kResolveManual) continue;
      r.canMerge = false;
      ++r.conflictCount;
      r.conflictFiles.push_back(c.filePath);
    }
  }
  return finish();
}

}  // namespace rerev::merge
