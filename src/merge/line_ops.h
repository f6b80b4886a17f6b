#pragma once
// The line-level three-way merge: each side's changes against the base as line
// operations read from zero-context diffs, united with de-duplication, inserts at one
// anchor combined and fixed overlap rules, then applied to the base. When they cannot
// be united, the text fallback: the local side under local-first, else git's
// merge-file, else both sides one after the other.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/record.h"
#include "common/subprocess.h"
#include "git/runner.h"
#include "merge/path_policy.h"

namespace rerev::merge {

using Lines = std::vector<std::string>;

struct MergeOp {
  std::string kind;  // "insert", "delete" or "replace"
  int64_t start = 0;
  int64_t oldCount = 0;
  Lines addLines;

  static constexpr auto fields() {
    using R = MergeOp;
    using json::field;
    return json::Fields{field("kind", &R::kind), field("start", &R::start), field("old_count", &R::oldCount),
                        field("add_lines", &R::addLines)};
  }
  friend bool operator==(const MergeOp&, const MergeOp&) = default;
};

// The ops of a zero-context diff text (what "git diff -U0" prints).
std::vector<MergeOp> parseDiffOps(std::string_view diffText);

// The ops from the base file to the other file, through git's diff of the two files
// (no external diff drivers, no textconv). Exit statuses 0 and 1 are success.
Result<std::vector<MergeOp>> getDiffOps(const std::string& basePath, const std::string& otherPath,
                                        const git::GitRunner& git = git::systemGitRunner());
// The same in two steps, for a caller that runs the diff beside other commands: the
// command, and the ops from its run (`partial` is what the run printed before failing).
git::GitCommand diffOpsCommand(const std::string& basePath, const std::string& otherPath);
Result<std::vector<MergeOp>> diffOpsFromRun(const Result<RunResult>& run, const RunResult& partial);
Result<std::vector<MergeOp>> getDiffOpsFromLines(const Lines& base, const Lines& other);
// Whether `ops`, in the order a diff lists them, make `other` of `base`: what is not
// changed is the base's, what is added is other's, line for line. A diff adds a newline
// to the last line it adds; other's last line may lack it.
bool opsReproduce(const Lines& base, const std::vector<MergeOp>& ops, const Lines& other);

struct MergeOpsContext {
  std::string filePath;
  ResolvedZenkPathPolicy policy;
  // "ours" or "theirs"; when empty, resolveWinner gives it the first time two ops
  // overlap, so that a merge without overlaps never pays for working it out.
  std::string winner;
  std::function<std::string()> resolveWinner;
  std::vector<MergeOp> oursOps;
  Lines baseLines;
};

struct MergedOps {
  std::vector<MergeOp> ops;
  std::string conflictReason;  // empty on success
  // Where the winner rule dropped one of two overlapping ops: the base lines both
  // touched and the side whose op stayed, in the order met.
  struct Settled {
    int64_t first = 0;
    int64_t last = 0;
    std::string kept;
  };
  std::vector<Settled> settled;
};

// Unites the two lists. `coverage` answers whether auto-adopt covers the file (asked
// only when two ops overlap).
MergedOps mergeOps(const std::vector<MergeOp>& ours, const std::vector<MergeOp>& theirs,
                   const MergeOpsContext& context, const std::function<bool()>& coverage);

Lines applyOpsToBase(const Lines& base, const std::vector<MergeOp>& ops);

// "ours" under local-first; else by the last commit times of the file on both sides.
// The other side is GIT_MERGE_HEAD, MERGE_HEAD or the theirs branch; when none is set,
// the one commit a running `git merge` or `git pull` names for the other side.
std::string resolveAutoAdoptWinner(std::string_view workspaceRoot, std::string_view filePath,
                                   std::string_view theirsBranch, const git::GitRunner& git = git::systemGitRunner());
// The same with the reason for it, one of the kWhy texts of merge/settled_parts.h.
struct AutoAdoptWinner {
  std::string side;
  std::string why;
};
AutoAdoptWinner autoAdoptWinner(std::string_view workspaceRoot, std::string_view filePath,
                                std::string_view theirsBranch, const git::GitRunner& git = git::systemGitRunner());
int64_t getFileCommitTimestamp(std::string_view workspaceRoot, std::string_view ref, std::string_view filePath,
                               const git::GitRunner& git = git::systemGitRunner());

// git gives a merge driver no MERGE_HEAD (it writes that file after the merge), but for
// each side merged in it sets GITHEAD_<commit id>=<the name it was merged by>. The
// commit id when exactly one such variable exists (40 or 64 hexadecimal digits after
// the prefix), else "".
std::string mergedCommitFromEnvironment();

// What git's conflict markers name, as git's own merge would write them: ours "HEAD",
// theirs by the name git merged it by (the one GITHEAD_<commit id> variable's value),
// else the incoming branch given, else "theirs"; and the marker length git asked for
// (0: git merge-file's own, 7).
struct ConflictLabels {
  std::string ours = "ours";
  std::string base = "base";
  std::string theirs = "theirs";
  int markerSize = 0;
};
ConflictLabels conflictLabelsFromEnvironment(std::string_view theirsBranch, int markerSize = 0);

// The merged text whole: git's output of a large file is written out as it came, never
// split into lines to be joined again.
struct TextMerge {
  std::string text;
  bool conflict = false;
  bool ok = true;
  bool localFirst = false;  // the local side taken whole
  // Why git's merge could not run, when it could not; the fallback then writes both
  // sides one after the other (`oursFirst` says in which order) and calls it a conflict.
  std::string failure;
  bool oursFirst = true;
};
TextMerge mergeTextFallback(std::string_view workspaceRoot, const Lines& base, const Lines& ours, const Lines& theirs,
                            const git::GitRunner& git = git::systemGitRunner(), const ConflictLabels& labels = {});
TextMerge mergeWithGit(const Lines& base, const Lines& ours, const Lines& theirs,
                       const git::GitRunner& git = git::systemGitRunner(), const ConflictLabels& labels = {});
Lines composeBothSides(const Lines& ours, const Lines& theirs);
// Whether composeBothSides puts ours first: ZENK_MERGE_ORDER, else by the sides' lengths.
bool composesOursFirst(const Lines& ours, const Lines& theirs);
std::string joinLines(const Lines& lines);

}  // namespace rerev::merge
