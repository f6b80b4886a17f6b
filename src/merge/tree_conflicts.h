#pragma once
// Tree conflicts: what a line merge cannot see. A file modified on one side and deleted
// on the other, renamed on one side and deleted on the other, renamed differently on
// both sides, or added on both sides. They are found from git's name-status listings of
// merge base to ours and merge base to theirs, each given a suggested resolution with a
// confidence and a reason, resolved in the working tree when the confidence reaches a
// threshold, and every applied resolution is learned into the pattern store.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "common/record.h"
#include "git/runner.h"

namespace rerev::merge {

class PathPolicies;

// Kind words.
inline constexpr std::string_view kTreeModifyDelete = "modify_delete";
inline constexpr std::string_view kTreeDeleteModify = "delete_modify";
inline constexpr std::string_view kTreeRenameDelete = "rename_delete";
inline constexpr std::string_view kTreeRenameRename = "rename_rename";
inline constexpr std::string_view kTreeAddAdd = "add_add";

// Resolution words.
inline constexpr std::string_view kResolveAcceptDelete = "accept_delete";
inline constexpr std::string_view kResolveKeepModified = "keep_modified";
inline constexpr std::string_view kResolveAcceptBothAdds = "accept_both_adds";
inline constexpr std::string_view kResolveContentRelocated = "content_relocated";
inline constexpr std::string_view kResolveManual = "manual";

struct TreeConflictInfo {
  std::string filePath;  // for renames: the path at the merge base
  std::string kind;
  std::string oursStatus;
  std::string theirsStatus;
  std::string relocatedTo;
  std::string suggestedResolution;
  double confidence = 0;
  std::string reason;

  friend bool operator==(const TreeConflictInfo&, const TreeConflictInfo&) = default;

  static constexpr auto fields() {
    using R = TreeConflictInfo;
    return json::Fields{json::field("filePath", &R::filePath),
                        json::field("kind", &R::kind),
                        json::field("oursStatus", &R::oursStatus),
                        json::field("theirsStatus", &R::theirsStatus),
                        json::field("relocatedTo", &R::relocatedTo, json::kOmitEmpty),
                        json::field("suggestedResolution", &R::suggestedResolution),
                        json::field("confidence", &R::confidence),
                        json::field("reason", &R::reason)};
  }
};

// One entry of a name-status listing.
struct FileStatus {
  std::string path;
  std::string status;   // one letter
  std::string oldPath;  // renames and copies
  int64_t similarity = 0;
};

// The entries of `git diff --name-status -z` output (NUL-separated, paths unquoted).
std::vector<FileStatus> parseNameStatusZ(std::string_view out);

class TreeConflictDetector {
 public:
  // `policies` must outlive the detector.
  TreeConflictDetector(std::string workspaceRoot, std::chrono::nanoseconds timeout, PathPolicies& policies,
                       git::GitRunner git = git::systemGitRunner());

  // Every git command runs in the workspace root under `ctx` shortened by the time-out.
  // Only a failing status listing (or a ref that begins with "-") is an error. Paths are
  // judged by ours' policy (oursMergePolicy of `ours`), never by the work tree's file,
  // which mid-merge may be the one the incoming side brought.
  Result<std::vector<TreeConflictInfo>> detectTreeConflicts(const Context& ctx, const std::string& mergeBase,
                                                            const std::string& ours,
                                                            const std::string& theirs) const;

 private:
  struct Run;
  std::string workspaceRoot_;
  std::chrono::nanoseconds timeout_;
  PathPolicies& policies_;
  git::GitRunner git_;
};

struct TreeConflictSplit {
  std::vector<TreeConflictInfo> resolved;
  std::vector<TreeConflictInfo> unresolved;
};

// Applies, in order, every suggestion that is not "manual" and whose confidence is at
// least `threshold`; a conflict is resolved when its git step succeeds. Git runs in the
// workspace root without a deadline.
TreeConflictSplit resolveTreeConflicts(const std::string& workspaceRoot, const std::vector<TreeConflictInfo>& conflicts,
                                       double threshold, const git::GitRunner& git = git::systemGitRunner());

// Learns an applied resolution into the workspace's pattern store; store failures are
// ignored.
void recordTreeConflictResolution(const std::string& workspaceRoot, std::string_view applied,
                                  const TreeConflictInfo& conflict, const MillisClock& clock = systemMillisClock());

// The pieces of the analysis, for tests.
bool isDiffTrivial(std::string_view diff);
bool looksLikeVersionChange(std::string_view text);
double contentSimilarity(std::string_view a, std::string_view b);

}  // namespace rerev::merge
