/*
 * Chains the merge base lookup, detection and, outside a dry run, resolution and recording into
 * one report serialized as JSON. A failing stage returns early with its own exit code: 1 without a
 * merge base, 2 when detection or serialization fails. After a resolving run, 1 means that at
 * least one conflict was left over.
 */
#include "merge/tree_conflict_command.h"

#include <optional>
#include <vector>

#include "common/cancel_on_exit.h"
#include "common/logger.h"
#include "common/record.h"
#include "merge/merge_analyzer.h"
#include "merge/tree_conflicts.h"

namespace rerev::merge {

namespace {

// The printed line. A part that came out empty after resolving is null; the lists of a
// dry run and of a run without conflicts are empty lists.
struct TreeConflictReport {
  std::optional<std::vector<TreeConflictInfo>> resolved;
  std::vector<TreeConflictInfo> treeConflicts;
  std::optional<std::vector<TreeConflictInfo>> unresolved;

  static constexpr auto fields() {
    using R = TreeConflictReport;
    return json::Fields{json::field("resolved", &R::resolved), json::field("treeConflicts", &R::treeConflicts),
                        json::field("unresolved", &R::unresolved)};
  }
};

std::optional<std::vector<TreeConflictInfo>> orNull(std::vector<TreeConflictInfo> list) {
  if (list.empty()) return std::nullopt;
  return list;
}

}  // namespace

TreeConflictCommandOutcome runTreeConflictCommand(const Context& parent, const TreeConflictCommandOptions& options,
                                                  PathPolicies& policies, const git::GitRunner& git) {
  TreeConflictCommandOutcome outcome;
  Context ctx = Context::withTimeout(parent, std::chrono::seconds(30));
  CancelOnExit release(ctx);

  MergeAnalyzer analyzer(options.workspaceRoot, std::chrono::seconds(30), policies, git);
  auto base = analyzer.mergeBase(ctx, options.ours, options.theirs);
  if (!base) {
    log::warn("zenk merge analysis failed",
              std::vector<log::Attr>{{"oursBranch", options.ours},
                                     {"theirsBranch", options.theirs},
                                     {"error", "Failed to get merge base: " + base.error().text()}});
  }
  // A failed lookup and an empty answer both end up as the empty string and exit code 1; only the
  // failure is logged as well.
  const std::string mergeBase = base.value_or("");
  if (mergeBase.empty()) {
    outcome.exitCode = 1;
    outcome.err = "[ZENK TREE] no merge base found\n";
    return outcome;
  }

  TreeConflictDetector detector(options.workspaceRoot, std::chrono::seconds(30), policies, git);
  auto detected = detector.detectTreeConflicts(ctx, mergeBase, options.ours, options.theirs);
  if (!detected) {
    outcome.exitCode = 2;
    outcome.err = "[ZENK TREE] detection failed: " + detected.error().text() + "\n";
    return outcome;
  }

  TreeConflictReport report;
  if (detected->empty()) {
    // An engaged but empty optional prints as an empty list, while an unset one prints as null.
    report.resolved.emplace();
    report.unresolved.emplace();
  } else if (options.dryRun) {
    report.resolved.emplace();
    report.treeConflicts = *detected;
    // A dry run lists each conflict as unresolved, yet the exit code stays 0.
    report.unresolved = *detected;
  } else {
    auto split = resolveTreeConflicts(options.workspaceRoot, *detected, options.threshold, git);
    // Only resolutions that were applied are learned from. The loop and the exit code below read
    // the split lists, so both must come before the moves into the report.
    for (const auto& c : split.resolved) recordTreeConflictResolution(options.workspaceRoot, c.suggestedResolution, c);
    outcome.exitCode = split.unresolved.empty() ? 0 : 1;
    report.treeConflicts = std::move(*detected);
    report.resolved = orNull(std::move(split.resolved));
    report.unresolved = orNull(std::move(split.unresolved));
  }
  auto text = json::toText(report);
  if (!text) {
    // By now resolutions may already be applied and recorded; this replaces the exit code but
    // undoes nothing.
    outcome.exitCode = 2;
    outcome.err = "[ZENK TREE] " + text.error().text() + "\n";
    return outcome;
  }
  outcome.out = std::move(*text);
  return outcome;
}

}  // namespace rerev::merge
