/*
 * Finds conflicts in which files were added, deleted or renamed differently on two sides of a
 * merge, and settles those it is confident about. Detection lists each side's changes since the
 * merge base, pairs them by path, and gives each pair a suggested resolution with a confidence.
 * resolveTreeConflicts applies suggestions that reach the threshold through git, and
 * recordTreeConflictResolution stores what was applied in the pattern store. Detection reads
 * learned patterns back as its last resort before suggesting a manual resolution, so reader and
 * writer must build the pattern key and strategy the same way.
 */
#include "merge/tree_conflicts.h"

#include <map>
#include <unordered_set>

#include "common/cancel_on_exit.h"
#include "common/clock.h"
#include "common/file_ops.h"
#include "common/path.h"
#include "common/propagate.h"
#include "common/text.h"
#include "common/workspace_write.h"
#include "git/ref_guard.h"
#include "merge/learned_merge.h"
#include "merge/learned_patterns.h"
#include "merge/ours_policy.h"
#include "merge/path_policy.h"
#include "codecs/semver.h"

namespace rerev::merge {

namespace {

constexpr std::string_view kTreePrefix = "tree_";
// Both limits must be met before a learned pattern is used. Three successes and one failure give
// 0.75 and are not enough; four and one give 0.8 and are.
constexpr double kLearnedConfidence = 0.8;
constexpr int64_t kLearnedMinSuccesses = 3;

std::string lastElement(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// A closing NUL yields no extra empty part, because the loop stops once start reaches the end:
// "M", NUL, "a", NUL gives two parts.
std::vector<std::string_view> splitNul(std::string_view out) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\0', start);
    if (end == std::string_view::npos) end = out.size();
    parts.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Distinct trimmed non-empty lines.
std::unordered_set<std::string> lineSet(std::string_view text) {
  std::unordered_set<std::string> set;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = trimSpace(text.substr(start, end - start));
    if (!line.empty()) set.insert(std::move(line));
    start = end + 1;
  }
  return set;
}

TreeConflictInfo conflict(std::string path, std::string_view kind, std::string_view ours, std::string_view theirs) {
  TreeConflictInfo c;
  c.filePath = std::move(path);
  c.kind = kind;
  c.oursStatus = ours;
  c.theirsStatus = theirs;
  return c;
}

void suggest(TreeConflictInfo& c, std::string_view resolution, double confidence, std::string reason) {
  c.suggestedResolution = resolution;
  c.confidence = confidence;
  c.reason = std::move(reason);
}

std::string treeShape(std::string_view kind) { return std::string(kTreePrefix) + std::string(kind); }

// The path counts only through its pattern extension, so experience with one file carries over to
// others of the same extension and conflict kind. Both learned and recordTreeConflictResolution
// look patterns up by this key.
std::string treePatternKey(std::string_view path, std::string_view kind) {
  return computePatternHash({patternFileExtension(path), treeShape(kind)});
}

}  // namespace

// Reads the NUL-separated fields of git's name-status output. A rename or copy takes three fields,
// such as R100, old path, new path; other states take two, such as M and the path. Truncated
// output ends the list at the last complete entry.
std::vector<FileStatus> parseNameStatusZ(std::string_view out) {
  std::vector<FileStatus> entries;
  auto parts = splitNul(out);
  size_t i = 0;
  while (i < parts.size()) {
    std::string_view status = parts[i++];
    if (status.empty()) continue;
    FileStatus e;
    if (status[0] == 'R' || status[0] == 'C') {
      if (i + 2 > parts.size()) break;  // a rename without both paths
      e.status = std::string(1, status[0]);
      if (status[0] == 'R') e.similarity = parseInt(status.substr(1)).value_or(0);
      e.oldPath = std::string(parts[i]);
      e.path = std::string(parts[i + 1]);
      i += 2;
    } else {
      if (i >= parts.size()) break;
      e.status = std::string(1, status[0]);
      e.path = std::string(parts[i]);
      i += 1;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

// True when the text contains "version" in any letter case, or when it is a semantic version once
// quotes, blanks, commas and equals signs are cut from both ends: "1.2.3", with its quotes and
// comma is tested as 1.2.3.
bool looksLikeVersionChange(std::string_view text) {
  std::string lower = toLower(text);
  if (lower.find("version") != std::string::npos) return true;
  constexpr std::string_view cut = "\"' \t,=";
  size_t b = text.find_first_not_of(cut);
  if (b == std::string_view::npos) return false;
  size_t e = text.find_last_not_of(cut);
  return codecs::parseSemver(text.substr(b, e - b + 1)).has_value();
}

// Counts added and removed lines that are not blank, version-like or comment-like, and accepts up
// to three. An edited line appears once as removed and once as added, so one edited line counts 2
// and is trivial, while two edited lines count 4 and are not.
bool isDiffTrivial(std::string_view diff) {
  int substantive = 0;
  size_t start = 0;
  while (start < diff.size()) {
    size_t end = diff.find('\n', start);
    if (end == std::string_view::npos) end = diff.size();
    std::string_view line = diff.substr(start, end - start);
    start = end + 1;
    if (line.empty() || (line[0] != '+' && line[0] != '-')) continue;
    if (line.starts_with("+++") || line.starts_with("---")) continue;
    std::string body = trimSpace(line.substr(1));
    if (body.empty() || looksLikeVersionChange(body)) continue;
    if (body.starts_with("#") || body.starts_with("//") || body.starts_with("/*") || body.starts_with("*")) continue;
    ++substantive;
  }
  return substantive < 4;
}

// The share of a's distinct lines that also occur in b, so the order of arguments matters. If 6 of
// 10 lines of a are in b the result is 0.6, however much else b holds; that lets content absorbed
// into a larger file still score high. An empty side gives 0, which also avoids dividing by zero.
double contentSimilarity(std::string_view a, std::string_view b) {
  auto as = lineSet(a);
  auto bs = lineSet(b);
  if (as.empty() || bs.empty()) return 0;
  size_t found = 0;
  for (const auto& line : as) found += bs.contains(line) ? 1 : 0;
  return static_cast<double>(found) / static_cast<double>(as.size());
}

// One detection: the shortened context and the helpers that run git under it.
struct TreeConflictDetector::Run {
  // A reference to the detector, so a Run must not outlive it; detectTreeConflicts keeps it on its
  // own stack.
  const TreeConflictDetector& d;
  Context ctx;
  std::string mergeBase;
  // The detection's questions share one budget, under ours' policy (never a policy file
  // the incoming side brought): set once ours is known.
  mutable PolicySession policies;

  // A question the context stopped reads as the fallback's: the detection fails at its end.
  ResolvedZenkPathPolicy policyOf(const std::string& path) const {
    auto answer = policies.policyFor(d.workspaceRoot_, path);
    return answer ? std::move(*answer) : fallbackPathPolicy();
  }

  Result<RunResult> git(const std::vector<std::string>& args) const { return d.git_(ctx, {d.workspaceRoot_, args}, nullptr); }

  Result<std::vector<FileStatus>> statuses(const std::string& ref) const {
    // The option --end-of-options keeps git from reading a revision as an option, and the closing
    // -- keeps it from being taken for a path.
    REREV_ASSIGN_OR_RETURN(auto run, git({"diff", "--name-status", "-z", "--find-renames", "--diff-filter=AMDRT",
                                          "--no-ext-diff", "--end-of-options", mergeBase, ref, "--"}));
    return parseNameStatusZ(run.out);
  }

  // The file's bytes at `ref`; empty when git cannot show it.
  std::string fileAt(const std::string& ref, const std::string& path) const {
    auto run = git({"show", "--no-textconv", "--end-of-options", ref + ":" + path, "--"});
    // A missing file, an empty file and a failed git call all look the same to callers, which
    // therefore must not treat an empty text as real content.
    return run ? std::move(run->out) : std::string();
  }

  // Looks for a file that took over the content of `path`. It compares the merge base text with
  // files added or modified up to HEAD and returns the first one that matches, in git's listing
  // order, not the best one.
  std::optional<std::string> relocation(const std::string& path) const {
    std::string before = fileAt(mergeBase, path);
    // A blank file has no lines to recognise elsewhere.
    if (isBlank(before)) return std::nullopt;
    auto run = git({"diff", "--name-status", "-z", "--diff-filter=AM", "--no-ext-diff", "--end-of-options", mergeBase,
                    "HEAD", "--"});
    if (!run) return std::nullopt;
    std::string ext = pathExtension(path);
    std::string name = lastElement(path);
    for (const auto& entry : parseNameStatusZ(run->out)) {
      const std::string& candidate = entry.path;
      if (candidate == path) continue;
      // A cheap filter before the git call per candidate: it must share the extension or the file
      // name.
      if (pathExtension(candidate) != ext && lastElement(candidate) != name) continue;
      std::string now = fileAt("HEAD", candidate);
      if (!now.empty() && contentSimilarity(before, now) >= 0.6) return candidate;
    }
    return std::nullopt;
  }

  bool trivial(const std::string& path) const {
    auto stat = git({"--literal-pathspecs", "diff", "--stat", "--no-ext-diff", "--end-of-options", mergeBase, "HEAD",
                     "--", path});
    // A failed git call counts as not trivial, so missing knowledge never argues for a deletion.
    if (!stat) return false;
    // An empty summary means that the file did not change, which is as trivial as it gets.
    if (isBlank(stat->out)) return true;
    // With -U0 there are no context lines, and --no-color keeps the plus or minus sign as the
    // first character, which isDiffTrivial relies on. Literal pathspecs make a path containing *
    // mean that one file.
    auto diff = git({"--literal-pathspecs", "diff", "-U0", "--no-color", "--no-ext-diff", "--no-textconv",
                     "--end-of-options", mergeBase, "HEAD", "--", path});
    if (!diff) return false;
    return isDiffTrivial(diff->out);
  }

  // Fills the suggestion from the first stored pattern that fits and meets both limits, and tells
  // whether it did.
  bool learned(const std::string& path, std::string_view kind, TreeConflictInfo& c) const {
    auto store = readOwnMergePatternStore(ctx, d.workspaceRoot_, d.git_);
    if (store.patterns.empty()) return false;
    std::string key = treePatternKey(path, kind);
    for (const auto& p : store.patterns) {
      if (p.patternHash != key || p.confidence < kLearnedConfidence || p.successCount < kLearnedMinSuccesses) continue;
      // A strategy without a mapping below stays manual but still counts as found, with the
      // pattern's own confidence; resolveTreeConflicts refuses manual suggestions whatever their
      // confidence. The mapping mirrors recordTreeConflictResolution.
      std::string_view resolution = kResolveManual;
      if (p.strategy == kStrategyOursWins) {
        resolution = kResolveKeepModified;
      } else if (p.strategy == kStrategyTheirsWins) {
        resolution = kResolveAcceptDelete;
      } else if (p.strategy == kStrategyUnion) {
        resolution = kResolveAcceptBothAdds;
      }
      suggest(c, resolution, p.confidence,
              "Learned from " + formatInt(p.successCount) + " prior resolutions of similar conflicts");
      return true;
    }
    return false;
  }

  // Tries its grounds for accepting the deletion in order and stops at the first that holds:
  // classification, relocated content, trivial edits. Learned patterns come next, and a manual
  // resolution remains when nothing fits. The order also spares git calls, since policyOf needs no
  // diff while the later steps run several.
  TreeConflictInfo modifyDelete(const std::string& path, std::string_view kind, std::string_view ours,
                                std::string_view theirs) const {
    auto c = conflict(path, kind, ours, theirs);
    std::string classification = policyOf(path).classification;
    if (classification == "generated_artifact" || classification == "binary") {
      suggest(c, kResolveAcceptDelete, 0.9, "File is classified as " + classification + "; deletion is safe");
    } else if (auto moved = relocation(path)) {
      c.relocatedTo = *moved;
      suggest(c, kResolveAcceptDelete, 0.85, "Content appears to have been consolidated into " + *moved);
    } else if (trivial(path)) {
      suggest(c, kResolveAcceptDelete, 0.8,
              "Local modifications were trivial (version bump or formatting); deletion is safe");
    } else if (!learned(path, kind, c)) {
      suggest(c, kResolveManual, 0.3, "File was modified locally but deleted upstream; modifications may be substantive");
    }
    return c;
  }

  // Decides on one pair of changes that share a path; no value means the pair is not a conflict of
  // these kinds, for example M on both sides. Two added files also give no value here and are
  // handled by addAdd.
  std::optional<TreeConflictInfo> classify(const FileStatus& o, const FileStatus& t) const {
    bool oursChanged = o.status == "M" || o.status == "A";
    bool theirsChanged = t.status == "M" || t.status == "A";
    if (oursChanged && t.status == "D") return modifyDelete(o.path, kTreeModifyDelete, "M", "D");
    if (o.status == "D" && theirsChanged) return modifyDelete(t.path, kTreeDeleteModify, "D", "M");
    if (o.status == "R" && t.status == "D") {
      // Reported under the old path, the only name both sides know; the new one is kept as the
      // relocation.
      auto c = conflict(o.oldPath, kTreeRenameDelete, "R", "D");
      c.relocatedTo = o.path;
      suggest(c, kResolveContentRelocated, 0.7, "File was renamed on one side and deleted on the other");
      return c;
    }
    // Renaming to the same target on both sides is agreement, so only differing targets conflict.
    if (o.status == "R" && t.status == "R" && o.path != t.path) {
      auto c = conflict(o.oldPath, kTreeRenameRename, "R", "R");
      suggest(c, kResolveManual, 0.3, "File was renamed differently on both sides");
      return c;
    }
    return std::nullopt;
  }

  TreeConflictInfo addAdd(const std::string& path, const std::string& ours, const std::string& theirs) const {
    auto c = conflict(path, kTreeAddAdd, "A", "A");
    std::string a = fileAt(ours, path);
    std::string b = fileAt(theirs, path);
    std::string resolver = policyOf(path).resolver;
    // Both texts must be non-empty because fileAt returns an empty one on failure; two unreadable
    // files would otherwise pass as identical with full confidence.
    if (!a.empty() && !b.empty() && a == b) {
      suggest(c, kResolveAcceptBothAdds, 1.0, "Both sides added identical content");
    } else if (resolver == "json_object" || resolver == "toml_object" || resolver == "yaml_object" ||
               resolver == "go_sum_graph" || resolver == "npm_package_lock_v3") {
      // With a threshold of 0.75, as the command uses by default, 0.7 is not enough, so this hint
      // is reported but not applied.
      suggest(c, kResolveAcceptBothAdds, 0.7, "Both sides added a structured file that may be deep-mergeable");
    } else {
      suggest(c, kResolveManual, 0.3, "Both sides added the same file with different content");
    }
    return c;
  }
};

TreeConflictDetector::TreeConflictDetector(std::string workspaceRoot, std::chrono::nanoseconds timeout,
                                           PathPolicies& policies, git::GitRunner git)
    : workspaceRoot_(std::move(workspaceRoot)), timeout_(timeout), policies_(policies), git_(std::move(git)) {}

Result<std::vector<TreeConflictInfo>> TreeConflictDetector::detectTreeConflicts(const Context& ctx,
                                                                                const std::string& mergeBase,
                                                                                const std::string& ours,
                                                                                const std::string& theirs) const {
  // All three names are checked before any of them reaches a git command line.
  for (const std::string* ref : {&mergeBase, &ours, &theirs}) REREV_RETURN_IF_ERROR(git::checkRefArgument(*ref));
  Context runCtx = Context::withTimeout(ctx, timeout_);
  Run run{*this, runCtx, mergeBase, PolicySession(policies_, runCtx)};
  CancelOnExit release(run.ctx);

  REREV_ASSIGN_OR_RETURN(auto oursList, run.statuses(ours));
  REREV_ASSIGN_OR_RETURN(auto theirsList, run.statuses(theirs));
  auto oursPolicy = oursMergePolicy(run.ctx, workspaceRoot_, ours, policies_, git_);
  // Must come before the first classification, since modifyDelete and addAdd ask policyOf, which
  // answers from this session.
  run.policies.judgeBy(std::move(oursPolicy.policy), std::move(oursPolicy.file));

  // Keys in byte order, so the listing does not depend on hashing.
  auto index = [](const std::vector<FileStatus>& list) {
    std::map<std::string_view, const FileStatus*> byPath;
    for (const auto& e : list) {
      byPath[e.path] = &e;
      // A rename is entered under both names, so it meets a deletion or another rename of the old
      // path on the other side.
      if (!e.oldPath.empty()) byPath[e.oldPath] = &e;
    }
    return byPath;
  };
  auto oursIndex = index(oursList);
  auto theirsIndex = index(theirsList);

  std::vector<TreeConflictInfo> conflicts;
  for (const auto& [key, o] : oursIndex) {
    // Stopping early is enough here, because the check of the context at the end turns a cut-off
    // list into an error.
    if (run.ctx.done()) break;
    auto t = theirsIndex.find(key);
    if (t == theirsIndex.end()) continue;
    if (auto c = run.classify(*o, *t->second)) conflicts.push_back(std::move(*c));
  }
  // Additions on both sides get a pass of their own, after the paired changes, so they come last
  // in the result.
  for (const auto& o : oursList) {
    if (run.ctx.done()) break;
    if (o.status != "A") continue;
    for (const auto& t : theirsList) {
      if (t.status == "A" && t.path == o.path) conflicts.push_back(run.addAdd(o.path, ours, theirs));
    }
  }
  // A git the context stopped read as "cannot show" or "not trivial": suggestions made
  // from it are no answer.
  if (auto e = run.ctx.err()) return fail(*e);
  return conflicts;
}

namespace {

// Carries out one suggestion in the index and working tree and returns whether git accepted it.
bool applyTreeResolution(const std::string& workspaceRoot, const TreeConflictInfo& c, const git::GitRunner& git) {
  Context bg = Context::background();  // a resolution once begun is applied whole
  auto run = [&](std::vector<std::string> args) {
    // This is an option of git itself, so it has to stand before the subcommand.
    args.insert(args.begin(), "--literal-pathspecs");
    return git(bg, {workspaceRoot, args}, nullptr).has_value();
  };
  const std::string& s = c.suggestedResolution;
  // Staging the file as it lies in the working tree settles the conflict in favour of keeping it.
  if (s == kResolveKeepModified || s == kResolveAcceptBothAdds) return run({"add", "--", c.filePath});
  if (s == kResolveAcceptDelete || s == kResolveContentRelocated) {
    // Only a path git took out of the index is removed here, and then from its folder
    // opened below the workspace root, never through a link (git itself refuses a path
    // beyond one). Otherwise git's own forced removal decides.
    if (run({"rm", "--cached", "--quiet", "--", c.filePath})) {
      // The index entry is already gone at this point, so a failure to remove the file from disk
      // does not undo the success.
      ignoreFailure(fs::removeWorkspaceFile(workspaceRoot, c.filePath));
      return true;
    }
    return run({"rm", "--force", "--quiet", "--", c.filePath});
  }
  // A manual or unknown resolution changes nothing and counts as not applied.
  return false;
}

}  // namespace

// Splits the conflicts into applied and left over, keeping their order within each list. A
// conflict whose git command fails is left over too.
TreeConflictSplit resolveTreeConflicts(const std::string& workspaceRoot, const std::vector<TreeConflictInfo>& conflicts,
                                       double threshold, const git::GitRunner& git) {
  TreeConflictSplit split;
  for (const auto& c : conflicts) {
    // The threshold is inclusive, and the cheap tests come first so that git runs only for
    // conflicts that pass them. At 0.75, a trivial edit with 0.8 is applied and a rename against a
    // deletion with 0.7 is not.
    bool applied = c.confidence >= threshold && c.suggestedResolution != kResolveManual &&
                   applyTreeResolution(workspaceRoot, c, git);
    (applied ? split.resolved : split.unresolved).push_back(c);
  }
  return split;
}

// Adds one outcome to the pattern store: reads the store, updates or creates the pattern for this
// extension and kind, and writes it back.
void recordTreeConflictResolution(const std::string& workspaceRoot, std::string_view applied,
                                  const TreeConflictInfo& conflict, const MillisClock& clock) {
  if (workspaceRoot.empty()) return;
  std::string key = treePatternKey(conflict.filePath, conflict.kind);
  std::string shape = treeShape(conflict.kind);
  // A resolution outside the cases below is stored as custom, which learned reads back as manual.
  std::string_view strategy = kStrategyCustom;
  if (applied == kResolveAcceptDelete || applied == kResolveContentRelocated) {
    strategy = kStrategyTheirsWins;
  } else if (applied == kResolveKeepModified) {
    strategy = kStrategyOursWins;
  } else if (applied == kResolveAcceptBothAdds) {
    strategy = kStrategyUnion;
  }
  int64_t now = clock();
  auto store = readMergePatternStore(workspaceRoot);
  LearnedMergePattern* found = nullptr;
  for (auto& p : store.patterns) {
    if (p.patternHash == key && p.opKinds == shape) {
      found = &p;
      break;
    }
  }
  if (found == nullptr) {
    LearnedMergePattern p;
    p.patternHash = key;
    p.fileExtension = patternFileExtension(conflict.filePath);
    p.conflictShape = shape;
    p.opKinds = shape;
    p.strategy = strategy;
    p.successCount = 1;
    // One success out of one gives full confidence, but learned still waits for the minimum number
    // of successes.
    p.confidence = 1.0;
    p.lastSeenAt = now;
    store.patterns.push_back(std::move(p));
  } else {
    // The stored strategy stays as first recorded, and a different outcome counts against it.
    // After three matching outcomes and one other, confidence falls to 3 / 4 = 0.75, below the
    // limit for use.
    if (found->strategy == strategy) {
      ++found->successCount;
    } else {
      ++found->failureCount;
    }
    found->confidence = static_cast<double>(found->successCount) /
                        static_cast<double>(found->successCount + found->failureCount);
    found->lastSeenAt = now;
  }
  if (store.patterns.size() > kMaxMergePatterns) store.patterns = prunePatterns(std::move(store.patterns), kMaxMergePatterns);
  // Learning is optional: the resolution has already been made, so a failed write is ignored.
  ignoreFailure(writeMergePatternStore(workspaceRoot, store.patterns));
}

}  // namespace rerev::merge
