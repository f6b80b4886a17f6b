/*
 * Predicts from git's own output whether theirs can be merged into ours without manual work,
 * comparing both sides in merge-base line numbers. The analysis runs as a chain of git steps under
 * one time-limited context: the merge base comes first because every later diff starts from it,
 * and the chain ends early once nothing is left to compare. All steps fill one result through
 * local lambdas that record a failure, end the call or log and hand the result over. After a git
 * step the ended-context check has to come before the step's own error is read; otherwise a killed
 * git would be reported as an ordinary failure.
 */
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

// Splits the NUL-separated names that "-z" prints. In that form git does not quote unusual paths,
// so the names of both sides compare byte for byte. Empty pieces are skipped, and a last name
// without its NUL is still taken.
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
  // The error is tested first: a result that has one is logged as failed even when conflicts were
  // counted too, and those counts are then left out of the line.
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
    // A fresh hunk for each line, so that a line that fails to parse leaves no values behind for
    // the next one.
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
      // Both ends are inclusive, so one shared line is enough: 10-12 against 12-15 gives the
      // overlap 12-12, while 10-12 against 13-15 gives none. One hunk may appear in several pairs.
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
  // Whatever made the first try fail leads here, and when both fail only this second error is
  // reported.
  if (!base) base = git(theirs);
  if (!base) return fail(base.error());
  return trimSpace(base->out);
}

// Unlike analyzeMerge, which puts a missing merge base into its result, this returns it as the
// failure of the call.
Result<std::string> MergeAnalyzer::mergeBase(const Context& parent, const std::string& ours,
                                             const std::string& theirs) const {
  Context ctx = Context::withTimeout(parent, timeout_);
  CancelOnExit release(ctx);
  return findMergeBase(ctx, ours, theirs);
}

Result<MergeAnalysisResult> MergeAnalyzer::analyzeMerge(const Context& parent, const std::string& ours,
                                                        const std::string& theirs) const {
  // One limit for the whole analysis, not one per git command: time a slow early step uses is gone
  // for the later ones.
  Context ctx = Context::withTimeout(parent, timeout_);
  CancelOnExit release(ctx);
  auto git = [&](const std::vector<std::string>& args) { return git_(ctx, {workspaceRoot_, args}, nullptr); };
  const std::string remoteTheirs = "origin/" + theirs;

  MergeAnalysisResult r;
  auto finish = [&]() -> Result<MergeAnalysisResult> {
    // Logs before the move below empties `r`; callers return at once and must not touch `r`
    // afterwards.
    logResult(r, ours, theirs);
    return std::move(r);
  };
  // A step that failed leaves the merge unknown, never clean: the result says why and
  // that the branches cannot be taken as mergeable.
  auto failed = [&](std::string why) {
    r.canMerge = false;
    // The first reason stays, since the analysis may go on after a failed file and fail again
    // later.
    if (r.error.empty()) r.error = std::move(why);
  };
  // Once the analysis context has ended, the git that ran was killed (or never started)
  // and every later one fails, so what the step read is no answer: the call fails (the
  // log says how far it came).
  auto stopped = [&]() -> std::optional<Result<MergeAnalysisResult>> {
    auto e = ctx.err();
    if (!e) return std::nullopt;
    Error err = Error::wrap("Merge analysis stopped", *e);
    // An earlier step's error stays in the logged result, while the caller gets the stop itself as
    // the error.
    failed(err.text());
    logResult(r, ours, theirs);
    return Result<MergeAnalysisResult>(fail(std::move(err)));
  };

  auto base = findMergeBase(ctx, ours, theirs);
  if (auto end = stopped()) return std::move(*end);
  if (!base) {
    failed("Failed to get merge base: " + base.error().text());
    return finish();
  }
  r.mergeBase = std::move(*base);

  // The remote-tracking theirs first, as the merge base; branches that exist only here
  // are counted by their plain names.
  auto counts = git({"rev-list", "--left-right", "--count", "--end-of-options", ours + "..." + remoteTheirs});
  if (!counts) {
    // Asked before the fallback as well, so that no second git is started for a context that has
    // already ended.
    if (auto end = stopped()) return std::move(*end);
    log::debug("zenk merge divergence unavailable",
               std::vector<log::Attr>{{"oursBranch", ours}, {"theirsBranch", theirs}, {"err", counts.error().text()}});
    counts = git({"rev-list", "--left-right", "--count", "--end-of-options", ours + "..." + theirs});
  }
  if (auto end = stopped()) return std::move(*end);
  if (!counts) {
    failed("Failed to count divergence: " + counts.error().text());
    return finish();
  }
  auto f = fields(trimSpace(counts->out));
  // The left count is the commits only ours has, the right one those only theirs has: "3 5" means
  // ahead 3, behind 5.
  std::optional<int64_t> ahead = f.size() >= 2 ? parseInt(f[0]) : std::nullopt;
  std::optional<int64_t> behind = f.size() >= 2 ? parseInt(f[1]) : std::nullopt;
  // Unreadable output must not become zeros: a behind of 0 would end the analysis just below as
  // mergeable.
  if (!ahead || !behind) {
    failed("Failed to count divergence: unexpected output " + quote(trimSpace(counts->out)));
    return finish();
  }
  r.ahead = *ahead;
  r.behind = *behind;
  // Theirs has no commit that ours lacks, so there is nothing to merge and canMerge keeps its
  // initial true.
  if (r.behind == 0) return finish();

  auto oursFiles = git({"diff", "--name-only", "-z", "--no-ext-diff", "--end-of-options", r.mergeBase, ours, "--"});
  if (auto end = stopped()) return std::move(*end);
  if (!oursFiles) {
    failed("Failed to get ours changes: " + oursFiles.error().text());
    return finish();
  }
  auto theirsFiles = git({"diff", "--name-only", "-z", "--no-ext-diff", "--end-of-options", r.mergeBase, theirs, "--"});
  if (auto end = stopped()) return std::move(*end);
  if (!theirsFiles) {
    failed("Failed to get theirs changes: " + theirsFiles.error().text());
    return finish();
  }
  auto oursList = splitPathsZ(oursFiles->out);
  // Makes each lookup cheap. The common files keep the order of theirs' list, which is also the
  // order in which conflicts are reported.
  std::unordered_set<std::string> oursSet(oursList.begin(), oursList.end());
  std::vector<std::string> both;
  for (auto& p : splitPathsZ(theirsFiles->out)) {
    if (oursSet.contains(p)) both.push_back(std::move(p));
  }
  if (both.empty()) return finish();

  for (const auto& file : both) {
    // A file that could not be looked at may conflict: the others go on, and the result
    // names the first such file.
    auto fileFailed = [&](const Error& err) {
      log::warn("zenk merge file analysis skipped",
                std::vector<log::Attr>{{"oursBranch", ours}, {"theirsBranch", theirs}, {"file", file}, {"err", err.text()}});
      failed("Failed to analyze " + quote(file) + ": " + err.text());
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
    // Both sides changed the file, but in separate places, so it gets no entry in the result.
    if (overlaps.empty()) continue;
    FileConflictInfo info;
    info.filePath = file;
    // Records all hunks of both sides, including those that overlap nothing; the colliding pairs
    // are in `overlaps`.
    for (const auto& h : *oursHunks) info.oursChanges.push_back(hunkRange(h));
    for (const auto& h : theirsHunks) info.theirsChanges.push_back(hunkRange(h));
    info.overlaps = std::move(overlaps);
    r.canMerge = false;
    // Counts the file once, however many pairs overlap: three pairs still add 1.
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
    // File conflicts found before this stay in the result beside the error.
    failed("Failed to detect tree conflicts: " + tree.error().text());
  } else if (!tree->empty()) {
    r.treeConflicts = std::move(*tree);
    for (const auto& c : r.treeConflicts) {
      // Every tree conflict is reported, but only those left to manual resolution block the merge.
      // The count and conflictFiles grow together, here as in the file loop, so a path with both
      // kinds of conflict appears and counts twice.
      if (c.suggestedResolution != kResolveManual) continue;
      r.canMerge = false;
      ++r.conflictCount;
      r.conflictFiles.push_back(c.filePath);
    }
  }
  return finish();
}

}  // namespace rerev::merge
