#include "merge/merge_analyzer.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "common/cancel_on_exit.h"
#include "common/logger.h"
#include "common/propagate.h"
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

Result<std::string> MergeAnalyzer::findMergeBase(const Context& ctx, const std::string& ours,
                                                 const std::string& theirs) const {
  // A ref that git could read as an option never reaches a command line.
  REREV_RETURN_IF_ERROR(git::checkRefArgument(ours));
  REREV_RETURN_IF_ERROR(git::checkRefArgument(theirs));
  auto git = [&](const std::string& other) {
    return git_(ctx, {workspaceRoot_, {"merge-base", "--end-of-options", ours, other}}, nullptr);
  };
  auto base = git("origin/" + theirs);
  if (!base) base = git(theirs);
  if (!base) return fail(base.error());
  return trimSpace(base->out);
}

Result<std::string> MergeAnalyzer::mergeBase(const Context& parent, const std::string& ours,
                                             const std::string& theirs) const {
  Context ctx = Context::withTimeout(parent, timeout_);
  CancelOnExit release(ctx);
  return findMergeBase(ctx, ours, theirs);
}

// One analysis under way: its context, the two branches and the result so far, taken
// through its phases in order (merge base, divergence, the files both sides changed,
// each such file, tree conflicts). A phase answers the analysis' end when the analysis
// goes no further: the result as it stands (`finish`), or the failure of a context
// that ended (`stopped`); nothing when the next phase is to run.
class MergeAnalyzer::Run {
 public:
  using End = std::optional<Result<MergeAnalysisResult>>;

  Run(const MergeAnalyzer& analyzer, const Context& ctx, const std::string& ours, const std::string& theirs)
      : a_(analyzer), ctx_(ctx), ours_(ours), theirs_(theirs), remoteTheirs_("origin/" + theirs) {}

  Result<MergeAnalysisResult> analyze() {
    if (End end = findBase()) return std::move(*end);
    if (End end = countDivergence()) return std::move(*end);
    std::vector<std::string> both;
    if (End end = listChangedOnBothSides(both)) return std::move(*end);
    for (const auto& file : both) {
      if (End end = analyzeFile(file)) return std::move(*end);
    }
    if (End end = detectTreeConflicts()) return std::move(*end);
    return finish();
  }

 private:
  Result<RunResult> git(const std::vector<std::string>& args) const {
    return a_.git_(ctx_, {a_.workspaceRoot_, args}, nullptr);
  }

  Result<MergeAnalysisResult> finish() {
    logResult(r_, ours_, theirs_);
    return std::move(r_);
  }
  // A step that failed leaves the merge unknown, never clean: the result says why and
  // that the branches cannot be taken as mergeable.
  void failed(std::string why) {
    r_.canMerge = false;
    if (r_.error.empty()) r_.error = std::move(why);
  }
  // Once the analysis context has ended, the git that ran was killed (or never started)
  // and every later one fails, so what the step read is no answer: the call fails (the
  // log says how far it came).
  End stopped() {
    auto e = ctx_.err();
    if (!e) return std::nullopt;
    Error err = Error::wrap("Merge analysis stopped", *e);
    failed(err.text());
    logResult(r_, ours_, theirs_);
    return Result<MergeAnalysisResult>(fail(std::move(err)));
  }

  End findBase() {
    auto base = a_.findMergeBase(ctx_, ours_, theirs_);
    if (End end = stopped()) return end;
    if (!base) {
      failed("Failed to get merge base: " + base.error().text());
      return finish();
    }
    r_.mergeBase = std::move(*base);
    return std::nullopt;
  }

  // Theirs has nothing beyond the merge base: nothing of it can conflict.
  End countDivergence() {
    // The remote-tracking theirs first, as the merge base; branches that exist only here
    // are counted by their plain names.
    auto counts = git({"rev-list", "--left-right", "--count", "--end-of-options", ours_ + "..." + remoteTheirs_});
    if (!counts) {
      if (End end = stopped()) return end;
      log::debug(
          "zenk merge divergence unavailable",
          std::vector<log::Attr>{{"oursBranch", ours_}, {"theirsBranch", theirs_}, {"err", counts.error().text()}});
      counts = git({"rev-list", "--left-right", "--count", "--end-of-options", ours_ + "..." + theirs_});
    }
    if (End end = stopped()) return end;
    if (!counts) {
      failed("Failed to count divergence: " + counts.error().text());
      return finish();
    }
    auto f = fields(trimSpace(counts->out));
    std::optional<int64_t> ahead = f.size() >= 2 ? parseInt(f[0]) : std::nullopt;
    std::optional<int64_t> behind = f.size() >= 2 ? parseInt(f[1]) : std::nullopt;
    if (!ahead || !behind) {
      failed("Failed to count divergence: unexpected output " + quote(trimSpace(counts->out)));
      return finish();
    }
    r_.ahead = *ahead;
    r_.behind = *behind;
    if (r_.behind == 0) return finish();
    return std::nullopt;
  }

  // The theirs paths, in their listed order, that ours changed too; none ends the
  // analysis.
  End listChangedOnBothSides(std::vector<std::string>& both) {
    auto oursFiles = git({"diff", "--name-only", "-z", "--no-ext-diff", "--end-of-options", r_.mergeBase, ours_, "--"});
    if (End end = stopped()) return end;
    if (!oursFiles) {
      failed("Failed to get ours changes: " + oursFiles.error().text());
      return finish();
    }
    auto theirsFiles =
        git({"diff", "--name-only", "-z", "--no-ext-diff", "--end-of-options", r_.mergeBase, theirs_, "--"});
    if (End end = stopped()) return end;
    if (!theirsFiles) {
      failed("Failed to get theirs changes: " + theirsFiles.error().text());
      return finish();
    }
    auto oursList = splitPathsZ(oursFiles->out);
    std::unordered_set<std::string> oursSet(oursList.begin(), oursList.end());
    for (auto& p : splitPathsZ(theirsFiles->out)) {
      if (oursSet.contains(p)) both.push_back(std::move(p));
    }
    if (both.empty()) return finish();
    return std::nullopt;
  }

  // The ours hunks (the working tree against the merge base) and the theirs hunks of one
  // file; overlapping ones make it a conflict.
  End analyzeFile(const std::string& file) {
    // A file that could not be looked at may conflict: the others go on, and the result
    // names the first such file.
    auto fileFailed = [&](const Error& err) {
      log::warn("zenk merge file analysis skipped",
                std::vector<log::Attr>{
                    {"oursBranch", ours_}, {"theirsBranch", theirs_}, {"file", file}, {"err", err.text()}});
      failed("Failed to analyze " + quote(file) + ": " + err.text());
    };
    auto oursHunks = mapping::getDiffHunks(ctx_, r_.mergeBase, file, a_.workspaceRoot_, a_.git_);
    if (End end = stopped()) return end;
    if (!oursHunks) {
      fileFailed(oursHunks.error());
      return std::nullopt;
    }
    auto diff = git(mapping::zeroContextDiffArgs({r_.mergeBase, remoteTheirs_}, file));
    if (!diff) diff = git(mapping::zeroContextDiffArgs({r_.mergeBase, theirs_}, file));
    if (End end = stopped()) return end;
    if (!diff) {
      fileFailed(diff.error());
      return std::nullopt;
    }
    auto theirsHunks = parseHunksFromDiff(diff->out);
    auto overlaps = findOverlappingHunks(*oursHunks, theirsHunks);
    if (overlaps.empty()) return std::nullopt;
    FileConflictInfo info;
    info.filePath = file;
    for (const auto& h : *oursHunks) info.oursChanges.push_back(hunkRange(h));
    for (const auto& h : theirsHunks) info.theirsChanges.push_back(hunkRange(h));
    info.overlaps = std::move(overlaps);
    r_.canMerge = false;
    ++r_.conflictCount;
    r_.conflictFiles.push_back(file);
    r_.fileConflicts.push_back(std::move(info));
    return std::nullopt;
  }

  // Every tree conflict is listed; those suggested "manual" count as conflicts.
  End detectTreeConflicts() {
    TreeConflictDetector detector(a_.workspaceRoot_, std::chrono::seconds(30), a_.policies_, a_.git_);
    auto tree = detector.detectTreeConflicts(ctx_, r_.mergeBase, ours_, theirs_);
    if (End end = stopped()) return end;
    if (!tree) {
      log::warn("zenk merge tree conflict analysis failed",
                std::vector<log::Attr>{{"oursBranch", ours_}, {"theirsBranch", theirs_}, {"err", tree.error().text()}});
      failed("Failed to detect tree conflicts: " + tree.error().text());
    } else if (!tree->empty()) {
      r_.treeConflicts = std::move(*tree);
      for (const auto& c : r_.treeConflicts) {
        if (c.suggestedResolution != kResolveManual) continue;
        r_.canMerge = false;
        ++r_.conflictCount;
        r_.conflictFiles.push_back(c.filePath);
      }
    }
    return std::nullopt;
  }

  const MergeAnalyzer& a_;
  const Context& ctx_;
  const std::string& ours_;
  const std::string& theirs_;
  const std::string remoteTheirs_;
  MergeAnalysisResult r_;
};

Result<MergeAnalysisResult> MergeAnalyzer::analyzeMerge(const Context& parent, const std::string& ours,
                                                        const std::string& theirs) const {
  Context ctx = Context::withTimeout(parent, timeout_);
  CancelOnExit release(ctx);
  return Run(*this, ctx, ours, theirs).analyze();
}

}  // namespace rerev::merge
